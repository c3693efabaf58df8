// Shared by the laps page's benchmarks (laps_page_render.mjs,
// laps_streams.mjs): the built `rozi run` with a private HOME,
// XDG_CONFIG_HOME, edge.json and spool on free loopback ports, its lap
// history optionally written first; rozi-sim; the figures' small helpers.
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { freeTcpPort, freeUdpPort, roziBin, simBin, waitFor } from "../tests/browser/lib.mjs";

export { roziBin, simBin, waitFor };
export const fillBin = path.join(path.dirname(roziBin), "bench", "rozi_history_fill");

// -h: the program's opening comment, which says how to run it.
export function usage(moduleUrl) {
  const text = fs.readFileSync(new URL(moduleUrl), "utf8");
  const head = text.slice(0, text.search(/^import /m));
  process.stdout.write(head.replace(/^\/\/ ?/gm, ""));
}

export const loadAverage = () => fs.readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function stats(xs) {
  const v = [...xs].sort((a, b) => a - b);
  if (!v.length) return { min: NaN, median: NaN, max: NaN };
  const mid = v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
  return { min: v[0], median: mid, max: v[v.length - 1] };
}

export function percentile(xs, p) {
  if (!xs.length) return NaN;
  const v = [...xs].sort((a, b) => a - b);
  return v[Math.min(v.length - 1, Math.max(0, Math.ceil((p / 100) * v.length) - 1))];
}

// utime + stime of a process, in seconds (/proc/PID/stat fields 14 and 15,
// counted after the command name, which may hold spaces).
export function cpuSeconds(pid) {
  const text = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
  const f = text.slice(text.lastIndexOf(")") + 2).split(" ");
  return (Number(f[11]) + Number(f[12])) / 100; // fields 3.. from index 0; USER_HZ is 100 on Linux
}

export function stopChild(child, timeoutMs = 10000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const t = setTimeout(() => child.kill("SIGKILL"), timeoutMs);
    child.once("exit", () => {
      clearTimeout(t);
      resolve();
    });
    child.kill("SIGTERM");
  });
}

function need(file) {
  if (!fs.existsSync(file)) throw new Error(`${file} is missing: build the release preset (ROZI_BUILD_DIR)`);
}

// fill: {sessions, laps} to write a history with rozi_history_fill first
// (the service opens it at start-up, so it is written before); config: more
// edge.json fields. The cloud is unreachable (refused at once).
export async function startService({ fill = null, config = {} } = {}) {
  need(roziBin);
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "rozi-lapsbench-"));
  const configHome = path.join(home, "config");
  const spool = path.join(home, "spool");
  fs.mkdirSync(spool, { recursive: true });
  fs.mkdirSync(path.join(configHome, "Veltrak"), { recursive: true, mode: 0o700 });
  let filled = "";
  if (fill) {
    need(fillBin);
    const args = [path.join(spool, "history.db"), String(fill.sessions), String(fill.laps)];
    filled = execFileSync(fillBin, args, { encoding: "utf8" }).trim();
  }
  const httpPort = await freeTcpPort();
  const udpPort = await freeUdpPort();
  fs.writeFileSync(
    path.join(configHome, "Veltrak", "edge.json"),
    JSON.stringify({
      udpAddress: `127.0.0.1:${udpPort}`,
      httpAddress: `127.0.0.1:${httpPort}`,
      deviceName: "laps-bench",
      spoolDir: spool,
      cloudUrl: "http://127.0.0.1:9",
      ...config,
    }),
    { mode: 0o600 },
  );
  const child = spawn(roziBin, ["run"], {
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: configHome },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (c) => (stderr += c));
  const base = `http://127.0.0.1:${httpPort}`;
  const service = {
    base,
    httpPort,
    udpPort,
    pid: child.pid,
    filled,
    stderr: () => stderr,
    async stop() {
      await stopChild(child);
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
  try {
    await waitFor("GET /api/health to answer", async () => {
      if (child.exitCode !== null) throw new Error(`rozi run exited with ${child.exitCode}: ${stderr}`);
      return (await fetch(`${base}/api/health`)).status === 200;
    });
  } catch (err) {
    await service.stop();
    throw err;
  }
  return service;
}

export function startSim(udpPort, args) {
  need(simBin);
  return spawn(simBin, ["-addr", `127.0.0.1:${udpPort}`, ...args], { stdio: "ignore" });
}
