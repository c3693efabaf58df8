// What the page draws for given states: the page, the state document and the
// configuration come from the running service; the event stream is fed by the
// test, so each case's state is known exactly.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { feedEvents, launchBrowser, newPage, startService, waitInPage } from "./lib.mjs";

const TIMEOUT = { timeout: 90000 };
const DEVICE = "browser-test-rig"; // deviceName in the harness's edge.json

const TEXT_IDS = ["connection", "cloud", "track", "session", "lap", "position", "lap-time", "speed", "gear",
  "throttle-value", "brake-value", "rpm-value", "fuel", "fuel-laps", "tyre-age", "wear", "ers", "queue", "points"];

function readPage(page) {
  return page.evaluate(async (ids) => {
    const { history, mapPoints } = await import("/app.js");
    const texts = Object.fromEntries(ids.map((id) => [id, document.getElementById(id).textContent]));
    const widths = Object.fromEntries(["throttle", "brake", "rpm"].map((id) => [id, document.getElementById(id).style.width]));
    return {
      texts,
      widths,
      live: document.getElementById("connection").classList.contains("live"),
      history: history.map((s) => s.capturedAt ?? null),
      newest: history[history.length - 1],
      mapPoints: mapPoints.map((p) => [...p]),
    };
  }, TEXT_IDS);
}

// Colour of one device pixel of a canvas, addressed in CSS pixels.
function pixel(page, id, x, y) {
  return page.evaluate(
    ({ id: canvasId, x: cx, y: cy }) => {
      const canvas = document.getElementById(canvasId);
      const ratio = canvas.width / canvas.clientWidth;
      const data = canvas.getContext("2d").getImageData(Math.floor(cx * ratio), Math.floor(cy * ratio), 1, 1).data;
      return [...data];
    },
    { id, x, y },
  );
}

function near(rgba, hex, what) {
  const want = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
  const ok = rgba[3] > 200 && want.every((c, i) => Math.abs(c - rgba[i]) <= 24);
  assert.ok(ok, `${what}: pixel ${rgba} is not ${hex}`);
}

describe("dashboard rendering", () => {
  let service;
  let browser;
  let base; // a real live state from the service, the template of every crafted state

  before(async () => {
    service = await startService();
    browser = await launchBrowser();
    base = (await service.api("/api/state")).body.state;
  });

  after(async () => {
    await browser?.close();
    await service?.stop();
  });

  // Opens the page with the stream fed by the test; `editDoc` may rewrite the
  // service's own state document on its way to the page. Resolves once boot
  // has filled the form, that is, right before it opens the stream.
  async function openFed({ editDoc, viewport, deviceScaleFactor } = {}) {
    const page = await newPage(browser.context, viewport);
    if (deviceScaleFactor) {
      const cdp = await page.context().newCDPSession(page);
      await cdp.send("Emulation.setDeviceMetricsOverride", {
        width: 1440, height: 900, deviceScaleFactor, mobile: false,
      });
    }
    const feed = await feedEvents(page);
    let doc;
    await page.route(/\/api\/state$/, async (route) => {
      const response = await route.fetch();
      doc = await response.json();
      if (editDoc) editDoc(doc);
      await route.fulfill({ response, json: doc });
    });
    await page.goto(`${service.base}/`);
    await waitInPage(page, "boot to fill the form", (d) => document.getElementById("device-name").value === d, DEVICE);
    return { page, feed, doc };
  }

  let marker = 0;
  // Sends states through the stream and waits until the last one is drawn.
  async function draw(page, feed, ...patches) {
    const states = patches.map((p) => ({ ...base, ...p, capturedAt: `case-${++marker}` }));
    feed.send(...states);
    const last = states[states.length - 1].capturedAt;
    await waitInPage(page, `state ${last} drawn`, async (m) => {
      const { history } = await import("/app.js");
      return history.length > 0 && history[history.length - 1].capturedAt === m;
    }, last);
    return readPage(page);
  }

  it("boots from the state document: its history and state in order, the form from the configuration", TIMEOUT, async () => {
    const { page, doc } = await openFed();
    const seen = await readPage(page);
    assert.deepEqual(seen.history, [...(doc.history ?? []).map((s) => s.capturedAt), null]);
    assert.deepEqual(seen.newest, doc.state);
    assert.deepEqual(seen.texts, {
      connection: "Waiting for UDP", cloud: "Cloud not configured", track: "-", session: "-", lap: "-",
      position: "-", "lap-time": "-", speed: "0", gear: "N", "throttle-value": "0%", "brake-value": "0%",
      "rpm-value": "0", fuel: "0.0 kg", "fuel-laps": "0.00", "tyre-age": "0 laps", wear: "0.0%", ers: "0 kJ",
      queue: `${doc.spool.batches} batches · ${doc.spool.raw} raw`, points: "0 points",
    });
    assert.deepEqual(seen.widths, { throttle: "0%", brake: "0%", rpm: "0%" });
    const inputs = await page.evaluate(() =>
      ["cloud-url", "api-key", "device-name"].map((id) => document.getElementById(id).value));
    assert.deepEqual(inputs, ["", "", DEVICE]);
    assert.deepEqual(page.problems, []);
    await page.close();
  });

  it("shows each state of the stream as described", TIMEOUT, async () => {
    const { page, feed, doc } = await openFed();
    const cases = [
      { name: "neutral", state: { gear: 0 }, texts: { gear: "N" } },
      { name: "reverse", state: { gear: -1 }, texts: { gear: "R" } },
      { name: "forward gear", state: { gear: 8 }, texts: { gear: "8" } },
      {
        name: "no lap, position or lap time yet",
        state: { lap: 0, position: 0, lapTimeMs: 0 },
        texts: { lap: "-", position: "-", "lap-time": "-" },
      },
      {
        name: "lap data",
        state: { lap: 12, position: 3, lapTimeMs: 83456, speed: 287 },
        texts: { lap: "12", position: "P3", "lap-time": "1:23.456", speed: "287" },
      },
      {
        name: "full throttle, no brake",
        state: { throttle: 1, brake: 0 },
        texts: { "throttle-value": "100%", "brake-value": "0%" },
        widths: { throttle: "100%", brake: "0%" },
      },
      {
        name: "halves round up",
        state: { throttle: 0.125, brake: 0.875 },
        texts: { "throttle-value": "13%", "brake-value": "88%" },
        widths: { throttle: "13%", brake: "88%" },
      },
      {
        name: "a widened 32-bit throttle",
        state: { throttle: 0.800000011920929 },
        texts: { "throttle-value": "80%" },
        widths: { throttle: "80%" },
      },
      { name: "rpm at half scale", state: { rpm: 6500 }, texts: { "rpm-value": "6500" }, widths: { rpm: "50%" } },
      { name: "rpm fills at 13000", state: { rpm: 13000 }, texts: { "rpm-value": "13000" }, widths: { rpm: "100%" } },
      { name: "rpm beyond the scale", state: { rpm: 15000 }, texts: { "rpm-value": "15000" }, widths: { rpm: "100%" } },
      {
        name: "car state",
        state: { fuelInTank: 12.34, fuelLaps: 3.14159, tyreAge: 7, tyreWear: [1.25, 40.04, 3, 2], ersDeployed: 1500 },
        texts: { fuel: "12.3 kg", "fuel-laps": "3.14", "tyre-age": "7 laps", wear: "40.0%", ers: "2 kJ" },
      },
      { name: "energy rounds down below a half", state: { ersDeployed: 2499 }, texts: { ers: "2 kJ" } },
      {
        name: "live session",
        state: { connected: true, trackName: "Monza", sessionType: "Qualifying 1" },
        texts: { connection: "UDP LIVE", track: "Monza", session: "Qualifying 1" },
        live: true,
      },
      {
        name: "telemetry gone",
        state: { connected: false, trackName: "", sessionType: "" },
        texts: { connection: "Waiting for UDP", track: "-", session: "-" },
        live: false,
      },
    ];
    // The cloud chip and the queue line keep the boot-time document's values.
    const status = { cloud: "Cloud not configured", queue: `${doc.spool.batches} batches · ${doc.spool.raw} raw` };
    for (const c of cases) {
      const seen = await draw(page, feed, c.state);
      for (const [id, text] of Object.entries({ ...c.texts, ...status })) {
        assert.equal(seen.texts[id], text, `${c.name}: #${id}`);
      }
      for (const [id, width] of Object.entries(c.widths ?? {})) {
        assert.equal(seen.widths[id], width, `${c.name}: width of #${id}`);
      }
      if (c.live !== undefined) assert.equal(seen.live, c.live, `${c.name}: class live`);
    }

    // An unreadable event is skipped; the next one is drawn as usual.
    const before = (await readPage(page)).history.length;
    feed.send("{not json");
    const seen = await draw(page, feed, { gear: 3 });
    assert.equal(seen.history.length, before + 1);
    assert.equal(seen.texts.gear, "3");
    assert.deepEqual(page.problems, []);
    await page.close();
  });

  it("formats lap times as m:ss.mmm", TIMEOUT, async () => {
    const { page } = await openFed();
    const cases = [
      [0, "-"],
      [undefined, "-"],
      [null, "-"],
      [1, "0:00.001"],
      [5000, "0:05.000"],
      [59999, "0:59.999"],
      [60000, "1:00.000"],
      [83456, "1:23.456"],
      [3723004, "62:03.004"],
    ];
    const got = await page.evaluate(async (ms) => {
      const { fmtTime } = await import("/app.js");
      return ms.map((m) => fmtTime(m === "undefined" ? undefined : m));
    }, cases.map(([ms]) => (ms === undefined ? "undefined" : ms)));
    cases.forEach(([ms, text], i) => assert.equal(got[i], text, `fmtTime(${ms})`));
    await page.close();
  });

  it("keeps the newest 600 states for the chart, from a long history and from the stream", TIMEOUT, async () => {
    const long = Array.from({ length: 1200 }, (_, i) => ({ capturedAt: `h${i}`, ...base }));
    const { page, feed, doc } = await openFed({ editDoc: (d) => (d.history = long) });
    let seen = await readPage(page);
    assert.equal(seen.history.length, 600);
    assert.equal(seen.history[0], "h601");
    assert.equal(seen.history[598], "h1199");
    assert.deepEqual(seen.newest, doc.state);

    seen = await draw(page, feed, ...Array.from({ length: 50 }, () => ({})));
    assert.equal(seen.history.length, 600);
    assert.equal(seen.history[0], "h651");
    assert.equal(seen.history[599], `case-${marker}`);
    await page.close();
  });

  it("draws the chart at the device pixel ratio, oldest left, on the three scales", TIMEOUT, async () => {
    // The chart holds exactly two states: the boot-time state and one event.
    // Speed rises from 0 to the top of its scale; throttle and brake hold.
    const hold = { throttle: 0.1, brake: 0.4 };
    const editDoc = (d) => {
      d.history = null;
      d.state = { ...d.state, ...hold, speed: 0 };
    };
    const { page, feed } = await openFed({ editDoc, deviceScaleFactor: 2 });
    const size = await page.evaluate(() => {
      const c = document.getElementById("chart");
      return { w: c.clientWidth, h: c.clientHeight, bw: c.width, bh: c.height, ratio: window.devicePixelRatio };
    });
    assert.equal(size.ratio, 2);
    assert.deepEqual([size.bw, size.bh], [size.w * 2, size.h * 2], "backing store at twice the CSS size");
    const { w, h } = size;
    // One state: the grid only.
    near(await pixel(page, "chart", w / 2, Math.round(h / 4) + 0.5), "#1d2630", "grid line at a quarter");
    near(await pixel(page, "chart", w / 2, Math.round(h / 2) + 0.5), "#1d2630", "grid line at a half");
    near(await pixel(page, "chart", w / 2, Math.round(h * 0.75) + 0.5), "#1d2630", "grid line at three quarters");
    const empty = await pixel(page, "chart", w / 2, h * 0.6);
    assert.equal(empty[3], 0, "no series drawn from a single state");

    await draw(page, feed, { ...hold, speed: 360 });
    near(await pixel(page, "chart", w * 0.3, h * 0.7), "#edf2f7", "speed line rising to the right");
    const mirrored = await pixel(page, "chart", w * 0.3, h * 0.3);
    assert.ok(mirrored[0] < 100, `nothing white where a reversed speed line would run: ${mirrored}`);
    near(await pixel(page, "chart", w * 0.6, h * 0.9), "#3ed598", "throttle 10% near the bottom");
    near(await pixel(page, "chart", w * 0.6, h * 0.6), "#ff5367", "brake 40% below the middle");
    assert.deepEqual(page.problems, []);
    await page.close();
  });

  it("maps known positions only, centred with larger Z up, and keeps the newest 2500", TIMEOUT, async () => {
    const { page, feed } = await openFed();
    const canvasSize = await page.evaluate(() => {
      const c = document.getElementById("map");
      return { w: c.clientWidth, h: c.clientHeight };
    });
    const blank = () =>
      page.evaluate(() => {
        const c = document.getElementById("map");
        const data = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
        for (let i = 3; i < data.length; i += 4) if (data[i] !== 0) return false;
        return true;
      });

    let seen = await draw(page, feed, { worldX: 0, worldZ: 0 }, { worldX: null, worldZ: 5 });
    assert.deepEqual(seen.mapPoints, [], "no point for an unknown position");

    seen = await draw(page, feed, { worldX: -100, worldZ: -50 });
    assert.deepEqual(seen.mapPoints, [[-100, -50]]);
    assert.equal(seen.texts.points, "0 points", "one point: caption unchanged");
    assert.ok(await blank(), "one point: the map stays empty");

    seen = await draw(page, feed, { worldX: 100, worldZ: 50 });
    assert.equal(seen.texts.points, "2 points");
    const { w, h } = canvasSize;
    const scale = Math.min((w - 30) / 200, (h - 30) / 100);
    const newest = { x: (w + 200 * scale) / 2, y: (h - 100 * scale) / 2 };
    near(await pixel(page, "map", newest.x, newest.y), "#3ed598", "newest point, upper right");
    near(await pixel(page, "map", w / 2, h / 2), "#4d6378", "track line through the centre");
    const flipped = await pixel(page, "map", newest.x, h - newest.y);
    assert.ok(flipped[1] < 150, `no marker where larger Z would lie lower: ${flipped}`);

    seen = await draw(page, feed, { worldX: 0, worldZ: 7 });
    assert.equal(seen.texts.points, "3 points", "a position on an axis is known");

    seen = await draw(page, feed, ...Array.from({ length: 2600 }, (_, i) => ({ worldX: 1000 + i, worldZ: i % 50 })));
    assert.equal(seen.mapPoints.length, 2500);
    // 3 + 2600 points: the 3 earlier ones and the first 100 of the run are gone.
    assert.deepEqual(seen.mapPoints[0], [1100, 100 % 50]);
    assert.deepEqual(seen.mapPoints[2499], [1000 + 2599, 2599 % 50]);
    assert.equal(seen.texts.points, "2500 points");
    assert.deepEqual(page.problems, []);
    await page.close();
  });

  it("stops boot at a failed request and shows the browser's message in the connection chip", TIMEOUT, async () => {
    const cases = [
      {
        name: "state document not JSON",
        route: [/\/api\/state$/, (r) => r.fulfill({ status: 200, contentType: "text/plain", body: "not json" })],
        // The same failure, worded by this browser.
        expected: () => new Response("not json").json().then(() => "", (e) => e.message),
        requested: ["/api/state"],
        cloud: "Cloud offline",
      },
      {
        name: "configuration request failing",
        route: [/\/api\/config$/, (r) => r.abort("failed")],
        expected: () => fetch("/api/config").then(() => "", (e) => e.message),
        requested: ["/api/state", "/api/config"],
        cloud: "Cloud not configured",
      },
    ];
    for (const c of cases) {
      const page = await newPage(browser.context);
      const requested = [];
      page.on("request", (r) => requested.push(new URL(r.url()).pathname));
      await page.route(...c.route);
      await page.goto(`${service.base}/`);
      const text = await waitInPage(page, `${c.name}: chip to change`, () => {
        const t = document.getElementById("connection").textContent;
        return t !== "Waiting for UDP" && t;
      });
      const api = requested.filter((p) => p.startsWith("/api/") || p === "/events");
      assert.deepEqual(api, c.requested, `${c.name}: boot stops there, no event stream`);
      assert.equal(text, await page.evaluate(c.expected), c.name);
      assert.equal(await page.locator("#cloud").textContent(), c.cloud, c.name);
      assert.equal(await page.locator("#connection").getAttribute("class"), "chip", c.name);
      assert.deepEqual(page.problems.filter((p) => p.startsWith("page error")), [], c.name);
      await page.close();
    }
  });
});
