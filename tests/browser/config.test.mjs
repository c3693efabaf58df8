// The configuration form and the cloud chip against the running service: what
// the page sends, what the service keeps, its error texts, and the chip for
// each state of the uploader.
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import { after, before, describe, it } from "node:test";
import { freeTcpPort, launchBrowser, newPage, SAVED_TEXT, startService, startSim, waitFor, waitForNewStates, waitInPage } from "./lib.mjs";

const TIMEOUT = { timeout: 120000 };

// A stand-in for the cloud on loopback that accepts every upload.
function startAcceptingCloud() {
  return new Promise((resolve) => {
    let received = 0;
    const server = http.createServer((req, res) => {
      req.resume();
      req.on("end", () => {
        received++;
        res.writeHead(204).end();
      });
    });
    server.listen(0, "127.0.0.1", () =>
      resolve({
        url: `http://127.0.0.1:${server.address().port}`,
        received: () => received,
        close: () => new Promise((done) => server.close(done)),
      }),
    );
  });
}

describe("configuration form and cloud chip", () => {
  let service;
  let browser;
  let sim;
  let cloud;
  let closedUrl; // a loopback port where nothing listens: every upload fails

  before(async () => {
    service = await startService();
    browser = await launchBrowser();
    cloud = await startAcceptingCloud();
    closedUrl = `http://127.0.0.1:${await freeTcpPort()}`;
    sim = startSim(service.udpPort); // batch files to upload
  });

  after(async () => {
    await sim?.stop();
    await browser?.close();
    await cloud?.close();
    await service?.stop();
  });

  const stored = () => JSON.parse(fs.readFileSync(service.configPath, "utf8"));

  async function open() {
    const page = await newPage(browser.context);
    await page.goto(`${service.base}/`);
    await waitInPage(page, "boot to fill the form", () => document.getElementById("device-name").value !== "");
    await page.locator("summary").click();
    return page;
  }

  async function submit(page, fields) {
    for (const [id, value] of Object.entries(fields)) await page.locator(`#${id}`).fill(value);
    const [request, response] = await Promise.all([
      page.waitForRequest((r) => r.url().endsWith("/api/config") && r.method() === "POST"),
      page.waitForResponse((r) => r.url().endsWith("/api/config") && r.request().method() === "POST"),
      page.locator("button[type=submit]").click(),
    ]);
    return { request, response };
  }

  const resultText = (page) => page.locator("#setup-result").textContent();

  it("saves what was typed; an empty API key keeps the stored key", TIMEOUT, async () => {
    let page = await open();
    assert.equal(await page.locator("#cloud").textContent(), "Cloud not configured");

    const { request, response } = await submit(page, {
      "cloud-url": closedUrl,
      "api-key": "key-one",
      "device-name": "rig-7",
    });
    assert.equal(request.headers()["content-type"], "application/json");
    assert.deepEqual(request.postDataJSON(), { cloudUrl: closedUrl, apiKey: "key-one", deviceName: "rig-7" });
    assert.equal(response.status(), 200);
    await waitInPage(page, "the success text", (t) => document.getElementById("setup-result").textContent === t, SAVED_TEXT);
    assert.equal(stored().apiKey, "key-one");
    const cfg = (await service.api("/api/config")).body;
    assert.equal(cfg.cloudUrl, closedUrl);
    assert.equal(cfg.deviceName, "rig-7");
    assert.equal(cfg.apiKey, "");
    await page.close();

    // After a reload the form shows the stored settings, but never the key.
    page = await open();
    const values = await page.evaluate(() =>
      ["cloud-url", "api-key", "device-name"].map((id) => document.getElementById(id).value));
    assert.deepEqual(values, [closedUrl, "", "rig-7"]);
    const second = await submit(page, { "device-name": "rig-8" });
    assert.deepEqual(second.request.postDataJSON(), { cloudUrl: closedUrl, apiKey: "", deviceName: "rig-8" });
    await waitInPage(page, "the success text", (t) => document.getElementById("setup-result").textContent === t, SAVED_TEXT);
    assert.equal(stored().apiKey, "key-one", "the empty key field kept the stored key");
    assert.equal(stored().deviceName, "rig-8");
    assert.deepEqual(page.problems, []);
    await page.close();
  });

  it("shows the service's error text, and leaves the line alone when no answer can be read", TIMEOUT, async () => {
    const page = await open();
    // A directory in the way of the configuration's temporary file makes Save
    // fail, even for root.
    const blocker = `${service.configPath}.tmp`;
    fs.mkdirSync(blocker);
    try {
      const { response } = await submit(page, { "device-name": "rig-9" });
      assert.equal(response.status(), 500);
      const { error } = await response.json();
      assert.ok(error, "the service names the failure");
      await waitInPage(page, "the error text", (t) => document.getElementById("setup-result").textContent === t, error);
      const colour = await page.evaluate(() => getComputedStyle(document.getElementById("setup-result")).color);
      assert.equal(colour, "rgb(62, 213, 152)", "errors show in the same green as success");
    } finally {
      fs.rmSync(blocker, { recursive: true, force: true });
    }
    const shown = await resultText(page);

    const unreadable = [
      ["request failing", (route) => route.abort("failed")],
      ["reply not JSON", (route) => route.fulfill({ status: 200, contentType: "text/html", body: "<p>ok</p>" })],
    ];
    for (const [name, handler] of unreadable) {
      await page.route(/\/api\/config$/, handler);
      const settled = page.waitForEvent(name === "request failing" ? "requestfailed" : "requestfinished");
      await page.locator("button[type=submit]").click();
      await settled;
      // Nothing to wait for when nothing may change: give the handler a moment.
      await page.waitForTimeout(300);
      assert.equal(await resultText(page), shown, name);
      await page.unroute(/\/api\/config$/);
    }
    assert.deepEqual(page.problems.filter((p) => p.startsWith("page error")), []);
    await page.close();
  });

  it("cloud chip: delayed with an upload error pending at load, connected once uploads succeed", TIMEOUT, async () => {
    // Configured (by the first test) with a key and a cloud URL where nothing listens.
    assert.equal(stored().cloudUrl, closedUrl);
    await waitFor("an upload error", async () => (await service.api("/api/state")).body.cloud.lastError, 60000);
    const page = await open();
    assert.equal(await page.locator("#cloud").textContent(), "Cloud delayed");

    const saved = await service.api("/api/config", {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ cloudUrl: cloud.url }),
    });
    assert.equal(saved.status, 200);
    await waitFor("a clean upload cycle", async () => {
      const { body } = await service.api("/api/state");
      return body.cloud.configured && body.cloud.lastError === "" && cloud.received() > 0;
    }, 60000);

    // The chip keeps the boot-time document's word while events flow...
    await waitForNewStates(page, 10);
    assert.equal(await page.locator("#cloud").textContent(), "Cloud delayed");
    // ...and a reload shows the uploader's present state.
    await page.reload();
    await waitInPage(page, "boot to render", () => document.getElementById("cloud").textContent !== "Cloud offline");
    assert.equal(await page.locator("#cloud").textContent(), "Cloud connected");
    assert.deepEqual(page.problems, []);
    await page.close();
  });
});
