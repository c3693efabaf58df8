// The dashboard against the real service: the served files, the page before
// and during telemetry from the simulator, the render rate, both layouts.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { artifactsDir, CSP, launchBrowser, newPage, startService, startSim, waitFor, waitForNewStates, waitInPage, webDir } from "./lib.mjs";

const TIMEOUT = { timeout: 90000 };

// One consistent reading of the page: the newest state it drew and what it shows.
function readPage(page) {
  return page.evaluate(async () => {
    const { history, mapPoints, fmtTime } = await import("/app.js");
    const text = (id) => document.getElementById(id).textContent;
    const newest = history[history.length - 1];
    return {
      historyLength: history.length,
      mapPointCount: mapPoints.length,
      newest,
      newestLapTime: fmtTime(newest.lapTimeMs),
      points: text("points"),
      connection: text("connection"),
      live: document.getElementById("connection").classList.contains("live"),
      track: text("track"),
      lap: text("lap"),
      position: text("position"),
      lapTime: text("lap-time"),
      speed: text("speed"),
      gear: text("gear"),
      throttle: text("throttle-value"),
      throttleWidth: document.getElementById("throttle").style.width,
    };
  });
}

describe("dashboard on the running service", () => {
  let service;
  let browser;
  let sim;
  const pages = [];

  before(async () => {
    service = await startService();
    browser = await launchBrowser();
  });

  after(async () => {
    await sim?.stop();
    await browser?.close();
    await service?.stop();
  });

  async function open(viewport) {
    const page = await newPage(browser.context, viewport);
    pages.push(page);
    const response = await page.goto(`${service.base}/`);
    assert.equal(response.status(), 200);
    assert.equal(response.headers()["content-security-policy"], CSP, "the page is served under the policy");
    return page;
  }

  it("serves index.html, app.js, styles.css and favicon.svg as built from web/, with their media types", TIMEOUT, async () => {
    const files = [
      ["/", "index.html", "text/html"],
      ["/app.js", "app.js", "text/javascript"],
      ["/styles.css", "styles.css", "text/css"],
      ["/favicon.svg", "favicon.svg", "image/svg\\+xml"],
    ];
    for (const [url, name, type] of files) {
      const res = await fetch(service.base + url);
      assert.equal(res.status, 200, url);
      assert.match(res.headers.get("content-type"), new RegExp(`^${type}\\b`), url);
      assert.equal(res.headers.get("content-security-policy"), CSP, url);
      const served = Buffer.from(await res.arrayBuffer());
      assert.ok(served.equals(fs.readFileSync(path.join(webDir, name))), `${url} differs from web/${name}: rebuild`);
    }
  });

  it("ships the page structure with its initial texts, before the script runs", TIMEOUT, async () => {
    const page = await newPage(browser.context);
    await page.goto(`${service.base}/styles.css`); // same origin, no page script
    const markup = await page.evaluate(async () => {
      const html = await (await fetch("/")).text();
      const doc = new DOMParser().parseFromString(html, "text/html");
      const text = (sel) => doc.querySelector(sel)?.textContent.trim();
      const ids = [...doc.querySelectorAll("[id]")].map((e) => [e.id, e.textContent.trim()]);
      const last = doc.body.lastElementChild;
      const input = (id) => {
        const e = doc.getElementById(id);
        return [e.type, e.getAttribute("autocomplete"), e.maxLength, e.closest("label")?.textContent.trim()];
      };
      return {
        lang: doc.documentElement.lang,
        charset: doc.characterSet,
        viewport: doc.querySelector('meta[name="viewport"]')?.content,
        title: doc.title,
        stylesheet: doc.head.querySelector('link[rel="stylesheet"]')?.getAttribute("href"),
        script: [last.tagName, last.type, last.getAttribute("src")],
        inline: doc.querySelectorAll("style, script:not([src]), [style]").length,
        caption: text("header .caption"),
        heading: text("h1"),
        ids: Object.fromEntries(ids),
        strip: [...doc.querySelectorAll(".strip .label")].map((e) => e.textContent),
        terms: [...doc.querySelectorAll(".systems dt")].map((e) => [e.textContent, e.nextElementSibling.id]),
        // Each title: its text on the left, its caption (if any) on the right.
        titles: [...doc.querySelectorAll(".panel .title")].map((e) => [...e.children].map((c) => c.textContent)),
        legend: [...doc.querySelectorAll(".legend span")].map((e) => [e.className, e.textContent]),
        summary: text("details summary"),
        detailsOpen: doc.querySelector("details").open,
        inputs: ["cloud-url", "api-key", "device-name"].map(input),
        placeholder: doc.getElementById("cloud-url").placeholder,
        button: text("#setup button"),
      };
    });
    assert.equal(markup.lang, "en");
    assert.equal(markup.charset, "UTF-8");
    assert.equal(markup.viewport, "width=device-width,initial-scale=1");
    assert.equal(markup.title, "Veltrak Rozi");
    assert.equal(markup.heading, "Veltrak Rozi");
    assert.equal(markup.caption, "F1 25 · UDP 2026");
    assert.equal(markup.stylesheet, "/styles.css");
    assert.deepEqual(markup.script, ["SCRIPT", "module", "/app.js"]);
    assert.equal(markup.inline, 0, "no inline script or style");
    const initial = {
      cloud: "Cloud offline", connection: "Waiting for UDP", track: "-", session: "-", lap: "-", position: "-",
      "lap-time": "-", speed: "0", gear: "N", "throttle-value": "0%", "brake-value": "0%", "rpm-value": "0",
      throttle: "", brake: "", rpm: "", chart: "", points: "0 points", map: "", fuel: "-", "fuel-laps": "-",
      "tyre-age": "-", wear: "-", ers: "-", queue: "-", "setup-result": "",
    };
    for (const [id, text] of Object.entries(initial)) assert.equal(markup.ids[id], text, `#${id}`);
    assert.deepEqual(markup.strip, ["Track", "Session", "Lap", "Position", "Lap time"]);
    assert.deepEqual(markup.terms, [["Fuel", "fuel"], ["Fuel laps", "fuel-laps"], ["Tyre age", "tyre-age"],
      ["Max wear", "wear"], ["ERS deployed", "ers"], ["Cloud queue", "queue"]]);
    assert.deepEqual(markup.titles, [["DRIVER INPUTS", "Rolling 60 seconds"], ["TRACK MAP", "0 points"], ["CAR STATE"]]);
    assert.deepEqual(markup.legend, [["speed-line", "Speed"], ["throttle-line", "Throttle"], ["brake-line", "Brake"]]);
    assert.equal(markup.summary, "Collector configuration");
    assert.equal(markup.detailsOpen, false);
    assert.deepEqual(markup.inputs, [
      ["url", null, -1, "Cloud URL"],
      ["password", "off", -1, "API key"],
      ["text", null, 80, "Device name"],
    ]);
    assert.match(markup.placeholder, /^https:\/\/([a-z0-9-]+\.)*example\.com(\/|$)/);
    assert.equal(markup.button, "Save configuration");
    await page.close();
  });

  it("boots and follows the stream before any telemetry: nothing live, no map points", TIMEOUT, async () => {
    const page = await open();
    // Events flow at the sample rate even without a game.
    await waitForNewStates(page, 5);
    const seen = await readPage(page);
    assert.equal(seen.newest.connected, false);
    assert.equal(seen.connection, "Waiting for UDP");
    assert.equal(seen.live, false);
    assert.equal(seen.mapPointCount, 0, "positions at 0,0 are not known positions");
    assert.equal(seen.points, "0 points");
    for (const key of ["track", "lap", "position", "lapTime"]) assert.equal(seen[key], "-", key);
    assert.equal(seen.gear, "N");
    assert.equal(seen.speed, "0");
    assert.deepEqual(page.problems, []);
    await page.close();
  });

  // The browser asks a site for /favicon.ico once per profile, for the first
  // document that names no icon, and remembers the 404. So in a fresh profile
  // whose first document is the dashboard, opening /styles.css next must make
  // that request, for /styles.css: that shows both that the listener sees such
  // requests and that the dashboard did not make one.
  it("names its icon, so the browser does not ask the service for /favicon.ico", TIMEOUT, async () => {
    const fresh = await launchBrowser();
    try {
      const page = await newPage(fresh.context);
      // playwright-core leaves the browser's icon requests out of its request
      // events; the DevTools protocol reports them, with the asking document.
      const iconAskedBy = [];
      const cdp = await fresh.context.newCDPSession(page);
      cdp.on("Network.requestWillBeSent", ({ request, documentURL }) => {
        if (new URL(request.url).pathname === "/favicon.ico") iconAskedBy.push(new URL(documentURL).pathname);
      });
      await cdp.send("Network.enable");
      await page.goto(`${service.base}/`);
      await waitForNewStates(page, 5); // well after the load, when the browser settles the page's icon
      await page.goto(`${service.base}/styles.css`);
      await waitFor("the browser to ask for /favicon.ico for /styles.css", () => iconAskedBy.length > 0);
      assert.deepEqual(iconAskedBy, ["/styles.css"], "documents that asked for /favicon.ico");
      assert.deepEqual(page.problems, []);
    } finally {
      await fresh.close();
    }
  });

  it("goes live with the simulator and redraws on every event, about ten times a second", TIMEOUT, async () => {
    const page = await open();
    // Five seconds of play per second draw a good stretch of track quickly.
    sim = startSim(service.udpPort, ["-speed", "5"]);
    await page.waitForFunction(
      () => document.getElementById("connection").textContent === "UDP LIVE",
      null,
      { timeout: 30000 },
    );
    assert.equal(await page.locator("#connection").getAttribute("class"), "chip live");

    // Renders are counted as rewrites of the connection chip (every render
    // sets it); a second stream in the same page counts the events sent.
    const counts = await page.evaluate(
      () =>
        new Promise((resolve) => {
          let renders = 0;
          let events = 0;
          const observer = new MutationObserver((records) => (renders += records.length));
          observer.observe(document.getElementById("connection"), { childList: true });
          const reference = new EventSource("/events");
          reference.addEventListener("state", () => events++);
          setTimeout(() => {
            observer.disconnect();
            reference.close();
            resolve({ renders, events });
          }, 3000);
        }),
    );
    assert.ok(counts.renders >= 15 && counts.renders <= 45, `renders in 3 s: ${counts.renders}`);
    assert.ok(Math.abs(counts.renders - counts.events) <= 4, `renders ${counts.renders}, events ${counts.events}`);

    await waitInPage(page, "ten map points", async () => (await import("/app.js")).mapPoints.length >= 10);
    const seen = await readPage(page);
    const s = seen.newest;
    assert.equal(seen.points, `${seen.mapPointCount} points`);
    assert.equal(seen.track, s.trackName);
    assert.notEqual(seen.track, "-");
    assert.equal(seen.lapTime, seen.newestLapTime);
    assert.equal(seen.speed, String(s.speed));
    assert.equal(seen.gear, s.gear > 0 ? String(s.gear) : s.gear < 0 ? "R" : "N");
    assert.equal(seen.throttle, `${Math.round(s.throttle * 100)}%`);
    assert.equal(seen.throttleWidth, `${Math.round(s.throttle * 100)}%`);
    assert.deepEqual(page.problems, []);
    await page.close();
  });

  it("lays out two columns at 1440 px and one stacked column at 800 px", TIMEOUT, async () => {
    fs.mkdirSync(artifactsDir, { recursive: true });
    sim ??= startSim(service.udpPort, ["-speed", "5"]); // the screenshots show a session in progress
    const boxes = (page) =>
      page.evaluate(() => {
        const box = (sel) => {
          const r = document.querySelector(sel).getBoundingClientRect();
          return { top: r.top, bottom: r.bottom, left: r.left, width: r.width, height: r.height };
        };
        const style = (sel) => getComputedStyle(document.querySelector(sel));
        const columns = (sel) => style(sel).gridTemplateColumns.split(" ");
        return {
          strip: columns(".strip").length,
          telemetryColumns: columns(".telemetry"),
          formColumns: columns("#setup").length,
          cloudDisplay: style("#cloud").display,
          headerHeight: box("header").height,
          headerPadding: style("header").paddingLeft,
          speedSize: style("#speed").fontSize,
          chart: box("#chart"),
          map: box("#map"),
          telemetry: box(".telemetry"),
          systems: box(".systems"),
          graph: box(".graph"),
          mapPanel: box(".map"),
          speed: box(".speed"),
          bars: box(".bars"),
          scrollWidth: document.documentElement.scrollWidth,
        };
      });

    const wide = await open({ width: 1440, height: 900 });
    await waitInPage(wide, "a stretch of track", async () => (await import("/app.js")).mapPoints.length >= 80, null, 30000);
    let b = await boxes(wide);
    assert.equal(b.strip, 5);
    assert.equal(b.cloudDisplay === "none", false, "cloud chip shown on wide screens");
    assert.equal(b.headerHeight, 82);
    assert.deepEqual(b.telemetryColumns.slice(0, 2), ["170px", "110px"]);
    assert.equal(b.formColumns, 4);
    assert.equal(b.telemetry.top, b.systems.top, "telemetry and car state share the first row");
    assert.equal(b.graph.top, b.mapPanel.top, "chart and map share the second row");
    assert.ok(b.graph.top > b.telemetry.bottom);
    assert.ok(b.systems.left > b.telemetry.left + b.telemetry.width);
    assert.ok(b.telemetry.width > b.systems.width, "the first column is the wider one");
    assert.equal(b.chart.height, 270);
    assert.equal(b.map.height, 270);
    await wide.screenshot({ path: path.join(artifactsDir, "dashboard-1440x900.png") });
    await wide.locator("summary").click();
    await wide.screenshot({ path: path.join(artifactsDir, "dashboard-1440-full.png"), fullPage: true });
    assert.deepEqual(wide.problems, []);
    await wide.close();

    const narrow = await open({ width: 800, height: 1000 });
    await waitInPage(narrow, "a stretch of track", async () => (await import("/app.js")).mapPoints.length >= 80, null, 30000);
    b = await boxes(narrow);
    assert.equal(b.strip, 2);
    assert.equal(b.cloudDisplay, "none", "cloud chip hidden on narrow screens");
    assert.equal(b.headerPadding, "12px");
    assert.equal(b.speedSize, "62px");
    assert.equal(b.formColumns, 1);
    assert.equal(b.telemetryColumns.length, 2);
    assert.equal(b.telemetryColumns[1], "90px");
    assert.ok(b.bars.top >= b.speed.bottom, "bars on a row of their own");
    const stack = [b.telemetry, b.graph, b.mapPanel, b.systems];
    for (let i = 1; i < stack.length; i++) {
      assert.equal(stack[i].left, stack[0].left, `panel ${i} aligned`);
      assert.equal(stack[i].width, stack[0].width, `panel ${i} full width`);
      assert.equal(Math.round(stack[i].top - stack[i - 1].bottom), 12, `12 px between panels ${i - 1} and ${i}`);
    }
    assert.ok(b.scrollWidth <= 800, `no sideways scrolling (${b.scrollWidth})`);
    await narrow.screenshot({ path: path.join(artifactsDir, "dashboard-800x1000.png") });
    await narrow.screenshot({ path: path.join(artifactsDir, "dashboard-800-full.png"), fullPage: true });
    assert.deepEqual(narrow.problems, []);
    await narrow.close();
  });
});
