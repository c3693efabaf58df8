// The laps page's first render of a long session, in Debian's Chromium on
// the loopback: a lap history of SESSIONS one-lap sessions and a newest one
// of LAPS laps (rozi_history_fill, written into the spool before the
// service starts), then LOADS loads of /laps in a fresh page each, at a
// phone's size and at a desktop's. Per load, from navigation start
// (performance.timeOrigin): the moment the opened session's table and the
// comparison charts were drawn (the page's own view.renderedAt), the next
// animation frame after both (the frame that shows them), and
// document.body.dataset.ready. Prints min/median/max, the requests of the
// boot with their sizes and times (median over the loads), the page files'
// size against the budget, and the load average.
//
//   ROZI_BUILD_DIR=build/release node bench/laps_page_render.mjs
//   SESSIONS=1000 LAPS=60 LOADS=10 CPU_THROTTLE=1 LIVE=0 NET_MBPS=0 NET_RTT_MS=5 (environment, defaults shown)
//
// LIVE=1 also plays rozi-sim to the service with sampleIntervalMs 50 and
// waits until the state document holds its full history (about 60 s), as on
// a box recording a game. CPU_THROTTLE=4 slows the page's CPU fourfold
// (Chromium's emulation), closer to a phone than this machine is.
// NET_MBPS=40 holds each page's network to 40 Mbit/s each way with
// NET_RTT_MS of latency added (Chromium's emulation), as over Wi-Fi; by
// default the loopback is as it is.
import os from "node:os";
import { launchBrowser, newPage } from "../tests/browser/lib.mjs";
import { loadAverage, sleep, startService, startSim, stats, stopChild, usage, waitFor } from "./laps_bench_lib.mjs";

const SESSIONS = Number(process.env.SESSIONS || 1000);
const LAPS = Number(process.env.LAPS || 60);
const LOADS = Number(process.env.LOADS || 10);
const CPU_THROTTLE = Number(process.env.CPU_THROTTLE || 1);
const LIVE = process.env.LIVE === "1";
const NET_MBPS = Number(process.env.NET_MBPS || 0);
const NET_RTT_MS = Number(process.env.NET_RTT_MS || 5);
const BUDGET_MS = 300;
const BUDGET_BYTES = 60 * 1024;
const longKey = String(9000000 + SESSIONS); // rozi_history_fill's key of its newest session

const SIZES = [
  // A phone: 360 CSS pixels wide at three device pixels each, touch.
  { name: "phone 360x800 @3x", width: 360, height: 800, scale: 3, mobile: true },
  { name: "desktop 1440x900 @1x", width: 1440, height: 900, scale: 1, mobile: false },
];

const ms = (x) => `${x.toFixed(1)}`;
const line = (s) => `min ${ms(s.min)}  median ${ms(s.median)}  max ${ms(s.max)} ms`;

async function startFilledService() {
  const service = await startService({
    fill: { sessions: SESSIONS, laps: LAPS },
    config: LIVE ? { sampleIntervalMs: 50 } : {},
  });
  try {
    await waitFor("the service to list the filled history", async () => {
      const body = await (await fetch(`${service.base}/api/sessions?limit=1`)).json();
      return body.sessions?.[0]?.key === longKey && body.sessions[0].laps === LAPS;
    });
  } catch (err) {
    await service.stop();
    throw err;
  }
  return service;
}

// Before the page's own script: when the table holds the session's rows and
// the comparison's caption is set (drawCompare sets it in the task that
// draws the charts), the next animation frame; and when data-ready is set.
function instrument() {
  window.__bench = { frame: 0, ready: 0 };
  const mark = () => {
    const rows = document.querySelectorAll("#session-laps tbody tr").length;
    const caption = document.getElementById("compare-caption")?.textContent;
    if (!window.__bench.drawn && rows > 0 && caption) {
      window.__bench.drawn = performance.now();
      // The callback's own clock: the frame's timestamp can predate the task.
      requestAnimationFrame(() => (window.__bench.frame = performance.now()));
    }
    if (!window.__bench.ready && document.body?.dataset.ready === "true") window.__bench.ready = performance.now();
  };
  const all = { subtree: true, childList: true, characterData: true, attributes: true };
  new MutationObserver(mark).observe(document, all);
}

async function oneLoad(context, size, base) {
  const page = await newPage(context, { width: size.width, height: size.height });
  const cdp = await context.newCDPSession(page);
  await cdp.send("Emulation.setDeviceMetricsOverride", {
    width: size.width,
    height: size.height,
    deviceScaleFactor: size.scale,
    mobile: size.mobile,
  });
  if (CPU_THROTTLE > 1) await cdp.send("Emulation.setCPUThrottlingRate", { rate: CPU_THROTTLE });
  if (NET_MBPS > 0) {
    await cdp.send("Network.enable");
    await cdp.send("Network.emulateNetworkConditions", {
      offline: false,
      latency: NET_RTT_MS,
      downloadThroughput: (NET_MBPS * 1e6) / 8,
      uploadThroughput: (NET_MBPS * 1e6) / 8,
    });
  }
  await page.addInitScript(instrument);
  await page.goto(`${base}/laps`);
  await waitFor(
    "the page's boot to end",
    () => page.evaluate(() => window.__bench.ready > 0 && window.__bench.frame > 0),
    30000,
  );
  const got = await page.evaluate(async () => {
    const { view, compared } = await import("/laps.js");
    return {
      renderedAt: view.renderedAt,
      frame: window.__bench.frame,
      ready: window.__bench.ready,
      key: view.session?.key,
      rows: document.querySelectorAll("#session-laps tbody tr").length,
      traceA: compared.a?.distance.length ?? 0,
      traceB: compared.b?.distance.length ?? 0,
      canvas: document.getElementById("chart-speed").width,
      resources: performance.getEntriesByType("resource").map((r) => ({
        name: new URL(r.name).pathname + new URL(r.name).search,
        start: r.startTime,
        end: r.responseEnd,
        bytes: r.encodedBodySize,
        transfer: r.transferSize,
      })),
      nav: performance
        .getEntriesByType("navigation")
        .map((n) => ({ start: 0, end: n.responseEnd, bytes: n.encodedBodySize, transfer: n.transferSize }))[0],
    };
  });
  const problems = [...page.problems];
  await cdp.detach();
  await page.close();
  // A load that did not draw what is timed would make its figure meaningless.
  if (got.key !== longKey || got.rows !== LAPS || !(got.traceA > 0) || !(got.traceB > 0) || !(got.renderedAt > 0)) {
    throw new Error(`${size.name}: the page drew ${JSON.stringify({ ...got, resources: undefined })}`);
  }
  if (problems.length) throw new Error(`${size.name}: ${problems.join("; ")}`);
  return got;
}

async function pageFiles(base) {
  let total = 0;
  const parts = [];
  for (const p of ["/laps", "/laps.js", "/laps.css"]) {
    const res = await fetch(base + p);
    if (res.status !== 200) throw new Error(`GET ${p}: ${res.status}`);
    const n = (await res.arrayBuffer()).byteLength;
    parts.push(`${p} ${n}`);
    total += n;
  }
  return { total, parts };
}

async function main() {
  const service = await startFilledService();
  let sim = null;
  let browser = null;
  const interrupted = async () => {
    if (browser) await browser.close();
    await stopChild(sim);
    await service.stop();
    process.exit(130);
  };
  process.once("SIGINT", interrupted).once("SIGTERM", interrupted);
  try {
    console.log(`laps_page_render: ${service.filled}; ${os.cpus().length} cores, load average ${loadAverage()}`);
    if (LIVE) {
      // The player at half the racing line's pace: no lap of this session
      // ends (and becomes the newest in the list) before the loads are done.
      sim = startSim(service.udpPort, ["-pace", "0.5"]);
      await waitFor(
        "the state document's history to fill (1200 samples)",
        async () => (await (await fetch(`${service.base}/api/state`)).json()).history?.length >= 1200,
        180000,
      );
      const size = (await (await fetch(`${service.base}/api/state`)).arrayBuffer()).byteLength;
      console.log(`  rozi-sim playing at the game's rate; GET /api/state is ${size} bytes`);
    }
    const files = await pageFiles(service.base);
    console.log(
      `  page files: ${files.parts.join(", ")}: ${files.total} bytes of the ${BUDGET_BYTES}-byte budget (${(
        (100 * files.total) /
        BUDGET_BYTES
      ).toFixed(0)}%)`,
    );
    browser = await launchBrowser();
    let met = true;
    for (const size of SIZES) {
      // One load first, untimed: Chromium's first page compiles its code and
      // warms its caches, which no later load of the page pays again.
      const cold = await oneLoad(browser.context, size, service.base);
      const loads = [];
      for (let i = 0; i < LOADS; i++) {
        loads.push(await oneLoad(browser.context, size, service.base));
        await sleep(100);
      }
      const l0 = loads[0];
      console.log(
        `\n${size.name} (canvas ${l0.canvas} device px wide` +
          `${CPU_THROTTLE > 1 ? `, CPU slowed ${CPU_THROTTLE}x` : ""}` +
          `${NET_MBPS > 0 ? `, network ${NET_MBPS} Mbit/s and ${NET_RTT_MS} ms` : ""}), ` +
          `${LOADS} loads after an untimed first one (${ms(cold.renderedAt)} ms), load average ${loadAverage()}`,
      );
      const drawn = stats(loads.map((l) => l.renderedAt));
      console.log(`  ${LAPS}-lap table and charts drawn (view.renderedAt): ${line(drawn)}`);
      console.log(`  next frame after both:                     ${line(stats(loads.map((l) => l.frame)))}`);
      console.log(`  document.body.dataset.ready:               ${line(stats(loads.map((l) => l.ready)))}`);
      const within = drawn.max < BUDGET_MS;
      console.log(`  budget ${BUDGET_MS} ms (every load drawn within it): ${within ? "met" : "NOT met"}`);
      met &&= within;
      // The boot's requests in the order they started, median over the loads.
      const byName = new Map();
      const add = (name, r) => byName.set(name, [...(byName.get(name) || []), r]);
      for (const l of loads) {
        add("/laps (the document)", l.nav);
        for (const r of l.resources) add(r.name, r);
      }
      const rows = [...byName.entries()]
        .map(([name, rs]) => ({
          name,
          count: rs.length,
          start: stats(rs.map((r) => r.start)).median,
          end: stats(rs.map((r) => r.end)).median,
          bytes: Math.max(...rs.map((r) => r.bytes)),
          cached: rs.filter((r) => r.transfer === 0).length,
        }))
        .sort((a, b) => a.start - b.start);
      console.log("  requests (median start → end ms after navigation start, body bytes, loads that had it):");
      for (const r of rows) {
        const cached = r.cached ? ` (${r.cached} from the cache)` : "";
        const times = `${ms(r.start).padStart(7)} → ${ms(r.end).padStart(7)}`;
        console.log(`    ${times}  ${String(r.bytes).padStart(8)}  ${r.count}/${LOADS}${cached}  ${r.name}`);
      }
    }
    const goal = met && files.total <= BUDGET_BYTES ? "met" : "NOT met";
    console.log(
      `\nload average at the end ${loadAverage()}; ` +
        `goal (every first render under ${BUDGET_MS} ms at both sizes, files within budget): ${goal}`,
    );
  } finally {
    if (browser) await browser.close();
    await stopChild(sim);
    await service.stop();
  }
}

if (process.argv.slice(2).some((a) => a === "-h" || a === "--help")) {
  usage(import.meta.url);
  process.exit(0);
}
main().catch((err) => {
  console.error(`laps_page_render: ${err.stack || err}`);
  process.exit(1);
});
