// rozi-cap's lap report in the browser: a page made from what the real
// service recorded of rozi-sim's play opens with no console error, asks for
// nothing beyond itself, and draws its table, track and traces.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { after, before, describe, it } from "node:test";
import { artifactsDir, capBin, launchBrowser, newPage, simBin, startService } from "./lib.mjs";

const TIMEOUT = { timeout: 180000 };

describe("lap report", () => {
  let browser;
  let work;
  let report;

  before(async () => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), "rozi-report-"));
    const service = await startService();
    try {
      // Three laps of a short track, eight times faster than real time.
      const sim = spawnSync(
        simBin,
        ["-addr", `127.0.0.1:${service.udpPort}`, "-duration", "170", "-speed", "8", "-rate", "20", "-track", "24", "-uid", "6060"],
        { encoding: "utf8", timeout: 120000 },
      );
      assert.equal(sim.status, 0, `rozi-sim: ${sim.stderr}`);
    } finally {
      await service.stop({ keepFiles: true });
    }
    const raw = path.join(service.home, "spool", "raw");
    const files = fs.readdirSync(raw).filter((f) => f.endsWith(".f1cap")).map((f) => path.join(raw, f));
    report = path.join(work, "report.html");
    const cap = spawnSync(capBin, ["report", ...files, "-o", report], { encoding: "utf8", timeout: 60000 });
    fs.rmSync(service.home, { recursive: true, force: true });
    assert.equal(cap.status, 0, `rozi-cap report: ${cap.stderr}`);
    browser = await launchBrowser();
  }, TIMEOUT);

  after(async () => {
    await browser?.close();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  it("opens on its own, without errors, and draws every part", TIMEOUT, async () => {
    const page = await newPage(browser.context);
    const url = pathToFileURL(report).href;
    const requests = [];
    page.on("request", (r) => requests.push(r.url()));
    await page.goto(url, { waitUntil: "load" });

    assert.deepEqual(page.problems, []);
    assert.deepEqual(
      requests.filter((u) => u !== url),
      [],
      "the page asks for nothing beyond itself",
    );
    const drawn = await page.evaluate(() => ({
      title: document.querySelector("h1").textContent,
      rows: document.querySelectorAll("tbody tr").length,
      best: document.querySelectorAll("tr.best").length,
      svgs: document.querySelectorAll("svg").length,
      scripts: document.querySelectorAll("script").length,
      // Points of the traces (the last two polylines of a chart are its laps).
      tracePoints: [...document.querySelectorAll("section.wide svg polyline")].map(
        (p) => p.getAttribute("points").trim().split(" ").length,
      ),
      outlineWidth: document.querySelector("svg[aria-label='track outline']").getBoundingClientRect().width,
    }));
    assert.equal(drawn.title, "Suzuka Short");
    assert.ok(drawn.rows >= 3, `lap rows: ${drawn.rows}`);
    assert.equal(drawn.best, 1, "one best lap");
    assert.equal(drawn.scripts, 0);
    assert.equal(drawn.svgs, 4, "the track and three charts");
    assert.ok(drawn.tracePoints.length >= 3 && drawn.tracePoints.every((n) => n > 100), `traces: ${drawn.tracePoints}`);
    assert.ok(drawn.outlineWidth > 200, `outline width ${drawn.outlineWidth}`);

    fs.mkdirSync(artifactsDir, { recursive: true });
    await page.screenshot({ path: path.join(artifactsDir, "lap-report.png"), fullPage: true });
    await page.close();
  });
});
