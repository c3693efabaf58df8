// The laps page against the real service, fed by rozi-sim: a short track at
// eight times the game's pace (a lap about every 6 s), the player's pace set
// lap by lap so that the gaps between laps are known: lap 2 at 0.97 of the
// racing line's speed (the best), lap 3 slower at 0.91, lap 4 faster at 0.99.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { artifactsDir, CSP, launchBrowser, newPage, startService, startSim, waitFor, waitInPage } from "./lib.mjs";

const TIMEOUT = { timeout: 240000 };
const UID = "4242";
const PACES = "0.97,0.97,0.91,0.99";

// The page's own reading of itself, from its module.
function readLive(page) {
  return page.evaluate(async () => {
    const { live } = await import("/laps.js");
    const out = document.getElementById("live-delta");
    return {
      key: live.key,
      lap: live.lastState ? live.lastState.lap : 0,
      distance: live.lastState ? live.lastState.lapDistance : null,
      delta: live.delta,
      text: out.textContent,
      ahead: out.classList.contains("ahead"),
      behind: out.classList.contains("behind"),
      bestLap: live.bestLap,
      rows: [...document.querySelectorAll("#live-laps tbody tr")].map((r) => Number(r.dataset.lap)),
    };
  });
}

describe("laps page on the running service", () => {
  let service;
  let browser;
  let sim;
  let page;
  let trackLength = 0;
  const otherHosts = [];
  const readings = []; // every reading of the live clock, in order
  let sampling = true;
  let sampler;

  before(async () => {
    service = await startService();
    browser = await launchBrowser();
    sim = startSim(service.udpPort, ["-track", "24", "-speed", "8", "-rate", "8", "-uid", UID, "-pace", PACES]);
    page = await newPage(browser.context, { width: 1440, height: 900 });
    const origin = new URL(service.base).origin;
    page.on("request", (r) => {
      if (new URL(r.url()).origin !== origin) otherHosts.push(r.url());
    });
    // When each lap's row appears, by the page's clock, against when the
    // page first saw the lap after it begin.
    await page.addInitScript(() => {
      window.__rowSeen = {};
      window.__lapSeen = {};
      new MutationObserver(() => {
        for (const tr of document.querySelectorAll("#live-laps tbody tr")) {
          window.__rowSeen[tr.dataset.lap] ??= performance.now();
        }
        const lap = document.getElementById("live-lap")?.textContent;
        if (lap && lap !== "-") window.__lapSeen[lap] ??= performance.now();
      }).observe(document, { subtree: true, childList: true, characterData: true });
    });
    const response = await page.goto(`${service.base}/laps`);
    assert.equal(response.status(), 200);
    assert.equal(response.headers()["content-security-policy"], CSP);
    const state = await waitFor("the session's track length", async () => (await service.api("/api/state")).body.state.trackLength);
    trackLength = state;
    sampler = (async () => {
      while (sampling) {
        // A reload (the comparison's test) ends a reading half way: skipped.
        const r = await readLive(page).catch(() => null);
        if (r) readings.push(r);
        await new Promise((r) => setTimeout(r, 40));
      }
    })();
  }, TIMEOUT);

  after(async () => {
    sampling = false;
    await sampler;
    await sim?.stop();
    await browser?.close();
    await service?.stop();
  });

  // The laps of the session as the history keeps them, once lap n is among them.
  async function lapsUpTo(n) {
    return waitFor(
      `lap ${n} in the history`,
      async () => {
        const { status, body } = await service.api(`/api/sessions/${UID}`);
        return status === 200 && body.laps.some((l) => l.lap === n && l.status === "complete") && body.laps;
      },
      120000,
    );
  }

  it("shows the live delta to the best lap with its sign and size, red behind and green ahead", TIMEOUT, async () => {
    const laps = await lapsUpTo(4);
    const byNumber = new Map(laps.map((l) => [l.lap, l]));
    for (const n of [2, 3, 4]) assert.ok(byNumber.get(n).valid, `lap ${n} is valid in this session (uid ${UID})`);
    const [t2, t3, t4] = [2, 3, 4].map((n) => byNumber.get(n).timeMs);
    assert.ok(t3 - t2 > 1500, `lap 3 is clearly slower than lap 2: ${t3} against ${t2}`);
    assert.ok(t2 - t4 > 500, `lap 4 is clearly faster than lap 2: ${t4} against ${t2}`);

    // Against lap 2 while laps 3 and 4 ran: near the line, the gap that
    // each lap ended with (within a fifth of it: the last few per cent of
    // the lap are still to come); half way, the same sign.
    for (const [n, gap] of [
      [3, t3 - t2],
      [4, t4 - t2],
    ]) {
      const during = readings.filter((r) => r.lap === n && r.bestLap === 2 && r.delta !== null);
      const late = during.filter((r) => r.distance > 0.9 * trackLength);
      const mid = during.filter((r) => r.distance > 0.4 * trackLength && r.distance < 0.6 * trackLength);
      assert.ok(late.length > 0 && mid.length > 0, `lap ${n} was read near its end and half way (${during.length} readings)`);
      for (const r of late) {
        assert.ok(Math.abs(r.delta - gap) <= Math.abs(gap) * 0.2 + 50, `lap ${n} at ${r.distance} m: ${r.delta} ms against ${gap}`);
      }
      for (const r of [...mid, ...late]) {
        assert.equal(Math.sign(r.delta), Math.sign(gap), `lap ${n} at ${r.distance} m: ${r.text}`);
        assert.match(r.text, gap > 0 ? /^\+\d+\.\d{3}$/ : /^-\d+\.\d{3}$/, `shown with sign and thousandths`);
        assert.equal(r.behind, gap > 0, `lap ${n}: red when behind`);
        assert.equal(r.ahead, gap < 0, `lap ${n}: green when ahead`);
      }
    }
  });

  it("puts each finished lap in the table within a second of its end", TIMEOUT, async () => {
    await lapsUpTo(4);
    await waitInPage(page, "laps 1 to 4 in the live table", () => document.querySelectorAll("#live-laps tbody tr").length >= 4);
    const seen = await page.evaluate(() => ({ rows: window.__rowSeen, laps: window.__lapSeen }));
    // A lap ends when the next begins; the rows of laps that ended while the
    // page watched (the page may have opened during lap 1).
    const waits = [];
    for (const n of [2, 3]) {
      const ended = seen.laps[String(n + 1)];
      const row = seen.rows[String(n)];
      assert.ok(ended && row, `lap ${n}: its end and its row were seen`);
      waits.push(row - ended);
    }
    console.log(`laps page: a lap's row appeared ${waits.map((w) => `${Math.round(w)} ms`).join(", ")} after the next lap showed`);
    for (const w of waits) assert.ok(w < 1000, `a row within a second of the lap's end: ${waits}`);
    const best = await page.evaluate(() => document.querySelector("#live-laps tr.best")?.dataset.lap);
    assert.equal(best, "4", "the fastest valid lap is marked");
    // The history's panels follow the stream too: the session opened at load
    // (the newest, this one) and its row in the list.
    const history = await page.evaluate((uid) => ({
      opened: [...document.querySelectorAll("#session-laps tbody tr")].map((r) => r.dataset.lap),
      best: document.querySelector("#session-laps tr.best")?.dataset.lap,
      row: document.querySelector(`#sessions button[data-key="${uid}"] .count`)?.textContent,
    }), UID);
    assert.ok(["1", "2", "3", "4"].every((n) => history.opened.includes(n)), `the opened session's table: ${history.opened}`);
    assert.equal(history.best, "4");
    assert.match(history.row, /^\d+ laps$/);
    assert.ok(Number.parseInt(history.row, 10) >= 4, `the list's count: ${history.row}`);
  });

  it("lays two laps over each other with their delta, and downloads a lap's CSV and the report", TIMEOUT, async () => {
    const laps = await lapsUpTo(4);
    await page.reload();
    await waitInPage(page, "the page ready", () => document.body.dataset.ready === "true");
    await page.click(`#sessions button[data-key="${UID}"]`);
    await page.click('#session-laps tr[data-lap="2"] button[data-side="a"]');
    await page.click('#session-laps tr[data-lap="3"] button[data-side="b"]');
    const drawn = await waitInPage(page, "laps 2 and 3 compared", async (uid) => {
      const { compared } = await import("/laps.js");
      if (compared.picks?.a !== `${uid}/2` || compared.picks?.b !== `${uid}/3`) return null;
      const d = compared.delta.delta;
      return { points: [compared.a.distance.length, compared.b.distance.length], end: d[d.length - 1] };
    }, UID);
    const gap = (laps.find((l) => l.lap === 3).timeMs - laps.find((l) => l.lap === 2).timeMs) / 1000;
    assert.ok(drawn.points[0] > 100 && drawn.points[1] > 100, `both traces read: ${drawn.points}`);
    assert.ok(Math.abs(drawn.end - gap) < 0.2, `the delta at the line is the laps' gap: ${drawn.end} s against ${gap} s`);

    // Each chart has both laps' colours in it, the delta chart B's.
    const colours = await page.evaluate(() => {
      const has = (id, [r, g, b]) => {
        const c = document.getElementById(id);
        const data = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
        for (let i = 0; i < data.length; i += 4) {
          if (Math.abs(data[i] - r) < 8 && Math.abs(data[i + 1] - g) < 8 && Math.abs(data[i + 2] - b) < 8 && data[i + 3] > 200) return true;
        }
        return false;
      };
      const a = [0x3e, 0xd5, 0x98];
      const b = [0x5a, 0xa9, 0xff];
      const out = {};
      for (const id of ["chart-speed", "chart-throttle", "chart-brake", "chart-gear", "chart-track"]) out[id] = [has(id, a), has(id, b)];
      out["chart-delta"] = [true, has("chart-delta", b)];
      return out;
    });
    for (const [id, [a, b]] of Object.entries(colours)) assert.ok(a && b, `${id} draws lap A and lap B: ${a}, ${b}`);

    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#csv-a")]);
    assert.equal(download.suggestedFilename(), `${UID}_lap_2.csv`);
    const csv = fs.readFileSync(await download.path(), "utf8");
    const rows = csv.trimEnd().split("\r\n");
    assert.equal(rows[0], "lapDistance,lapTimeMs,speed,throttle,brake,steer,gear,rpm,worldX,worldZ");
    assert.equal(rows.length - 1, drawn.points[0], "a row for each point of the lap's trace");
    assert.ok(Number(rows[1].split(",")[0]) < 20, `from the line: ${rows[1]}`);

    const [report] = await Promise.all([page.waitForEvent("download"), page.click("#report")]);
    assert.equal(report.suggestedFilename(), `${UID}.html`);
    const html = fs.readFileSync(await report.path(), "utf8");
    assert.match(html, /^<!doctype html>/i);
    assert.ok(html.includes("Suzuka") && html.includes("<svg"), "the session's report with its traces");

    fs.mkdirSync(artifactsDir, { recursive: true });
    await page.screenshot({ path: path.join(artifactsDir, "laps-desktop.png"), fullPage: true });
  });

  it("fits a phone and a tablet: nothing cut off or overlapping, no sideways scrolling", TIMEOUT, async () => {
    await lapsUpTo(4);
    for (const [name, width, height] of [
      ["phone", 360, 800],
      ["tablet", 768, 1024],
    ]) {
      const p = await newPage(browser.context, { width, height });
      await p.goto(`${service.base}/laps`);
      await waitInPage(p, "the page ready", () => document.body.dataset.ready === "true");
      await waitInPage(p, "the comparison drawn", async () => (await import("/laps.js")).compared.a !== null);
      await waitInPage(p, "a live delta shown", () => /^[+-]\d+\.\d{3}$/.test(document.getElementById("live-delta").textContent));
      const layout = await p.evaluate((w) => {
        const out = { scrollWidth: document.documentElement.scrollWidth, outside: [], overlaps: [] };
        for (const e of document.querySelectorAll("body *")) {
          const r = e.getBoundingClientRect();
          if (r.width === 0 || e.closest("[hidden]") || e.closest(".table-wrap")) continue;
          if (r.left < -0.5 || r.right > w + 0.5) out.outside.push(`${e.tagName}#${e.id}.${e.className} ${r.left}..${r.right}`);
        }
        const boxes = ["live-time", "live-delta", "last-lap", "best-lap", "connection", "pick-a", "pick-b"].map((id) => [
          id,
          document.getElementById(id).getBoundingClientRect(),
        ]);
        for (let i = 0; i < boxes.length; i++) {
          for (let j = i + 1; j < boxes.length; j++) {
            const [ia, a] = boxes[i];
            const [ib, b] = boxes[j];
            if (a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom) out.overlaps.push(`${ia} and ${ib}`);
          }
        }
        // Text wider than its box spills over its neighbour unseen by the boxes.
        for (const id of ["live-time", "live-delta", "last-lap", "best-lap", "session-title"]) {
          const e = document.getElementById(id);
          if (e.scrollWidth > e.clientWidth + 1) out.overlaps.push(`#${id} spills out of its box: ${e.scrollWidth} > ${e.clientWidth}`);
        }
        for (const t of document.querySelectorAll(".table-wrap")) {
          if (t.scrollWidth > t.clientWidth + 1) out.outside.push(`a lap table wider than its panel: ${t.scrollWidth}`);
        }
        const big = parseFloat(getComputedStyle(document.getElementById("live-delta")).fontSize);
        out.deltaFont = big;
        return out;
      }, width);
      assert.ok(layout.scrollWidth <= width, `${name}: no sideways scrolling (${layout.scrollWidth} px)`);
      assert.deepEqual(layout.outside, [], `${name}: nothing cut off`);
      assert.deepEqual(layout.overlaps, [], `${name}: nothing overlapping`);
      assert.ok(layout.deltaFont >= 36, `${name}: the delta readable at arm's length (${layout.deltaFont} px)`);
      await p.screenshot({ path: path.join(artifactsDir, `laps-${name}.png`), fullPage: true });
      assert.deepEqual(p.problems, [], `${name}: no console error, no CSP violation`);
      await p.close();
    }
  });

  it("has no console error, no CSP violation and no request to another host", TIMEOUT, async () => {
    assert.deepEqual(page.problems, []);
    assert.deepEqual(otherHosts, []);
  });
});
