// Laps page: live timing of the running session (the lap clock, the delta to
// the session's best valid lap at the same lap distance, the lap table as
// laps end) from the two event streams, and the lap history: its sessions,
// their laps, and any two laps laid over each other against lap distance.
// Exported so that the browser tests can read what the page worked out.

const $ = (id) => document.getElementById(id);

// What the page knows of the live session.
export const live = {
  key: "", // the session key (the live state's sessionUid)
  laps: [], // the session's laps as the history API gives them, by number
  best: null, // the best lap's trace {distance, lapTimeMs}, or null
  bestLap: 0, // its number
  delta: null, // the delta shown last, in ms (null: none)
  lastState: null,
};

// What the history view shows.
export const view = {
  sessions: [], // the list as read so far, newest first
  next: null, // the cursor of the next page
  older: [], // the sessions of the pages after the first
  opening: null, // the newest session being opened, when none was yet
  session: null, // the session opened
  picks: { a: null, b: null }, // {key, lap}
  traces: new Map(), // "key/lap" -> the read of its trace (a promise)
  renderedAt: 0, // performance.now() when the session last opened was drawn
};

const sameTrack = new Map(); // key -> session reply, for sessions on the opened one's track

function finite(v) {
  return typeof v === "number" && Number.isFinite(v);
}

// Milliseconds as m:ss.mmm; nothing (0 or missing) as "-".
export function fmtTime(ms) {
  if (!finite(ms) || ms <= 0) return "-";
  const t = Math.trunc(ms);
  const m = Math.floor(t / 60000);
  const s = Math.floor(t / 1000) % 60;
  return `${m}:${String(s).padStart(2, "0")}.${String(t % 1000).padStart(3, "0")}`;
}

// A gap in ms as seconds with sign and thousandths: "-0.213", "+1.047".
export function fmtDelta(ms) {
  if (!finite(ms)) return "-";
  const r = Math.round(ms);
  const sign = r < 0 ? "-" : "+";
  return `${sign}${(Math.abs(r) / 1000).toFixed(3)}`;
}

function timed(l) {
  return l.timeMs > 0 && (l.status === "complete" || l.status === "partial");
}

function statusText(l) {
  if (timed(l)) return fmtTime(l.timeMs);
  return l.status === "out" ? "out lap" : l.status;
}

// The lap time at lap distance d on a trace, linearly between its points;
// null outside the trace.
export function timeAt(trace, d) {
  const xs = trace.distance;
  const ts = trace.lapTimeMs;
  const n = xs.length;
  if (!n || !finite(d) || d < xs[0] || d > xs[n - 1]) return null;
  let lo = 0;
  let hi = n - 1;
  while (hi - lo > 1) {
    const mid = (lo + hi) >> 1;
    if (xs[mid] <= d) lo = mid;
    else hi = mid;
  }
  const span = xs[hi] - xs[lo];
  const f = span > 0 ? (d - xs[lo]) / span : 0;
  return ts[lo] + (ts[hi] - ts[lo]) * f;
}

async function getJSON(url) {
  const res = await fetch(url, { headers: { accept: "application/json" } });
  if (!res.ok) {
    const err = new Error(`${url}: ${res.status}`);
    err.status = res.status;
    throw err;
  }
  return res.json();
}

const enc = encodeURIComponent;
const sessionURL = (key) => `/api/sessions/${enc(key)}`;
const lapURL = (key, n) => `${sessionURL(key)}/laps/${n}`;

// One request for a session however many parts of the page ask at once.
const sessionsAsked = new Map();
function getSession(key) {
  if (!sessionsAsked.has(key)) {
    sessionsAsked.set(
      key,
      getJSON(sessionURL(key)).finally(() => sessionsAsked.delete(key)),
    );
  }
  return sessionsAsked.get(key);
}

function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

// The session's best lap: valid, complete, fastest, the earlier of equals.
function bestOf(laps) {
  let best = null;
  for (const l of laps) {
    if (!l.valid || l.status !== "complete" || !(l.timeMs > 0)) continue;
    if (!best || l.timeMs < best.timeMs) best = l;
  }
  return best;
}

// The rows of a lap table; pick adds the A/B buttons.
function fillLapTable(tbody, laps, pick) {
  const best = bestOf(laps);
  const rows = document.createDocumentFragment();
  for (const l of laps) {
    const tr = el("tr");
    tr.dataset.lap = String(l.lap);
    if (best && l.lap === best.lap) tr.classList.add("best");
    if (!l.valid) tr.classList.add("invalid");
    tr.append(el("td", "", String(l.lap)), el("td", "num", statusText(l)));
    tr.append(el("td", l.valid ? "" : "no", l.valid ? "yes" : "no"));
    let gap = "-";
    if (best && l.lap === best.lap) gap = "best";
    else if (best && timed(l)) gap = fmtDelta(l.timeMs - best.timeMs);
    tr.append(el("td", "num", gap));
    if (pick) {
      const td = el("td", "picks");
      for (const side of ["a", "b"]) {
        const b = el("button", `pick-${side}`, side.toUpperCase());
        b.type = "button";
        b.dataset.side = side;
        b.setAttribute("aria-label", `Lap ${l.lap} as ${side.toUpperCase()}`);
        td.append(b);
      }
      tr.append(td);
    }
    rows.append(tr);
  }
  tbody.replaceChildren(rows);
}

// Live timing

function renderLiveTable() {
  fillLapTable($("live-laps").tBodies[0], live.laps, false);
  $("live-empty").hidden = live.laps.length > 0;
  const last = live.laps.length ? live.laps[live.laps.length - 1] : null;
  $("last-lap").textContent = last ? statusText(last) : "-";
  const best = bestOf(live.laps);
  const bestOut = $("best-lap");
  bestOut.textContent = best ? fmtTime(best.timeMs) : "-";
  if (best) bestOut.append(" ", el("small", "", `lap ${best.lap}`));
}

// Loads the best lap's trace when the best changed; a lap being written at
// that moment is read again with the next lap.
async function followBest() {
  const best = bestOf(live.laps);
  const n = best ? best.lap : 0;
  if (n === live.bestLap) return;
  live.bestLap = n;
  live.best = null;
  if (!n) return;
  const key = live.key;
  try {
    const trace = await traceOf({ key, lap: n });
    if (live.key === key && live.bestLap === n) live.best = trace;
  } catch {
    if (live.bestLap === n) live.bestLap = 0;
  }
}

// Follows the session key; for the same key again, reads what is kept and
// merges it with what the stream told.
async function openLiveSession(key) {
  if (key !== live.key) {
    live.key = key;
    live.laps = [];
    live.best = null;
    live.bestLap = 0;
    renderLiveTable();
  }
  // A session the history does not list has no lap kept yet (asking would be
  // a 404): its laps come with the stream.
  if (!key || !view.sessions.some((s) => s.key === key)) return;
  try {
    const s = await getSession(key);
    if (live.key !== key) return;
    // Laps told by the stream meanwhile stay; the reply fills in the rest.
    const told = new Map(live.laps.map((l) => [l.lap, l]));
    for (const l of s.laps) if (!told.has(l.lap)) told.set(l.lap, l);
    live.laps = [...told.values()].sort((x, y) => x.lap - y.lap);
  } catch {
    // 404: no lap of this session is kept yet.
  }
  renderLiveTable();
  await followBest();
}

function renderDelta(s) {
  const out = $("live-delta");
  let delta = null;
  if (live.best && finite(s.lapDistance) && s.lapDistance >= 0 && finite(s.lapTimeMs) && s.lapTimeMs > 0) {
    const t = timeAt(live.best, s.lapDistance);
    if (t !== null) delta = s.lapTimeMs - t;
  }
  live.delta = delta;
  out.textContent = delta === null ? "-" : fmtDelta(delta);
  out.classList.toggle("ahead", delta !== null && delta < 0);
  out.classList.toggle("behind", delta !== null && delta >= 0);
  out.classList.toggle("none", delta === null);
}

// One live state: the lap clock and the delta, every sample.
export function renderState(s) {
  live.lastState = s;
  const chip = $("connection");
  chip.textContent = s.connected === true ? "UDP LIVE" : "Waiting for UDP";
  chip.classList.toggle("live", s.connected === true);
  const key = typeof s.sessionUid === "string" ? s.sessionUid : "";
  if (key !== live.key) openLiveSession(key);
  $("live-session").textContent = s.trackName ? `${s.trackName} · ${s.sessionType || ""}` : "No session yet";
  $("live-lap").textContent = s.lap > 0 ? String(s.lap) : "-";
  $("live-time").textContent = fmtTime(s.lapTimeMs);
  renderDelta(s);
}

// The laps with ev in its place (a lap driven again after a flashback
// replaces the one of its number), by number, the best mark moved to it when
// it is the best now.
function withLap(laps, ev) {
  const lap = { lap: ev.lap, timeMs: ev.timeMs, valid: ev.valid, status: ev.status, best: ev.best };
  lap.topSpeed = ev.topSpeed;
  lap.fuelUsed = ev.fuelUsed;
  const out = laps.filter((l) => l.lap !== ev.lap).map((l) => (ev.best ? { ...l, best: false } : l));
  out.push(lap);
  return out.sort((x, y) => x.lap - y.lap);
}

// One lap event. Everything it changes on the page is made from the event
// itself: a hundred pages open beside a rig cost the service no reads per
// lap, only a trace when the best lap changed (and the list once for a
// session it did not have yet).
export function takeLap(ev) {
  if (!ev || typeof ev.session !== "string" || !finite(ev.lap)) return;
  view.traces.delete(`${ev.session}/${ev.lap}`); // a lap driven again has a new trace
  if (ev.session === live.key) {
    live.laps = withLap(live.laps, ev);
    renderLiveTable();
    followBest();
  }
  const opened = view.session && view.session.key === ev.session ? withLap(view.session.laps, ev) : null;
  const laps = ev.session === live.key ? live.laps : opened;
  const row = view.sessions.find((s) => s.key === ev.session);
  if (!row) {
    refreshSessions();
  } else if (laps) {
    row.laps = laps.length;
    const best = bestOf(laps);
    row.bestLapMs = best ? best.timeMs : null;
  } else {
    row.laps += 1;
    if (ev.best) row.bestLapMs = ev.timeMs;
  }
  if (opened) {
    const s = { ...view.session, laps: opened };
    sameTrack.set(s.key, s);
    showSession(s, true);
    const { a, b } = view.picks;
    if (!compared.a || [a, b].some((p) => p && p.key === ev.session && p.lap === ev.lap)) drawCompare();
    else fillPickers();
  }
  renderSessions();
}

// The history

function sessionLine(s) {
  const li = el("li");
  const b = el("button", "session-row");
  b.type = "button";
  b.dataset.key = s.key;
  const when = new Date(s.startedAt);
  const date = Number.isNaN(when.getTime()) ? "" : when.toLocaleString([], { dateStyle: "medium", timeStyle: "short" });
  b.append(el("span", "where", `${s.track} · ${s.sessionType}`), el("span", "fast", s.bestLapMs ? fmtTime(s.bestLapMs) : "-"));
  b.append(el("span", "when", date), el("span", "count", `${s.laps} ${s.laps === 1 ? "lap" : "laps"}`));
  if (view.session && view.session.key === s.key) b.classList.add("open");
  li.append(b);
  return li;
}

function renderSessions() {
  $("sessions").replaceChildren(...view.sessions.map(sessionLine));
  $("sessions-empty").hidden = view.sessions.length > 0;
  $("more-sessions").hidden = !view.next;
}

let refreshing = null;
// The first page of the list, read again (a lap of a session it lacks, a
// reconnection); pages of older sessions read with "Older sessions" stay
// below it.
async function refreshSessions() {
  if (refreshing) return refreshing;
  refreshing = (async () => {
    try {
      const page = await getJSON("/api/sessions?limit=20");
      const keys = new Set(page.sessions.map((s) => s.key));
      view.sessions = [...page.sessions, ...view.older.filter((s) => !keys.has(s.key))];
      if (!view.older.length) view.next = page.next;
      renderSessions();
      // Nothing opened yet (the page came before the first lap): the newest.
      if (!view.session && !view.opening && view.sessions.length) {
        view.opening = openSession(view.sessions[0].key).catch(() => {});
        view.opening.finally(() => (view.opening = null));
      }
    } catch {
      // The list keeps what it showed; the next lap reads it again.
    } finally {
      refreshing = null;
    }
  })();
  return refreshing;
}

async function moreSessions() {
  if (!view.next) return;
  const page = await getJSON(`/api/sessions?limit=20&before=${enc(view.next)}`);
  view.older.push(...page.sessions);
  view.sessions.push(...page.sessions);
  view.next = page.next;
  renderSessions();
}

function lapLabel(s, l) {
  return `Lap ${l.lap} · ${statusText(l)}${l.valid ? "" : " (invalid)"}`;
}

// The lap lists of both pickers: the opened session first, then the other
// sessions on its track that the page has read.
function fillPickers() {
  const s = view.session;
  for (const side of ["a", "b"]) {
    const sel = $(`pick-${side}`);
    const groups = [s, ...[...sameTrack.values()].filter((o) => o.key !== s.key)];
    sel.replaceChildren(
      ...groups.map((g) => {
        const og = el("optgroup");
        const when = new Date(g.startedAt);
        og.label = g.key === s.key ? "This session" : `${g.sessionType} · ${when.toLocaleDateString()}`;
        for (const l of g.laps) {
          const o = el("option", "", lapLabel(g, l));
          o.value = `${g.key}/${l.lap}`;
          og.append(o);
        }
        return og;
      }),
    );
    const p = view.picks[side];
    sel.value = p ? `${p.key}/${p.lap}` : "";
  }
}

function defaultPicks(s) {
  const best = bestOf(s.laps);
  const withTrace = s.laps.filter((l) => l.status !== "out");
  const last = withTrace.length ? withTrace[withTrace.length - 1] : s.laps[s.laps.length - 1];
  const a = best || last;
  // B: the newest other lap driven in full, else any other.
  const others = withTrace.filter((l) => a && l.lap !== a.lap);
  const b = others.length ? others[others.length - 1] : s.laps.find((l) => a && l.lap !== a.lap) || null;
  view.picks.a = a ? { key: s.key, lap: a.lap } : null;
  view.picks.b = b ? { key: s.key, lap: b.lap } : null;
}

export async function openSession(key) {
  showSession(await getSession(key), false);
  await drawCompare();
  view.renderedAt = performance.now();
  loadSameTrack(view.session);
}

// The session's panel from a reply (or from what the stream told of it).
function showSession(s, keepPicks) {
  view.session = s;
  sameTrack.set(s.key, s);
  $("session").hidden = false;
  $("session-title").textContent = `${s.track.toUpperCase()} · ${s.sessionType.toUpperCase()}`;
  $("report").href = `${sessionURL(s.key)}/report.html`;
  $("report").setAttribute("download", `${s.key}.html`);
  fillLapTable($("session-laps").tBodies[0], s.laps, true);
  if (!keepPicks || !view.picks.a) defaultPicks(s);
  renderSessions();
}

// The other sessions on this track, for the pickers (a few of the newest).
async function loadSameTrack(s) {
  for (const key of [...sameTrack.keys()]) if (key !== s.key) sameTrack.delete(key);
  const others = view.sessions.filter((o) => o.track === s.track && o.key !== s.key).slice(0, 8);
  for (const o of others) {
    try {
      const got = await getSession(o.key);
      if (view.session !== s) return;
      sameTrack.set(got.key, got);
    } catch {
      // gone meanwhile
    }
  }
  if (view.session === s) fillPickers();
}

// A lap's trace, read once (and once only while it is being read) however
// many parts of the page want it; the newest 16 are kept.
function traceOf(p) {
  const id = `${p.key}/${p.lap}`;
  if (!view.traces.has(id)) {
    const read = getJSON(lapURL(p.key, p.lap)).then((lap) => lap.trace);
    read.catch(() => view.traces.get(id) === read && view.traces.delete(id));
    view.traces.set(id, read);
    if (view.traces.size > 16) view.traces.delete(view.traces.keys().next().value);
  }
  return view.traces.get(id);
}

function csvLink(id, p) {
  const a = $(id);
  a.hidden = !p;
  if (!p) return;
  a.href = `${lapURL(p.key, p.lap)}.csv`;
  a.setAttribute("download", `${p.key}_lap_${p.lap}.csv`);
}

// Lap B against lap A: the gap at each of A's points where B has one.
export function deltaSeries(a, b) {
  const xs = [];
  const ds = [];
  for (let i = 0; i < a.distance.length; i++) {
    const tb = timeAt(b, a.distance[i]);
    if (tb === null) continue;
    xs.push(a.distance[i]);
    ds.push((tb - a.lapTimeMs[i]) / 1000);
  }
  return { distance: xs, delta: ds };
}

// What the charts show: the traces of picks a and b ("key/lap") and B's delta.
export const compared = { a: null, b: null, delta: null, picks: null };
let drawing = 0; // the newest drawCompare; an older one that ends later draws nothing

async function drawCompare() {
  fillPickers();
  const { a, b } = view.picks;
  const turn = ++drawing;
  $("compare").hidden = !a;
  csvLink("csv-a", a);
  csvLink("csv-b", b);
  if (!a) return;
  let ta;
  let tb = null;
  try {
    [ta, tb] = await Promise.all([traceOf(a), b ? traceOf(b) : null]);
  } catch {
    return; // a lap pruned meanwhile: the pickers show what is left
  }
  if (turn !== drawing) return;
  compared.a = ta;
  compared.b = tb;
  compared.delta = tb ? deltaSeries(ta, tb) : null;
  compared.picks = { a: `${a.key}/${a.lap}`, b: b ? `${b.key}/${b.lap}` : null };
  const gap = $("gap");
  const n = compared.delta ? compared.delta.delta.length : 0;
  gap.textContent = n ? `B ${fmtDelta(compared.delta.delta[n - 1] * 1000)} s at the line` : "";
  $("compare-caption").textContent = b ? `Lap ${a.lap} and lap ${b.lap}` : `Lap ${a.lap}`;
  drawCharts();
}

// Drawing

const COLOURS = { a: "#3ed598", b: "#5aa9ff", grid: "#1d2630", zero: "#4d6378", text: "#8e9baa" };

function prepare(canvas) {
  const width = canvas.clientWidth;
  const height = canvas.clientHeight;
  const ratio = window.devicePixelRatio || 1;
  const w = Math.round(width * ratio);
  const h = Math.round(height * ratio);
  if (canvas.width !== w || canvas.height !== h) {
    canvas.width = w;
    canvas.height = h;
  }
  const ctx = canvas.getContext("2d");
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.clearRect(0, 0, width, height);
  return { ctx, width, height };
}

function line(ctx, xs, ys, px, py, colour, step) {
  ctx.strokeStyle = colour;
  ctx.lineWidth = 1.75;
  ctx.lineJoin = "round";
  ctx.beginPath();
  let prevY = 0;
  for (let i = 0; i < xs.length; i++) {
    const x = px(xs[i]);
    const y = py(ys[i]);
    if (i === 0) ctx.moveTo(x, y);
    else if (step) {
      ctx.lineTo(x, prevY);
      ctx.lineTo(x, y);
    } else ctx.lineTo(x, y);
    prevY = y;
  }
  ctx.stroke();
}

function lastOf(xs) {
  return xs.length ? xs[xs.length - 1] : 0;
}

function channelChart(id, key, lo, hi, step) {
  const { ctx, width, height } = prepare($(id));
  const a = compared.a;
  const b = compared.b;
  const end = Math.max(lastOf(a.distance), b ? lastOf(b.distance) : 0) || 1;
  const px = (d) => (d / end) * width;
  const py = (v) => height - 4 - ((Math.min(Math.max(v, lo), hi) - lo) / (hi - lo)) * (height - 8);
  ctx.strokeStyle = COLOURS.grid;
  ctx.beginPath();
  for (const q of [0.25, 0.5, 0.75]) {
    const y = Math.round(height * q) + 0.5;
    ctx.moveTo(0, y);
    ctx.lineTo(width, y);
  }
  ctx.stroke();
  if (b) line(ctx, b.distance, b[key], px, py, COLOURS.b, step);
  line(ctx, a.distance, a[key], px, py, COLOURS.a, step);
}

function deltaChart() {
  const { ctx, width, height } = prepare($("chart-delta"));
  const d = compared.delta;
  if (!d || d.delta.length < 2) return;
  let span = 0.1;
  for (const v of d.delta) span = Math.max(span, Math.abs(v));
  const end = lastOf(d.distance) || 1;
  const px = (x) => (x / end) * width;
  const py = (v) => height / 2 - (v / span) * (height / 2 - 6);
  ctx.strokeStyle = COLOURS.zero;
  ctx.beginPath();
  ctx.moveTo(0, Math.round(height / 2) + 0.5);
  ctx.lineTo(width, Math.round(height / 2) + 0.5);
  ctx.stroke();
  line(ctx, d.distance, d.delta, px, py, COLOURS.b, false);
  ctx.fillStyle = COLOURS.text;
  ctx.font = "11px system-ui, sans-serif";
  ctx.fillText(`+${span.toFixed(2)}`, 4, 12);
  ctx.fillText(`-${span.toFixed(2)}`, 4, height - 4);
}

function trackChart() {
  const { ctx, width, height } = prepare($("chart-track"));
  const laps = [compared.a, compared.b].filter(Boolean);
  let minX = Infinity;
  let maxX = -Infinity;
  let minZ = Infinity;
  let maxZ = -Infinity;
  for (const t of laps) {
    for (let i = 0; i < t.worldX.length; i++) {
      minX = Math.min(minX, t.worldX[i]);
      maxX = Math.max(maxX, t.worldX[i]);
      minZ = Math.min(minZ, t.worldZ[i]);
      maxZ = Math.max(maxZ, t.worldZ[i]);
    }
  }
  if (!(maxX > minX) && !(maxZ > minZ)) return;
  const scale = Math.min((width - 20) / (maxX - minX || 1), (height - 20) / (maxZ - minZ || 1));
  const ox = (width - (maxX - minX) * scale) / 2;
  const oz = (height - (maxZ - minZ) * scale) / 2;
  const px = (x) => (x - minX) * scale + ox;
  const pz = (z) => height - ((z - minZ) * scale + oz);
  ctx.lineCap = "round";
  laps.forEach((t, i) => {
    ctx.lineWidth = i === 0 ? 5 : 2;
    ctx.strokeStyle = i === 0 ? COLOURS.a : COLOURS.b;
    ctx.beginPath();
    for (let k = 0; k < t.worldX.length; k++) {
      if (k === 0) ctx.moveTo(px(t.worldX[k]), pz(t.worldZ[k]));
      else ctx.lineTo(px(t.worldX[k]), pz(t.worldZ[k]));
    }
    ctx.stroke();
  });
}

export function drawCharts() {
  if (!compared.a) return;
  deltaChart();
  channelChart("chart-speed", "speed", 0, 360, false);
  channelChart("chart-throttle", "throttle", 0, 1, false);
  channelChart("chart-brake", "brake", 0, 1, false);
  channelChart("chart-gear", "gear", 0, 8, true);
  trackChart();
}

// Wiring

function pick(side, key, lap) {
  view.picks[side] = { key, lap };
  drawCompare();
}

function parseEvent(ev) {
  try {
    const v = JSON.parse(ev.data);
    return v && typeof v === "object" ? v : null;
  } catch {
    return null; // an unreadable event changes nothing
  }
}

export async function boot() {
  $("sessions").addEventListener("click", (e) => {
    const row = e.target.closest("button.session-row");
    if (row) openSession(row.dataset.key).catch(() => {});
  });
  $("session-laps").addEventListener("click", (e) => {
    const b = e.target.closest("button[data-side]");
    if (b && view.session) pick(b.dataset.side, view.session.key, Number(b.closest("tr").dataset.lap));
  });
  for (const side of ["a", "b"]) {
    $(`pick-${side}`).addEventListener("change", (e) => {
      const [key, lap] = e.target.value.split("/");
      if (key && lap) pick(side, key, Number(lap));
    });
  }
  $("more-sessions").addEventListener("click", () => moreSessions().catch(() => {}));
  let resize = 0;
  window.addEventListener("resize", () => {
    cancelAnimationFrame(resize);
    resize = requestAnimationFrame(drawCharts);
  });

  // The streams first: a lap that ends while the page reads what is kept is
  // told by them, not lost between the two. After a reconnection the live
  // session is read again for laps that ended meanwhile.
  const states = new EventSource("/events");
  states.addEventListener("state", (ev) => {
    const s = parseEvent(ev);
    if (s) renderState(s);
  });
  const laps = new EventSource("/events/laps");
  laps.addEventListener("lap", (ev) => takeLap(parseEvent(ev)));
  let reconnected = false;
  laps.addEventListener("open", () => {
    if (reconnected && live.key) refreshSessions().then(() => openLiveSession(live.key));
    reconnected = true;
  });

  // The live panel waits for the first state of the stream (a tenth of a
  // second): the state document would bring the whole minute of samples
  // behind it, over a phone's Wi-Fi, for one of them.
  await refreshSessions();
  // A state may have come before the list did, when the session could not
  // yet be looked up in it.
  await Promise.all([live.key ? openLiveSession(live.key) : null, view.opening]);
  document.body.dataset.ready = "true";
}

boot();
