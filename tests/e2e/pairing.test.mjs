// Phone pairing from the page. The pairing routes are answered by the test's
// stand-in in front of the real program (which cannot open a pairing session
// on this machine); everything else is the program's. The page runs on the
// browser's controllable clock, so the test decides when the poll fires.

import assert from "node:assert/strict";
import { after, afterEach, before, beforeEach, test } from "node:test";
import { App } from "./support/app.mjs";
import { Browser, hidden, statusIs, text, until } from "./support/page.mjs";
import { FOCUS_CAM } from "./support/cameras.mjs";
import { StandIn } from "./support/stand_in.mjs";
import { serveCamera } from "./support/camera_server.mjs";

let browser;
let app;
let camera;
before(async () => {
  browser = await Browser.launch();
  app = await App.start({ cameras: { devices: [FOCUS_CAM] }, settings: { device: "2" } });
  const frame = await fetch(`${app.origin}/api/frame.jpg?device=2`);
  assert.equal(frame.status, 200);
  camera = await serveCamera(Buffer.from(await frame.arrayBuffer()));
});
after(async () => {
  await browser?.close();
  await app?.stop();
  await camera?.close();
});

let standIn;
let page;
beforeEach(async () => {
  standIn = await StandIn.start(app.port);
  page = await browser.open({ port: standIn.port, clock: true });
  await statusIs(page, "ready");
  await page.clock.pauseAt(new Date("2026-03-01T13:00:00Z"));
  await page.locator("#phones summary").click();
});
afterEach(async () => {
  await page.context().close();
  await standIn.close();
  for (const { name } of (await app.get("/api/sources")).body.sources) await app.post("/api/sources/remove", { name });
});

const fetches = (what) => page.evaluate((what) => window.__fetches.filter((f) => f === what).length, what);
const polls = () => fetches("GET /api/connect/status");

const WAITING = "waiting for your phone to scan…";
const waited = () => page.evaluate((w) => window.__statuses.filter((s) => s === w).length, WAITING);

// Connects, and waits until this connection is shown (the status may already
// read the same from an earlier one).
async function connect() {
  const before = await waited();
  await page.locator("#qrConnect").click();
  await until(page, ([w, n]) => window.__statuses.filter((s) => s === w).length > n, [WAITING, before]);
}

test("connecting shows the code and the link, and polls every 1.5 s", async () => {
  await connect();
  assert.equal(await hidden(page, "#qrBox"), false);
  assert.equal(await text(page, "#qrUrl"), standIn.pairing.url);
  assert.equal(await hidden(page, "#banner"), true);
  assert.deepEqual(
    await page.evaluate(() => window.__fetches.filter((f) => f.includes("/connect/"))),
    ["POST /api/connect/start", "GET /api/connect/qr.svg"],
  );

  // The code is drawn black on white at 180 px, whatever its own colours.
  const look = await page.locator("#qrImg svg").evaluate((svg) => ({
    rect: getComputedStyle(svg.querySelector("rect")).fill,
    path: getComputedStyle(svg.querySelector("path")).fill,
    size: [svg.getBoundingClientRect().width, svg.getBoundingClientRect().height],
    behind: getComputedStyle(svg.parentElement).backgroundColor,
  }));
  assert.deepEqual(look, {
    rect: "rgb(255, 255, 255)",
    path: "rgb(0, 0, 0)",
    size: [180, 180],
    behind: "rgb(255, 255, 255)",
  });

  assert.equal(await polls(), 0);
  for (let tick = 1; tick <= 3; ++tick) {
    await page.clock.runFor(1500);
    assert.equal(await polls(), tick);
  }
  await page.clock.runFor(1499);
  assert.equal(await polls(), 3);
  // Nothing happened yet: still waiting.
  assert.equal(await hidden(page, "#qrBox"), false);

  // Connecting again shows the same session's code and restarts the poll.
  await page.locator("#qrConnect").click();
  await until(page, ([w]) => window.__statuses.filter((s) => s === w).length === 2, [WAITING]);
  await page.clock.runFor(1499);
  assert.equal(await polls(), 3);
  await page.clock.runFor(1);
  assert.equal(await polls(), 4);
  assert.equal(standIn.sessions, 1);
});

test("a phone that streams becomes the live device and the session stays open", async () => {
  await connect();
  standIn.phoneStreams("pixel");
  await page.clock.runFor(1500);
  await statusIs(page, "phone camera connected — live");
  assert.equal(await hidden(page, "#qrBox"), true);
  assert.equal(await page.locator("#device").inputValue(), "live:pixel");
  assert.equal(await text(page, "#live"), "◼ Stop");
  assert.match(await page.locator("#frame").getAttribute("src"), /&device=live%3Apixel$/);
  // The poll has stopped, the session is left open, and the control rows are
  // still those of the camera chosen before.
  await page.clock.runFor(6000);
  assert.equal(await polls(), 1);
  assert.equal(await fetches("POST /api/connect/stop"), 0);
  assert.equal(standIn.pairing.active, true);
  assert.deepEqual(await page.locator("#controls .knob span").allTextContents(), ["Focus", "FocusAuto"]);
});

test("a phone that registers a camera ends pairing and becomes the selected source", async () => {
  await connect();
  await standIn.phoneRegisters("phone", camera.url);
  await page.clock.runFor(1500);
  await statusIs(page, "connected phone");
  assert.equal(await hidden(page, "#qrBox"), true);
  assert.equal(await fetches("POST /api/connect/stop"), 1);
  assert.equal(standIn.pairing.active, false);
  assert.deepEqual(await page.locator("#srcList li span").allTextContents(), [`net:phone — ${camera.url}`]);
  assert.equal(await page.locator("#device").inputValue(), "net:phone");
  // A network camera is shown live, through the program, from the camera.
  assert.equal(await text(page, "#live"), "◼ Stop");
  await until(page, () => {
    const img = document.getElementById("frame");
    return img.src.endsWith("&device=net%3Aphone") && img.complete && img.naturalWidth === 640;
  });
  await page.clock.runFor(6000);
  assert.equal(await polls(), 1);
});

test("a session that ended on its own is stopped, and Cancel stops the poll", async () => {
  await connect();
  standIn.sessionEnds();
  await page.clock.runFor(1500);
  await until(page, () => document.getElementById("qrBox").hidden);
  assert.equal(await fetches("POST /api/connect/stop"), 1);
  await page.clock.runFor(6000);
  assert.equal(await polls(), 1);

  await connect();
  assert.equal(await hidden(page, "#qrBox"), false);
  await page.locator("#qrCancel").click();
  assert.equal(await hidden(page, "#qrBox"), true);
  assert.equal(await fetches("POST /api/connect/stop"), 2);
  await page.clock.runFor(6000);
  assert.equal(await polls(), 1);
  assert.equal(standIn.pairing.active, false);
});

test("a session that cannot open shows why", async () => {
  standIn.startError = "could not find this machine's address on the local network — is Wi-Fi connected?";
  await page.locator("#qrConnect").click();
  await until(page, () => document.getElementById("banner").textContent !== "");
  assert.equal(await text(page, "#banner"), `Error: ${standIn.startError}`);
  assert.equal(await hidden(page, "#qrBox"), true);
  assert.equal(await text(page, "#status"), "ready");
  await page.clock.runFor(6000);
  assert.equal(await polls(), 0);
});
