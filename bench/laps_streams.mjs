// What open laps pages cost the service beyond as many dashboards: the
// service's CPU time (utime + stime, /proc/PID/stat) over a fixed window,
// rozi-sim feeding it meanwhile, with
//   (a) CLIENTS clients each holding one GET /events stream (the dashboard),
//   (b) CLIENTS clients each doing what the laps page (web/laps.js) does on
//       the network: its files and boot reads, GET /events and
//       GET /events/laps, and on each state and lap event the reads the page
//       makes then, under the same conditions as the page.
// The clients are this program (Node's HTTP client, keep-alive connections
// of up to six per client as a browser keeps), not browsers: what is timed
// is the service's side. Every event each client receives is counted; a
// figure is reported with the per-client minimum of states and laps in the
// window and the events any client missed. Rounds alternate a and b (a b,
// b a, a b, ...) on the same service; a window with the simulator alone
// comes first, and per-request CPU of the page's reads last.
//
//   ROZI_BUILD_DIR=build/release node bench/laps_streams.mjs
//   CLIENTS=100 ROUNDS=3 WINDOW=60 WARMUP=10 SIM_ARGS="-track 24 -speed 8 -rate 8" (environment, defaults shown)
//   SIM_ARGS="-track 24" for the game's own rate (60 Hz, real time: a lap about every 50 s)
import http from "node:http";
import os from "node:os";
import {
  cpuSeconds,
  loadAverage,
  percentile,
  sleep,
  startService,
  startSim,
  stopChild,
  usage,
  waitFor,
} from "./laps_bench_lib.mjs";

const CLIENTS = Number(process.env.CLIENTS || 100);
const ROUNDS = Number(process.env.ROUNDS || 3);
const WINDOW = Number(process.env.WINDOW || 60);
const WARMUP = Number(process.env.WARMUP || 10);
const SIM_ARGS = (process.env.SIM_ARGS ?? "-track 24 -speed 8 -rate 8").split(/\s+/).filter(Boolean);
const BUDGET_PP = 1;
const UID = "5150"; // the simulated session's UID, so its key is known

const now = () => performance.timeOrigin + performance.now(); // wall ms, sub-ms
const finite = (v) => typeof v === "number" && Number.isFinite(v);

let port = 0;
const requests = []; // every read of every client: {at, what, ms, status (0: failed), bytes}

// The kind of read, for the figures: the session key and lap number vary.
function what(path) {
  if (/^\/api\/sessions\/[^/]+\/laps\/\d+$/.test(path)) return "GET /api/sessions/{key}/laps/{n}";
  if (/^\/api\/sessions\/[^/?]+$/.test(path)) return "GET /api/sessions/{key}";
  if (path.startsWith("/api/sessions?")) return "GET /api/sessions?limit=20";
  if (path.startsWith("/api/")) return `GET ${path}`;
  return "GET page files";
}

// One GET on the client's keep-alive agent. A connection the service closed
// after its idle time-out can fail the request reused on it; a browser sends
// it again, and so does this.
function get(agent, path, retry = true) {
  return new Promise((resolve, reject) => {
    const t0 = now();
    const req = http.get({ host: "127.0.0.1", port, path, agent, headers: { accept: "application/json" } }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => {
        const body = Buffer.concat(chunks);
        requests.push({ at: t0, what: what(path), ms: now() - t0, status: res.statusCode, bytes: body.length });
        resolve({ status: res.statusCode, body });
      });
      res.on("error", reject);
    });
    req.on("error", (err) => {
      if (retry && req.reusedSocket && (err.code === "ECONNRESET" || err.code === "EPIPE")) {
        resolve(get(agent, path, false));
      } else {
        requests.push({ at: t0, what: what(path), ms: now() - t0, status: 0, bytes: 0 });
        reject(err);
      }
    });
  });
}

async function getJSON(agent, path) {
  const r = await get(agent, path);
  if (r.status !== 200) {
    const err = new Error(`${path}: ${r.status}`);
    err.status = r.status;
    throw err;
  }
  return JSON.parse(r.body.toString("utf8"));
}

// A server-sent event stream on a connection of its own, as EventSource
// opens it; onEvent(name, data, at) per frame with an event name.
function openStream(path, onEvent, onOpen, onFail) {
  const req = http.get(
    { host: "127.0.0.1", port, path, agent: false, headers: { accept: "text/event-stream" } },
    (res) => {
      if (res.statusCode !== 200) return onFail(`${path}: status ${res.statusCode}`);
      onOpen();
      res.setEncoding("utf8");
      let buf = "";
      res.on("data", (chunk) => {
        const at = now();
        buf += chunk;
        let end;
        while ((end = buf.indexOf("\n\n")) >= 0) {
          const frame = buf.slice(0, end);
          buf = buf.slice(end + 2);
          let name = "";
          const data = [];
          for (const l of frame.split("\n")) {
            if (l.startsWith("event: ")) name = l.slice(7);
            else if (l.startsWith("data: ")) data.push(l.slice(6));
          }
          if (name) onEvent(name, data.join("\n"), at);
        }
      });
      res.on("close", () => onFail(`${path}: closed by the service`));
    },
  );
  req.on("error", (err) => onFail(`${path}: ${err.message}`));
  return req;
}

// What every client records: when each state (by capturedAt) and each lap
// event arrived, and whether its streams are open.
class Client {
  constructor() {
    this.states = []; // [capturedAt ms, arrival ms]
    this.laps = []; // [lap id, arrival ms]
    this.open = 0;
    this.streams = [];
    this.closing = false;
    this.failed = "";
  }
  stream(path, onEvent) {
    this.streams.push(
      openStream(
        path,
        onEvent,
        () => this.open++,
        (why) => {
          if (!this.closing && !this.failed) this.failed = why;
        },
      ),
    );
  }
  recordState(data, at) {
    const m = /"capturedAt":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d{1,3})?)\d*Z"/.exec(data);
    if (m) this.states.push([Date.parse(`${m[1]}Z`), at]);
  }
  close() {
    this.closing = true;
    for (const s of this.streams) s.destroy();
  }
}

// (a) The dashboard's stream alone.
class DashboardClient extends Client {
  streamsWanted = 1;
  async start() {
    this.stream("/events", (name, data, at) => {
      if (name === "state") this.recordState(data, at);
    });
  }
}

// (b) The laps page's network side, step for step as web/laps.js does it
// (its function names in the comments); what it draws is left out.
class LapsPageClient extends Client {
  streamsWanted = 2;
  agent = new http.Agent({ keepAlive: true, maxSockets: 6 });
  live = { key: "", laps: [], bestLap: 0 };
  view = { sessions: [], session: null, picks: { a: null, b: null }, traces: new Map() };
  refreshing = null;
  opening = null;
  sessionsAsked = new Map();

  async start() {
    // The document, then its files, as a browser loads them.
    await get(this.agent, "/laps");
    await Promise.all(["/laps.js", "/laps.css", "/favicon.svg"].map((p) => get(this.agent, p)));
    // boot(): the streams first, then the list; the live panel waits for
    // the stream's first state (no state document).
    this.stream("/events", (name, data, at) => {
      if (name !== "state") return;
      this.recordState(data, at);
      try {
        const s = JSON.parse(data);
        if (s && typeof s === "object") this.renderState(s);
      } catch {
        // an unreadable event changes nothing
      }
    });
    this.stream("/events/laps", (name, data, at) => {
      if (name !== "lap") return;
      let ev = null;
      try {
        ev = JSON.parse(data);
      } catch {
        return;
      }
      if (ev && typeof ev.session === "string") this.laps.push([`${ev.session}/${ev.lap}/${ev.timeMs}`, at]);
      this.takeLap(ev);
    });
    await this.refreshSessions();
    await Promise.all([this.live.key ? this.openLiveSession(this.live.key) : null, this.opening]);
  }

  close() {
    super.close();
    this.agent.destroy();
  }

  static bestOf(laps) {
    let best = null;
    for (const l of laps) {
      if (!l.valid || l.status !== "complete" || !(l.timeMs > 0)) continue;
      if (!best || l.timeMs < best.timeMs) best = l;
    }
    return best;
  }

  // One read of a session however many parts of the page ask at once.
  getSession(key) {
    if (!this.sessionsAsked.has(key)) {
      this.sessionsAsked.set(
        key,
        getJSON(this.agent, `/api/sessions/${encodeURIComponent(key)}`).finally(() => this.sessionsAsked.delete(key)),
      );
    }
    return this.sessionsAsked.get(key);
  }

  renderState(s) {
    const key = typeof s.sessionUid === "string" ? s.sessionUid : "";
    if (key !== this.live.key) this.openLiveSession(key);
  }

  async openLiveSession(key) {
    const live = this.live;
    if (key !== live.key) {
      live.key = key;
      live.laps = [];
      live.bestLap = 0;
    }
    if (!key || !this.view.sessions.some((s) => s.key === key)) return;
    try {
      const s = await this.getSession(key);
      if (live.key !== key) return;
      const told = new Map(live.laps.map((l) => [l.lap, l]));
      for (const l of s.laps) if (!told.has(l.lap)) told.set(l.lap, l);
      live.laps = [...told.values()].sort((x, y) => x.lap - y.lap);
    } catch {
      // 404: no lap of this session is kept yet
    }
    await this.followBest();
  }

  async followBest() {
    const live = this.live;
    const best = LapsPageClient.bestOf(live.laps);
    const n = best ? best.lap : 0;
    if (n === live.bestLap) return;
    live.bestLap = n;
    if (!n) return;
    try {
      await this.traceOf({ key: live.key, lap: n });
    } catch {
      if (live.bestLap === n) live.bestLap = 0;
    }
  }

  // As the page: everything from the event itself; a trace only when the
  // best lap changed, the list only for a session it does not have.
  takeLap(ev) {
    if (!ev || typeof ev.session !== "string" || !finite(ev.lap)) return;
    this.view.traces.delete(`${ev.session}/${ev.lap}`);
    const live = this.live;
    if (ev.session === live.key) {
      live.laps = live.laps.filter((l) => l.lap !== ev.lap);
      live.laps.push(ev);
      live.laps.sort((x, y) => x.lap - y.lap);
      this.followBest();
    }
    if (!this.view.sessions.some((s) => s.key === ev.session)) this.refreshSessions();
    const { a, b } = this.view.picks;
    if (this.view.session && this.view.session.key === ev.session && [a, b].some((p) => p && p.lap === ev.lap)) {
      this.drawCompare();
    }
  }

  refreshSessions() {
    if (this.refreshing) return this.refreshing;
    this.refreshing = (async () => {
      try {
        const page = await getJSON(this.agent, "/api/sessions?limit=20");
        this.view.sessions = page.sessions;
        if (!this.view.session && !this.opening && page.sessions.length) {
          this.opening = this.openSession(page.sessions[0].key).catch(() => {});
        }
      } catch {
        // the list keeps what it showed
      } finally {
        this.refreshing = null;
      }
    })();
    return this.refreshing;
  }

  defaultPicks(s) {
    const best = LapsPageClient.bestOf(s.laps);
    const withTrace = s.laps.filter((l) => l.status !== "out");
    const a = best || withTrace[withTrace.length - 1] || s.laps[s.laps.length - 1];
    const others = withTrace.filter((l) => a && l.lap !== a.lap);
    const b = others.length ? others[others.length - 1] : s.laps.find((l) => a && l.lap !== a.lap) || null;
    this.view.picks.a = a ? { key: s.key, lap: a.lap } : null;
    this.view.picks.b = b ? { key: s.key, lap: b.lap } : null;
  }

  async openSession(key) {
    const view = this.view;
    const s = await this.getSession(key);
    view.session = s;
    this.defaultPicks(s);
    await this.drawCompare();
    this.loadSameTrack(s);
  }

  async loadSameTrack(s) {
    const others = this.view.sessions.filter((o) => o.track === s.track && o.key !== s.key).slice(0, 8);
    for (const o of others) {
      try {
        await this.getSession(o.key);
        if (this.view.session !== s) return;
      } catch {
        // gone meanwhile
      }
    }
  }

  traceOf(p) {
    const id = `${p.key}/${p.lap}`;
    const traces = this.view.traces;
    if (!traces.has(id)) {
      const read = getJSON(this.agent, `/api/sessions/${encodeURIComponent(p.key)}/laps/${p.lap}`);
      read.catch(() => traces.get(id) === read && traces.delete(id));
      traces.set(id, read);
      if (traces.size > 16) traces.delete(traces.keys().next().value);
    }
    return traces.get(id);
  }

  async drawCompare() {
    const { a, b } = this.view.picks;
    if (!a) return;
    try {
      await Promise.all([this.traceOf(a), b ? this.traceOf(b) : null]);
    } catch {
      // a lap pruned meanwhile
    }
  }
}

const pct = (x) => `${x.toFixed(2)}%`;
// A long -pace list shortened for the figures' headings.
const shorten = (a) => (a.length > 40 ? `${a.slice(0, 24)}...${a.slice(-12)} (${a.split(",").length} values)` : a);
const simText = SIM_ARGS.map(shorten).join(" ");

// One set of clients: connected and booted, WARMUP seconds, then the window.
async function runSet(service, kind) {
  const clients = [];
  requests.length = 0; // a closed set's reads that failed as it closed are not this set's
  const cpu0 = cpuSeconds(service.pid);
  const loadStart = now();
  if (kind !== "none") {
    const starts = [];
    for (let i = 0; i < CLIENTS; i++) {
      const c = kind === "a" ? new DashboardClient() : new LapsPageClient();
      clients.push(c);
      starts.push(c.start().catch((err) => (c.failed ||= `boot: ${err.message}`)));
      await sleep(10); // pages are opened one after another, not in one instant
    }
    await Promise.all(starts);
    await waitFor(
      "every client's streams to open",
      () => clients.every((c) => c.failed || c.open === c.streamsWanted),
      60000,
    );
  }
  const loadCpu = cpuSeconds(service.pid) - cpu0;
  const loadMs = now() - loadStart;
  // What each client read while opening, per kind of read.
  const boot = new Map();
  for (const r of requests) boot.set(r.what, (boot.get(r.what) || 0) + 1);
  await sleep(WARMUP * 1000);

  const load0 = loadAverage();
  const self0 = process.cpuUsage();
  const t0 = now();
  const c0 = cpuSeconds(service.pid);
  await sleep(WINDOW * 1000);
  const c1 = cpuSeconds(service.pid);
  const t1 = now();
  const self = process.cpuUsage(self0);
  const load1 = loadAverage();
  // Events of the window get a moment more to arrive before the clients go.
  await sleep(1500);
  for (const c of clients) c.close();

  const seconds = (t1 - t0) / 1000;
  const out = {
    kind,
    cpu: (100 * (c1 - c0)) / seconds,
    seconds,
    load: `${load0} → ${load1}`,
    driver: (100 * (self.user + self.system)) / 1e6 / seconds,
    loadCpu,
    loadMs,
    boot: [...boot].map(([w, n]) => `${w} ${(n / CLIENTS).toFixed(1)}`),
  };
  if (kind === "none") return out;

  // States sampled in the window, from the union of what the clients got.
  const sampled = new Set();
  const lags = [];
  for (const c of clients) {
    for (const [captured, at] of c.states) {
      if (captured < t0 || captured > t1) continue;
      sampled.add(captured);
      lags.push(at - captured);
    }
  }
  // Lap events first received in the window.
  const firstSeen = new Map();
  for (const c of clients) {
    for (const [id, at] of c.laps) firstSeen.set(id, Math.min(at, firstSeen.get(id) ?? Infinity));
  }
  const lapIds = new Set([...firstSeen].filter(([, at]) => at >= t0 && at <= t1).map(([id]) => id));
  let minStates = Infinity;
  let minLaps = Infinity;
  let missedStates = 0;
  let missedLaps = 0;
  for (const c of clients) {
    const mine = new Set(c.states.map(([captured]) => captured).filter((x) => sampled.has(x)));
    const myLaps = new Set(c.laps.map(([id]) => id).filter((id) => lapIds.has(id)));
    minStates = Math.min(minStates, mine.size);
    minLaps = Math.min(minLaps, myLaps.size);
    missedStates += sampled.size - mine.size;
    missedLaps += lapIds.size - myLaps.size;
  }
  const inWindow = requests.filter((r) => r.at >= t0 && r.at <= t1);
  const byWhat = new Map();
  for (const r of inWindow) byWhat.set(r.what, [...(byWhat.get(r.what) || []), r]);
  Object.assign(out, {
    failed: clients.filter((c) => c.failed).map((c) => c.failed),
    states: sampled.size,
    minStates,
    missedStates,
    laps: lapIds.size,
    minLaps: kind === "b" ? minLaps : null,
    missedLaps,
    lag: { p50: percentile(lags, 50), p99: percentile(lags, 99), max: percentile(lags, 100) },
    reads: [...byWhat].map(([w, rs]) => ({
      what: w,
      n: rs.length,
      bad: rs.filter((r) => r.status !== 200).length,
      p50: percentile(rs.map((r) => r.ms), 50),
      max: percentile(rs.map((r) => r.ms), 100),
      bytes: Math.max(...rs.map((r) => r.bytes)),
    })),
  });
  return out;
}

function report(r) {
  const name = { none: "rozi-sim alone", a: `(a) ${CLIENTS} dashboards`, b: `(b) ${CLIENTS} laps pages` }[r.kind];
  console.log(`  ${name}: service CPU ${pct(r.cpu)} of one core over ${r.seconds.toFixed(1)} s; load average ${r.load}`);
  if (r.kind === "none") return;
  console.log(
    `    opening the ${CLIENTS} clients (${r.kind === "b" ? "files, boot reads, two streams each" : "one stream each"}): ` +
      `${(r.loadCpu * 1000).toFixed(0)} ms of the service's CPU in ${(r.loadMs / 1000).toFixed(1)} s; ` +
      `driver ${pct(r.driver)} of a core in the window`,
  );
  console.log(
    `    states in the window: ${r.states}, per-client min ${r.minStates}, missed ${r.missedStates}; ` +
      `capturedAt to arrival p50 ${r.lag.p50.toFixed(1)} p99 ${r.lag.p99.toFixed(1)} max ${r.lag.max.toFixed(1)} ms`,
  );
  if (r.kind === "b") {
    console.log(`    reads per client while opening: ${r.boot.join(", ")}`);
    console.log(`    lap events in the window: ${r.laps}, per-client min ${r.minLaps}, missed ${r.missedLaps}`);
    for (const q of r.reads) {
      console.log(
        `    ${q.what}: ${q.n} (${(q.n / Math.max(1, r.laps)).toFixed(0)} a lap)` +
          `${q.bad ? `, ${q.bad} not 200` : ""}; ` +
          `p50 ${q.p50.toFixed(1)} max ${q.max.toFixed(1)} ms; up to ${q.bytes} bytes`,
      );
    }
  }
  if (r.failed.length) console.log(`    clients failed: ${r.failed.length} (${[...new Set(r.failed)].join("; ")})`);
}

// The service's CPU per request for each of the page's reads, on one
// keep-alive connection, the simulator's own share (the first window's) taken off.
async function perRequest(service, basePct, paths) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  console.log(
    `\nservice CPU per request, sequential on one connection (rozi-sim's ${pct(basePct)} taken off); ` +
      `load average ${loadAverage()}`,
  );
  for (const path of paths) {
    let n = 0;
    let bytes = 0;
    const t0 = now();
    const c0 = cpuSeconds(service.pid);
    while (n < 2000 && now() - t0 < 5000) {
      const r = await get(agent, path);
      if (r.status !== 200) throw new Error(`${path}: ${r.status}`);
      bytes = r.body.length;
      n++;
    }
    const cpu = cpuSeconds(service.pid) - c0 - ((now() - t0) / 1000) * (basePct / 100);
    console.log(
      `  ${path.padEnd(40)} ${String(bytes).padStart(8)} bytes: ${((cpu / n) * 1e6).toFixed(0).padStart(5)} µs CPU, ` +
        `${((now() - t0) / n).toFixed(2)} ms each (${n} requests)`,
    );
  }
  agent.destroy();
}

async function main() {
  const service = await startService();
  port = service.httpPort;
  const sim = startSim(service.udpPort, ["-uid", UID, ...SIM_ARGS]);
  const interrupted = async () => {
    await stopChild(sim);
    await service.stop();
    process.exit(130);
  };
  process.once("SIGINT", interrupted).once("SIGTERM", interrupted);
  try {
    console.log(
      `laps_streams: ${CLIENTS} clients, ${ROUNDS} rounds of ${WINDOW} s windows after ${WARMUP} s of warm-up; ` +
        `rozi-sim ${simText}; ${os.cpus().length} cores; load average ${loadAverage()}`,
    );
    // The page opens the newest session and compares two of its laps: the
    // simulated session has to be that one, with two laps kept.
    const t = now();
    await waitFor(
      "two laps of the simulated session in the history",
      async () => {
        if (sim.exitCode !== null) throw new Error(`rozi-sim ${simText} exited with ${sim.exitCode}`);
        const body = await (await fetch(`${service.base}/api/sessions?limit=1`)).json();
        return body.sessions?.[0]?.key === UID && body.sessions[0].laps >= 2;
      },
      400000,
    );
    console.log(`  two laps kept after ${((now() - t) / 1000).toFixed(0)} s`);

    const base = await runSet(service, "none");
    report(base);
    const rounds = [];
    for (let i = 0; i < ROUNDS; i++) {
      console.log(`\nround ${i + 1}`);
      const r = {};
      for (const kind of i % 2 ? ["b", "a"] : ["a", "b"]) {
        r[kind] = await runSet(service, kind);
        report(r[kind]);
        await sleep(3000); // the service lets the closed streams go
      }
      if (sim.exitCode !== null) throw new Error(`rozi-sim exited with ${sim.exitCode}`);
      console.log(`  difference b - a: ${(r.b.cpu - r.a.cpu).toFixed(2)} percentage points of one core`);
      rounds.push(r);
    }

    console.log(`\nsummary (${CLIENTS} clients, rozi-sim ${simText}; rozi-sim alone ${pct(base.cpu)}):`);
    console.log("  round   (a) dashboards   (b) laps pages   b - a     lap events   load average (1 min) a / b");
    rounds.forEach((r, i) => {
      console.log(
        `  ${String(i + 1).padEnd(7)} ${pct(r.a.cpu).padStart(14)}   ${pct(r.b.cpu).padStart(14)}   ` +
          `${(r.b.cpu - r.a.cpu).toFixed(2).padStart(5)} pp   ` +
          `${String(r.b.laps).padStart(10)}   ${r.a.load.split(" ")[0]} / ${r.b.load.split(" ")[0]}`,
      );
    });
    const diffs = rounds.map((r) => r.b.cpu - r.a.cpu);
    const honest = rounds.every(
      (r) => !r.a.failed.length && !r.b.failed.length && !r.a.missedStates && !r.b.missedStates && !r.b.missedLaps,
    );
    // A window in which no lap ended shows nothing of the laps' cost.
    const lapless = rounds.some((r) => r.b.laps === 0) ? " (a (b) window had no lap event: make WINDOW longer)" : "";
    console.log(
      `  every client got every state and every lap event of its windows, none failed: ${honest ? "yes" : "NO"}` +
        `${lapless}; ` +
        `goal (b - a under ${BUDGET_PP} pp in every round): ${Math.max(...diffs) < BUDGET_PP ? "met" : "NOT met"}`,
    );

    const sessions = await (await fetch(`${service.base}/api/sessions/${UID}`)).json();
    await perRequest(service, base.cpu, [
      "/api/health",
      "/api/sessions?limit=20",
      `/api/sessions/${UID}`,
      `/api/sessions/${UID}/laps/${sessions.laps.at(-1).lap}`,
      "/api/state",
    ]);
    console.log(`  (the session then had ${sessions.laps.length} laps); load average at the end ${loadAverage()}`);
  } finally {
    await stopChild(sim);
    await service.stop();
  }
}

if (process.argv.slice(2).some((a) => a === "-h" || a === "--help")) {
  usage(import.meta.url);
  process.exit(0);
}
main().catch((err) => {
  console.error(`laps_streams: ${err.stack || err}`);
  process.exit(1);
});
