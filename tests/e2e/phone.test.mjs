// The phone's side of pairing in a real browser: Chromium with a generated
// camera opens the pages of the real program's pairing server over TLS, on a
// network of the test's own, and the program's control API shows what
// arrived.

import assert from "node:assert/strict";
import { after, afterEach, before, beforeEach, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { canMakeNamespaces, Lan, LanApp, launchPhone, PHONE_IP, PROGRAM_IP } from "./support/lan.mjs";

const LIVE = "Live — your computer sees this camera";

// The width and height of a baseline or progressive JPEG, from its frame header.
function jpegSize(bytes) {
  for (let at = 2; at + 9 < bytes.length; ) {
    if (bytes[at] !== 0xff) return null;
    const marker = bytes[at + 1];
    const length = bytes.readUInt16BE(at + 2);
    if (marker >= 0xc0 && marker <= 0xc2) return [bytes.readUInt16BE(at + 7), bytes.readUInt16BE(at + 5)];
    at += 2 + length;
  }
  return null;
}

async function eventually(check, what) {
  // Generous: a loaded machine starts browsers and encodes pictures slowly.
  for (let i = 0; i < 2400; ++i) {
    const value = await check();
    if (value) return value;
    await sleep(50);
  }
  throw new Error(`never came true: ${what}`);
}

let lan;
let app;
let phone;
let link;
before(async () => {
  if (!canMakeNamespaces) return;
  lan = await Lan.make();
  app = await LanApp.start(lan);
  phone = await launchPhone(lan);
});
after(async () => {
  await phone?.close();
  await app?.stop();
  await lan?.remove();
});

let context;
let page;
beforeEach(async () => {
  if (!canMakeNamespaces) return;
  const started = await app.json("/api/connect/start", { method: "POST", json: {} });
  assert.equal(started.status, 200, JSON.stringify(started.body));
  link = started.body.info.url;
  assert.equal(started.body.info.ip, PROGRAM_IP);
  context = await phone.newContext({ viewport: { width: 390, height: 844 } });
  context.setDefaultTimeout(120_000);
  page = await context.newPage();
  page.sockets = [];
  page.on("websocket", (socket) => {
    const seen = { url: socket.url(), closed: false };
    socket.on("close", () => (seen.closed = true));
    page.sockets.push(seen);
  });
  page.failures = [];
  page.on("pageerror", (error) => page.failures.push(String(error)));
});
afterEach(async () => {
  if (!canMakeNamespaces) return;
  await context.close();
  await app.api("/api/connect/stop", { method: "POST" });
  const { body } = await app.json("/api/sources");
  for (const { name } of body.sources) await app.api("/api/sources/remove", { method: "POST", json: { name } });
});

const status = () => page.locator("#status").textContent();
const frame = async () => {
  const reply = await app.api("/api/frame.jpg?device=live%3Aphone");
  return reply.status === 200 ? reply.body : null;
};

test("the live page streams the phone's camera into the program's live feed", { skip: !canMakeNamespaces }, async () => {
  await page.goto(link);
  await eventually(async () => (await status()) === LIVE, "the page says it is live");
  assert.equal(await page.locator("#dot").getAttribute("class"), "on");
  assert.equal(await page.locator("#err").isHidden(), true);
  const socket = page.sockets[0];
  assert.equal(socket.url, `wss://${new URL(link).host}/stream?t=${new URL(link).searchParams.get("t")}&name=phone`);

  // The pictures are whole JPEGs of the camera's size, and they keep coming.
  const first = await eventually(frame, "the frame route answers the phone's picture");
  assert.deepEqual([...first.subarray(0, 2)], [0xff, 0xd8]);
  assert.deepEqual([...first.subarray(-2)], [0xff, 0xd9]);
  const size = await page.evaluate(() => [document.getElementById("v").videoWidth, document.getElementById("v").videoHeight]);
  assert.deepEqual(jpegSize(first), size);
  await eventually(async () => {
    const next = await frame();
    return next && !next.equals(first);
  }, "a later picture replaces the first");

  const { body } = await app.json("/api/connect/status");
  assert.equal(body.liveDevice, "live:phone");
  const devices = await app.json("/api/devices");
  assert.ok(devices.body.devices.some((d) => d.id === "live:phone" && d.kind === "live"), JSON.stringify(devices.body));
  assert.deepEqual(page.failures, []);
});

// A socket that Flip replaced reports its end after the new one opened, or
// before; either way the new socket goes on sending, and no further socket
// replaces it.
test("Flip opens the other camera on a new socket, and the pictures go on", { skip: !canMakeNamespaces }, async () => {
  await page.goto(link);
  await eventually(async () => (await status()) === LIVE && (await frame()), "the first socket streams");
  const facing = () =>
    page.evaluate(() => document.getElementById("v").srcObject.getVideoTracks()[0].getConstraints().facingMode);
  assert.equal(await facing(), "environment");

  await page.locator("#flip").click();
  await eventually(() => page.sockets.length === 2 && page.sockets[0].closed, "the first socket is replaced");
  await eventually(async () => (await status()) === LIVE, "the page is live again");
  // Several pictures in a row, each newer than the last, all from the new socket.
  // The new session may not have sent its first picture yet (the route then
  // answers none), so the first one counts as newer than nothing.
  let seen = await frame();
  for (let n = 0; n < 4; ++n) {
    seen = await eventually(async () => {
      const next = await frame();
      return next && !(seen && next.equals(seen)) && next;
    }, `picture ${n + 1} after Flip`);
  }
  assert.equal(page.sockets.length, 2);
  assert.equal(page.sockets[1].closed, false);
  assert.equal(await status(), LIVE);
  assert.equal(new URL(page.sockets[1].url).searchParams.get("name"), "phone");
  assert.equal(await facing(), "user");
  assert.equal(await page.locator("#err").isHidden(), true);
  assert.deepEqual(page.failures, []);
});

test("the manual page registers a camera and shows the result", { skip: !canMakeNamespaces }, async () => {
  const manual = new URL(link);
  manual.pathname = "/manual";
  await page.goto(manual.href);
  await page.locator("input[name=name]").fill("  deskphone  ");
  await page.locator("input[name=url]").fill(` ${PHONE_IP}:8080/ `);
  await page.locator("button[type=submit]").click();
  await eventually(async () => (await page.locator("#msg").textContent()) !== "", "the outcome is shown");
  assert.equal(await page.locator("#msg").innerHTML(), "<b>Connected.</b> Look at Ombrix on your computer.");
  const { body } = await app.json("/api/sources");
  assert.deepEqual(body.sources, [{ name: "deskphone", url: `http://${PHONE_IP}:8080/shot.jpg` }]);
  assert.equal((await app.json("/api/connect/status")).body.registered, true);

  // A refusal shows the reason as text, a wrong token the expired link.
  await page.locator("input[name=name]").fill("bad name<b>");
  await page.locator("button[type=submit]").click();
  await eventually(async () => (await page.locator("#msg b").textContent()) === "Could not connect", "the refusal is shown");
  const refusal = await page.locator("#msg").innerHTML();
  assert.equal(refusal, "<b>Could not connect</b> a source name must be letters, numbers, - or _ (it becomes device net:&lt;name&gt;)");

  manual.search = "";
  await page.goto(manual.href);
  await page.locator("input[name=url]").fill(`${PHONE_IP}:8080`);
  await page.locator("button[type=submit]").click();
  await eventually(async () => (await page.locator("#msg").textContent()) !== "", "the outcome is shown");
  assert.equal(
    await page.locator("#msg").textContent(),
    "Link expired This pairing code is no longer valid. Start pairing again from Ombrix.",
  );
  assert.equal((await app.json("/api/sources")).body.sources.length, 1);
  assert.deepEqual(page.failures, []);
});
