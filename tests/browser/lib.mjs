// Shared harness of the browser tests: the real service (`rozi run`) with a
// private HOME and configuration on free loopback ports, the telemetry
// simulator, and Debian's Chromium driven by playwright-core.
import { spawn } from "node:child_process";
import dgram from "node:dgram";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const buildDir = path.resolve(repoRoot, process.env.ROZI_BUILD_DIR || "build/release");
export const roziBin = path.join(buildDir, "rozi");
export const simBin = path.join(buildDir, "rozi-sim");
export const capBin = path.join(buildDir, "rozi-cap");
export const webDir = path.join(repoRoot, "web");
export const artifactsDir = path.join(repoRoot, "tests/browser/artifacts");

export const CSP = "default-src 'self'; style-src 'self'; script-src 'self'; connect-src 'self'";
export const SAVED_TEXT = "Saved. Restart Rozi to apply listener changes.";

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `probe` until it returns a truthy value; the machine is shared, so the
// bound is generous and the failure names what was awaited.
export async function waitFor(what, probe, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (err) {
      last = err;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}${last ? `: ${last.message}` : ""}`);
    }
    await sleep(50);
  }
}

export function freeTcpPort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function freeUdpPort() {
  return new Promise((resolve, reject) => {
    const socket = dgram.createSocket("udp4");
    socket.once("error", reject);
    socket.bind(0, "127.0.0.1", () => {
      const { port } = socket.address();
      socket.close(() => resolve(port));
    });
  });
}

function requireBinary(file) {
  if (!fs.existsSync(file)) {
    throw new Error(`${file} is missing: build it first (or point ROZI_BUILD_DIR at a build directory)`);
  }
}

function stopProcess(child, timeoutMs = 10000) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill("SIGKILL"), timeoutMs);
    child.once("exit", () => {
      clearTimeout(timer);
      resolve();
    });
    child.kill("SIGTERM");
  });
}

// Starts `rozi run` with its own HOME, XDG_CONFIG_HOME and edge.json, and
// waits until the state document answers.
export async function startService() {
  requireBinary(roziBin);
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "rozi-browser-"));
  const configHome = path.join(home, "config");
  const configPath = path.join(configHome, "Veltrak", "edge.json");
  const httpPort = await freeTcpPort();
  const udpPort = await freeUdpPort();
  fs.mkdirSync(path.dirname(configPath), { recursive: true, mode: 0o700 });
  fs.writeFileSync(
    configPath,
    JSON.stringify({
      udpAddress: `127.0.0.1:${udpPort}`,
      httpAddress: `127.0.0.1:${httpPort}`,
      deviceName: "browser-test-rig",
      spoolDir: path.join(home, "spool"),
    }),
    { mode: 0o600 },
  );

  const child = spawn(roziBin, ["run"], {
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: configHome },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (chunk) => (stderr += chunk));

  const base = `http://127.0.0.1:${httpPort}`;
  const service = {
    base,
    home,
    configPath,
    udpPort,
    stderr: () => stderr,
    async api(pathname, init) {
      const res = await fetch(base + pathname, init);
      return { status: res.status, body: await res.json() };
    },
    // keepFiles: leave HOME (the spool with its captures) for the test to
    // read; it removes service.home itself.
    async stop({ keepFiles = false } = {}) {
      await stopProcess(child);
      if (!keepFiles) fs.rmSync(home, { recursive: true, force: true });
    },
  };
  try {
    await waitFor("GET /api/state to answer with a state document", async () => {
      if (child.exitCode !== null) throw new Error(`rozi run exited with ${child.exitCode}: ${stderr}`);
      const res = await fetch(`${base}/api/state`);
      if (res.status !== 200) throw new Error(`status ${res.status}`);
      return (await res.json()).state;
    });
  } catch (err) {
    await service.stop();
    throw err;
  }
  return service;
}

// Plays a simulated session to the service's UDP address until stopped.
export function startSim(udpPort, extraArgs = []) {
  requireBinary(simBin);
  const child = spawn(simBin, ["-addr", `127.0.0.1:${udpPort}`, ...extraArgs], { stdio: ["ignore", "ignore", "pipe"] });
  return { stop: () => stopProcess(child) };
}

// Debian's Chromium with a fresh profile; never a browser that a tool downloads.
export async function launchBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "rozi-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// A new page that records console errors, uncaught exceptions and CSP
// violations. A document that names no icon (a page file opened on its own,
// like /styles.css) makes the browser ask for /favicon.ico, which the service
// does not have; that 404 counts only when the dashboard is the document.
export async function newPage(context, { width = 1440, height = 900 } = {}) {
  const page = await context.newPage();
  await page.setViewportSize({ width, height });
  const problems = [];
  page.on("console", (msg) => {
    if (msg.type() !== "error") return;
    const onDashboard = ["/", "/index.html"].includes(new URL(page.url()).pathname);
    if (!onDashboard && /\/favicon\.ico$/.test(msg.location().url || "")) return;
    problems.push(`console: ${msg.text()}`);
  });
  page.on("pageerror", (err) => problems.push(`page error: ${err.message}`));
  await page.exposeFunction("__reportCspViolation", (text) => problems.push(`CSP violation: ${text}`));
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      window.__reportCspViolation(`${e.violatedDirective} blocked ${e.blockedURI || "(inline)"}`);
    });
  });
  page.problems = problems;
  return page;
}

// Replaces the page's event stream with one the test feeds: every
// reconnection (announced at 100 ms) delivers the events queued since the
// last one. The page code under test is unchanged; only the network differs.
export async function feedEvents(page) {
  const queue = [];
  await page.route(/\/events$/, (route) => {
    const frames = queue.splice(0).map((data) => `event: state\ndata: ${data}\n\n`);
    route.fulfill({
      status: 200,
      headers: { "content-type": "text/event-stream", "cache-control": "no-cache" },
      body: `retry: 100\n\n${frames.join("")}`,
    });
  });
  return {
    send(...items) {
      for (const item of items) queue.push(typeof item === "string" ? item : JSON.stringify(item));
    },
  };
}

// Waits until `fn` (evaluated in the page, may be async) returns a truthy value.
export function waitInPage(page, what, fn, arg, timeoutMs = 20000) {
  return waitFor(what, () => page.evaluate(fn, arg), timeoutMs);
}

// Waits until the page has drawn `count` more states from the stream. Counted
// from the newest state at the call, so the chart's 600 bound does not matter.
export async function waitForNewStates(page, count) {
  const mark = await page.evaluate(async () => {
    const { history } = await import("/app.js");
    return history.length ? history[history.length - 1].capturedAt ?? null : null;
  });
  await waitInPage(
    page,
    `${count} more states drawn`,
    async ({ mark: m, count: n }) => {
      const { history } = await import("/app.js");
      const at = history.findLastIndex((s) => (s.capturedAt ?? null) === m);
      return history.length - 1 - at >= n;
    },
    { mark, count },
  );
}
