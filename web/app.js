// Dashboard script: boots from the state document, then redraws on every
// "state" event of the live stream. Exported so that other modules (and the
// browser tests) can drive the same rendering the stream does.

const CHART_LIMIT = 600;
const MAP_LIMIT = 2500;

// The most recent live states, oldest first, for the input chart.
export const history = [];
// Recent car positions as [worldX, worldZ], oldest first, for the track map.
export const mapPoints = [];

const $ = (id) => document.getElementById(id);

function finite(v) {
  return typeof v === "number" && Number.isFinite(v) ? v : 0;
}

function pushBounded(list, item, limit) {
  list.push(item);
  if (list.length > limit) list.splice(0, list.length - limit);
}

// Math.round rounds halves towards +infinity, which is the rounding the page shows.
function percent(v) {
  return Math.round(finite(v) * 100);
}

function setBar(id, widthPercent) {
  $(id).style.width = `${Math.min(Math.max(widthPercent, 0), 100)}%`;
}

// Milliseconds as m:ss.mmm; 0 or missing is shown as "-".
export function fmtTime(ms) {
  if (typeof ms !== "number" || !Number.isFinite(ms) || ms === 0) return "-";
  const sign = ms < 0 ? "-" : "";
  const total = Math.trunc(Math.abs(ms));
  const minutes = Math.floor(total / 60000);
  const seconds = Math.floor(total / 1000) % 60;
  const millis = total % 1000;
  return `${sign}${minutes}:${String(seconds).padStart(2, "0")}.${String(millis).padStart(3, "0")}`;
}

function cloudText(status) {
  const cloud = status && status.cloud;
  if (!cloud || cloud.configured !== true) return "Cloud not configured";
  return cloud.lastError ? "Cloud delayed" : "Cloud connected";
}

function gearText(gear) {
  const g = finite(gear);
  if (g > 0) return String(g);
  return g < 0 ? "R" : "N";
}

// Applies one live state (or sample) to the page; `status` is the boot-time
// state document, which supplies the cloud chip and the queue line.
export function render(s, status) {
  const connected = s.connected === true;
  const connection = $("connection");
  connection.textContent = connected ? "UDP LIVE" : "Waiting for UDP";
  connection.classList.toggle("live", connected);
  $("cloud").textContent = cloudText(status);

  $("track").textContent = s.trackName || "-";
  $("session").textContent = s.sessionType || "-";
  $("lap").textContent = finite(s.lap) === 0 ? "-" : String(s.lap);
  $("position").textContent = finite(s.position) === 0 ? "-" : `P${s.position}`;
  $("lap-time").textContent = fmtTime(s.lapTimeMs);
  $("speed").textContent = String(finite(s.speed));
  $("gear").textContent = gearText(s.gear);

  const throttle = percent(s.throttle);
  $("throttle-value").textContent = `${throttle}%`;
  setBar("throttle", throttle);
  const brake = percent(s.brake);
  $("brake-value").textContent = `${brake}%`;
  setBar("brake", brake);
  const rpm = finite(s.rpm);
  $("rpm-value").textContent = String(rpm);
  setBar("rpm", rpm / 130);

  $("fuel").textContent = `${finite(s.fuelInTank).toFixed(1)} kg`;
  $("fuel-laps").textContent = finite(s.fuelLaps).toFixed(2);
  $("tyre-age").textContent = `${finite(s.tyreAge)} laps`;
  const wear = Array.isArray(s.tyreWear) && s.tyreWear.length ? Math.max(...s.tyreWear.map(finite)) : 0;
  $("wear").textContent = `${wear.toFixed(1)}%`;
  $("ers").textContent = `${Math.round(finite(s.ersDeployed) / 1000)} kJ`;
  const spool = status && status.spool;
  $("queue").textContent = spool ? `${spool.batches} batches · ${spool.raw} raw` : "-";

  pushBounded(history, s, CHART_LIMIT);
  const x = s.worldX;
  const z = s.worldZ;
  if (Number.isFinite(x) && Number.isFinite(z) && (x !== 0 || z !== 0)) {
    pushBounded(mapPoints, [x, z], MAP_LIMIT);
  }

  drawChart();
  drawMap();
}

// Sizes the backing store to the displayed size at the device pixel ratio and
// returns a context that draws in CSS pixels. The backing store is only
// reallocated when the displayed size or the ratio changed.
function prepare(canvas) {
  const width = canvas.clientWidth;
  const height = canvas.clientHeight;
  const ratio = window.devicePixelRatio || 1;
  const backingWidth = Math.round(width * ratio);
  const backingHeight = Math.round(height * ratio);
  if (canvas.width !== backingWidth || canvas.height !== backingHeight) {
    canvas.width = backingWidth;
    canvas.height = backingHeight;
  }
  const ctx = canvas.getContext("2d");
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.clearRect(0, 0, width, height);
  return { ctx, width, height };
}

const SERIES = [
  { key: "speed", scale: 360, factor: 1, color: "#edf2f7" },
  { key: "throttle", scale: 100, factor: 100, color: "#3ed598" },
  { key: "brake", scale: 100, factor: 100, color: "#ff5367" },
];

export function drawChart() {
  const { ctx, width, height } = prepare($("chart"));

  ctx.strokeStyle = "#1d2630";
  ctx.lineWidth = 1;
  ctx.beginPath();
  for (const q of [0.25, 0.5, 0.75]) {
    // Half-pixel offset keeps a 1 px line on one device row at a ratio of 1.
    const y = Math.round(height * q) + 0.5;
    ctx.moveTo(0, y);
    ctx.lineTo(width, y);
  }
  ctx.stroke();

  const n = history.length;
  if (n < 2) return;
  ctx.lineWidth = 2;
  ctx.lineJoin = "round";
  for (const { key, scale, factor, color } of SERIES) {
    ctx.strokeStyle = color;
    ctx.beginPath();
    for (let i = 0; i < n; i++) {
      const f = Math.min(Math.max((finite(history[i][key]) * factor) / scale, 0), 1);
      const x = (i / (n - 1)) * width;
      const y = height - f * height;
      if (i === 0) ctx.moveTo(x, y);
      else ctx.lineTo(x, y);
    }
    ctx.stroke();
  }
}

export function drawMap() {
  const { ctx, width, height } = prepare($("map"));
  const n = mapPoints.length;
  if (n < 2) return;

  let minX = Infinity;
  let maxX = -Infinity;
  let minZ = Infinity;
  let maxZ = -Infinity;
  for (const [x, z] of mapPoints) {
    minX = Math.min(minX, x);
    maxX = Math.max(maxX, x);
    minZ = Math.min(minZ, z);
    maxZ = Math.max(maxZ, z);
  }
  const spanX = maxX - minX;
  const spanZ = maxZ - minZ;
  // A zero span (a straight line) only guards the division; centring uses the real span.
  const scale = Math.min((width - 30) / (spanX || 1), (height - 30) / (spanZ || 1));
  const offsetX = (width - spanX * scale) / 2;
  const offsetZ = (height - spanZ * scale) / 2;
  const px = (x) => (x - minX) * scale + offsetX;
  const pz = (z) => height - ((z - minZ) * scale + offsetZ);

  ctx.strokeStyle = "#4d6378";
  ctx.lineWidth = 4;
  ctx.lineJoin = "round";
  ctx.lineCap = "round";
  ctx.beginPath();
  mapPoints.forEach(([x, z], i) => {
    if (i === 0) ctx.moveTo(px(x), pz(z));
    else ctx.lineTo(px(x), pz(z));
  });
  ctx.stroke();

  const [lastX, lastZ] = mapPoints[n - 1];
  ctx.fillStyle = "#3ed598";
  ctx.beginPath();
  ctx.arc(px(lastX), pz(lastZ), 5, 0, Math.PI * 2);
  ctx.fill();

  $("points").textContent = `${n} points`;
}

async function getJSON(url) {
  const res = await fetch(url, { headers: { accept: "application/json" } });
  return res.json();
}

// Loads the state document (the status information for every later render)
// and the configuration, then follows the live stream. A failure stops here
// and shows the browser's message in the connection chip.
export async function boot() {
  try {
    const doc = await getJSON("/api/state");
    for (const sample of doc.history || []) pushBounded(history, sample, CHART_LIMIT);
    render(doc.state, doc);

    const cfg = await getJSON("/api/config");
    $("cloud-url").value = cfg.cloudUrl || "";
    $("device-name").value = cfg.deviceName || "";

    const events = new EventSource("/events");
    events.addEventListener("state", (ev) => {
      let s;
      try {
        s = JSON.parse(ev.data);
      } catch {
        return; // an unreadable event changes nothing; the next one is drawn
      }
      if (s && typeof s === "object") render(s, doc);
    });
  } catch (err) {
    const connection = $("connection");
    connection.textContent = err && err.message ? err.message : String(err);
    connection.classList.remove("live");
  }
}

async function saveConfig(ev) {
  ev.preventDefault();
  const body = {
    cloudUrl: $("cloud-url").value,
    apiKey: $("api-key").value,
    deviceName: $("device-name").value,
  };
  let res;
  let reply;
  try {
    res = await fetch("/api/config", {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify(body),
    });
    reply = await res.json();
  } catch {
    return; // no answer to show: the line keeps its last text
  }
  $("setup-result").textContent = res.ok
    ? "Saved. Restart Rozi to apply listener changes."
    : String((reply && reply.error) || "");
}

$("setup").addEventListener("submit", saveConfig);
boot();
