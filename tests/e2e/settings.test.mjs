// The settings form against the real program: Save sends the fields as they
// were typed and the program judges them.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { App } from "./support/app.mjs";
import { Browser, statusIs, text, until } from "./support/page.mjs";
import { DESK_CAM, FOCUS_CAM } from "./support/cameras.mjs";

const START = { device: "0", width: 1920, height: 1080, focusOnStart: false, startMinimised: true };

let browser;
let app;
let page;
before(async () => {
  browser = await Browser.launch();
  app = await App.start({ cameras: { devices: [FOCUS_CAM, DESK_CAM] }, settings: START });
  page = await browser.open({ port: app.port });
  await statusIs(page, "ready");
  await page.locator("#setup summary").click();
});
after(async () => {
  await page?.context().close();
  await browser?.close();
  await app?.stop();
});

async function save(width, height) {
  // What the banner shows next is this save's own answer.
  await page.evaluate(() => document.getElementById("banner").replaceChildren());
  await page.locator("#w").fill(width);
  await page.locator("#h").fill(height);
  const posted = page.waitForResponse((r) => r.url().endsWith("/api/settings") && r.request().method() === "POST");
  await page.locator("#save").click();
  return posted;
}

test("Save posts the selected device, the sizes and both switches, and the program keeps them", async () => {
  await page.locator("#device").selectOption("2");
  await until(page, () => document.getElementById("frame").src.endsWith("device=2"));
  await page.locator("#focusOnStart").check();
  await page.locator("#startMinimised").uncheck();
  // An empty field is sent as 0; the program stores what it is given.
  const reply = await save("1280", "");
  assert.equal(reply.status(), 200);
  const sent = { device: "2", width: 1280, height: 0, focusOnStart: true, startMinimised: false };
  assert.equal(reply.request().postData(), JSON.stringify(sent));
  await statusIs(page, "settings saved");
  assert.equal(await text(page, "#banner"), "");
  assert.deepEqual(app.file("settings.json"), sent);
  assert.deepEqual((await app.get("/api/settings")).body, sent);
});

for (const [width, height, sent] of [
  ["640.5", "480", { width: 640.5, height: 480 }],
  ["640", "-2", { width: 640, height: -2 }],
]) {
  test(`a size of ${width} × ${height} is sent as typed and refused by the program`, async () => {
    const before = app.file("settings.json");
    const reply = await save(width, height);
    assert.equal(reply.status(), 422);
    assert.deepEqual(JSON.parse(reply.request().postData()), { ...before, ...sent });
    await until(page, () => document.getElementById("banner").textContent !== "");
    assert.equal(await text(page, "#banner"), "Error: HTTP 422");
    assert.deepEqual(app.file("settings.json"), before);
  });
}

test("a later success clears the refusal", async () => {
  const reply = await save("800", "600");
  assert.equal(reply.status(), 200);
  await until(page, () => document.getElementById("banner").hidden);
  assert.equal(app.file("settings.json").width, 800);
});
