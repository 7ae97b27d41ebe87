// The camera view and the control rows against the real program: the live
// view's refresh, the still view of the screen, and a slider's release. The
// page runs on the browser's controllable clock, so that the test, not the
// machine's load, decides when a timer fires.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { App } from "./support/app.mjs";
import { Browser, framesOf, hidden, statusIs, text, until } from "./support/page.mjs";
import { DESK_CAM, FOCUS_CAM, ZOOM_ID } from "./support/cameras.mjs";
import { StandIn } from "./support/stand_in.mjs";

const BRIGHTNESS_ID = String(0x00980900);

// Desk Cam's brightness refuses every write and has a step of 0.
const cameras = {
  devices: [
    FOCUS_CAM,
    {
      ...DESK_CAM,
      controls: [DESK_CAM.controls[0], { id: "0x00980900", default: 128, step: 0, refuseWrite: "EIO" }],
    },
  ],
};

let browser;
let app;
before(async () => {
  browser = await Browser.launch();
  app = await App.start({ cameras });
});
after(async () => {
  await browser?.close();
  await app?.stop();
});

const src = (page) => page.locator("#frame").getAttribute("src");
const nonce = (url) => Number(new URL(url).searchParams.get("nonce"));

// The clock stands still from here on: no timer fires until the test runs it.
async function freeze(page) {
  await page.clock.pauseAt(new Date("2026-03-01T13:00:00Z"));
}

async function opened(device) {
  await app.post("/api/settings", { device });
  const page = await browser.open({ port: app.port, clock: true });
  await statusIs(page, "ready");
  await freeze(page);
  return page;
}

// Until the picture last asked for has arrived (or failed).
const arrived = (page) => until(page, () => document.getElementById("frame").complete);

test("the live view asks for a new frame every 500 ms once the last has arrived, each with a new nonce", async () => {
  const page = await opened("2");
  assert.equal(await text(page, "#live"), "◼ Stop");
  await arrived(page);
  await page.clock.runFor(500);
  const seen = [await src(page)];
  for (let tick = 0; tick < 4; ++tick) {
    await arrived(page);
    await page.clock.runFor(500);
    seen.push(await src(page));
  }
  for (const url of seen) {
    assert.match(url, new RegExp(`^http://127\\.0\\.0\\.1:${app.port}/api/frame\\.jpg\\?nonce=\\d+&device=2$`));
  }
  const nonces = seen.map(nonce);
  assert.deepEqual(nonces.slice(1).map((n, i) => n - nonces[i]), [500, 500, 500, 500]);
  // Less than a period fires nothing.
  await arrived(page);
  await page.clock.runFor(499);
  assert.equal(await src(page), seen.at(-1));

  // The program's picture is shown.
  await until(page, () => {
    const img = document.getElementById("frame");
    return img.complete && img.naturalWidth === 640 && img.naturalHeight === 480;
  });
  await page.context().close();
});

test("a picture slower than a tick is waited for and shown, and only then is the next asked for", async () => {
  const standIn = await StandIn.start(app.port);
  try {
    await app.post("/api/settings", { device: "2" });
    const page = await browser.open({ port: standIn.port, clock: true });
    await statusIs(page, "ready");
    await freeze(page);
    await arrived(page);
    standIn.holdFrames();
    await page.clock.runFor(500);
    const asked = await src(page);
    // Ten ticks while it is on its way ask for nothing new.
    await page.clock.runFor(5000);
    assert.equal(await src(page), asked);
    standIn.releaseFrames();
    await until(page, () => {
      const img = document.getElementById("frame");
      return img.complete && img.naturalWidth === 640 && img.naturalHeight === 480;
    });
    assert.equal(await page.locator("#frame").evaluate((img) => img.currentSrc), asked);
    await page.clock.runFor(500);
    assert.notEqual(await src(page), asked);
    await page.context().close();
  } finally {
    standIn.releaseFrames();
    await standIn.close();
  }
});

test("the screen shows one still frame until Live is pressed", async () => {
  const page = await opened("2");
  await page.locator("#device").selectOption("screen");
  await until(page, () => document.getElementById("frame").src.endsWith("&device=screen"));
  assert.equal(await text(page, "#live"), "▶ Live");
  // The control routes treat the screen as a camera, which cannot be opened:
  // the rows show that failure.
  await until(page, () => document.getElementById("controls").textContent.startsWith("Error: "));

  await arrived(page);
  await page.clock.runFor(5000);
  assert.equal((await framesOf(page, "screen")).length, 1);

  // Live asks at once, then at each tick after the last picture arrived.
  await page.locator("#live").click();
  assert.equal(await text(page, "#live"), "◼ Stop");
  for (let tick = 0; tick < 2; ++tick) {
    await arrived(page);
    await page.clock.runFor(500);
  }
  assert.equal((await framesOf(page, "screen")).length, 4);
  await page.locator("#live").click();
  assert.equal(await text(page, "#live"), "▶ Live");
  await page.clock.runFor(1000);
  assert.equal((await framesOf(page, "screen")).length, 4);
  await page.context().close();
});

// Moves a slider as a hand does: input while it moves, change on release.
async function slide(page, name, value) {
  const row = page.locator(".knob", { has: page.locator("span", { hasText: name }) });
  const posted = page.waitForResponse((r) => r.url().endsWith("/api/controls") && r.request().method() === "POST");
  await row.locator("input").evaluate((slider, value) => {
    slider.value = value;
    slider.dispatchEvent(new Event("input", { bubbles: true }));
    slider.dispatchEvent(new Event("change", { bubbles: true }));
  }, value);
  return { row, reply: await posted };
}

test("releasing a slider sets the control in the camera", async () => {
  const page = await opened("0");
  const zoom = page.locator(".knob", { has: page.locator("span", { hasText: "Zoom" }) }).locator("input");
  assert.deepEqual(
    await zoom.evaluate((s) => [s.min, s.max, s.step, s.value]),
    ["100", "500", "10", "100"],
  );
  assert.equal(await hidden(page, "#banner"), false); // the fixed-focus warning
  const { row, reply } = await slide(page, "Zoom", "300");
  assert.equal(reply.status(), 200);
  assert.equal(reply.request().postData(), JSON.stringify({ device: "0", name: "Zoom", value: 300 }));
  assert.equal(await text(row, "output"), "300");
  // A success clears the fixed-focus warning.
  await until(page, () => document.getElementById("banner").hidden);
  for (let i = 0; app.report()?.["0"]?.controls?.[ZOOM_ID] !== 300; ++i) {
    assert.ok(i < 3000, "the zoom never reached the camera");
    await sleep(20);
  }

  // With the live view stopped, a release shows one new frame.
  await page.locator("#live").click();
  const before = (await framesOf(page, "0")).length;
  await page.clock.runFor(1); // a new millisecond, so a new address
  await slide(page, "Zoom", "120");
  await until(page, (n) => window.__frames.filter((u) => u.endsWith("device=0")).length > n, before);
  await page.clock.runFor(2000);
  assert.equal((await framesOf(page, "0")).length, before + 1);
  await page.context().close();
});

test("a control whose write fails shows the camera's message, and a step of 0 moves by 1", async () => {
  const page = await opened("0");
  const brightness = page.locator(".knob", { has: page.locator("span", { hasText: "Brightness" }) });
  assert.equal(await brightness.locator("input").getAttribute("step"), "1");
  const { reply } = await slide(page, "Brightness", "200");
  assert.equal(reply.status(), 400);
  const { error } = await reply.json();
  assert.ok(error.length > 0);
  await until(page, (t) => document.getElementById("banner").textContent === t, `Error: ${error}`);
  assert.notEqual(app.report()?.["0"]?.controls?.[BRIGHTNESS_ID], 200);
  await page.context().close();
});
