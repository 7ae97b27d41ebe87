// Network cameras typed into the page, against the real program: added,
// refused with the program's own message, and removed.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { App } from "./support/app.mjs";
import { Browser, hidden, statusIs, text, until } from "./support/page.mjs";
import { FOCUS_CAM } from "./support/cameras.mjs";

let browser;
let app;
let page;
before(async () => {
  browser = await Browser.launch();
  app = await App.start({ cameras: { devices: [FOCUS_CAM] } });
  page = await browser.open({ port: app.port });
  await statusIs(page, "ready");
});
after(async () => {
  await page?.context().close();
  await browser?.close();
  await app?.stop();
});

const listed = () => page.locator("#srcList li span").allTextContents();
const options = () => page.locator("#device option").evaluateAll((all) => all.map((o) => o.value));

async function add(name, url) {
  await page.locator("#srcName").fill(name);
  await page.locator("#srcUrl").fill(url);
  const fetches = await page.evaluate(() => window.__fetches.length);
  await page.locator("#srcAdd").click();
  return fetches;
}

test("a source typed with blanks around it is added trimmed, and the selection stays", async () => {
  await page.locator("#phones summary").click();
  await add("  phone ", " http://127.0.0.1:9/shot.jpg  ");
  await statusIs(page, "added phone — pick it in the camera list");
  assert.deepEqual(await listed(), ["net:phone — http://127.0.0.1:9/shot.jpg"]);
  assert.deepEqual(app.file("state.json").sources, [{ name: "phone", url: "http://127.0.0.1:9/shot.jpg" }]);
  assert.equal(await page.locator("#srcName").inputValue(), "");
  assert.equal(await page.locator("#srcUrl").inputValue(), "");
  assert.deepEqual(await options(), ["2", "screen", "net:phone"]);
  assert.equal(
    await page.locator('#device option[value="net:phone"]').evaluate((o) => o.textContent),
    "phone (phone / IP camera)  (fixed focus)",
  );
  assert.equal(await page.locator("#device").inputValue(), "2");
  assert.equal(await hidden(page, "#banner"), true);
});

for (const [name, url, message] of [
  ["my phone", "ftp://nowhere", "Error: a source name must be letters, numbers, - or _ (it becomes device net:<name>)"],
  ["door", "HTTP://10.0.0.2/", "Error: 'HTTP://10.0.0.2/' is not a camera URL — expected http://, https:// or rtsp://"],
]) {
  test(`the program refuses ${name} at ${url} with its own message`, async () => {
    await add(name, url);
    await until(page, (m) => document.getElementById("banner").textContent === m, message);
    assert.equal(await page.locator("#srcName").inputValue(), name);
    assert.deepEqual(await listed(), ["net:phone — http://127.0.0.1:9/shot.jpg"]);
  });
}

for (const [name, url] of [
  ["   ", "http://127.0.0.1:9/shot.jpg"],
  ["door", " "],
]) {
  test(`a name ${JSON.stringify(name)} and url ${JSON.stringify(url)} are refused by the page itself`, async () => {
    await page.evaluate(() => document.getElementById("banner").replaceChildren());
    const before = await add(name, url);
    await until(page, () => document.getElementById("banner").textContent !== "");
    assert.equal(await text(page, "#banner"), "a phone camera needs a name and a URL");
    assert.equal(await page.evaluate(() => window.__fetches.length), before);
  });
}

test("remove takes the source out of the list, the device menu and the program", async () => {
  await add("door", "rtsp://127.0.0.1:9/stream");
  await statusIs(page, "added door — pick it in the camera list");
  assert.deepEqual(await options(), ["2", "screen", "net:phone", "net:door"]);

  await page.locator("#srcList li", { hasText: "net:phone" }).locator("button.link").click();
  await until(page, () => document.querySelectorAll("#srcList li").length === 1);
  assert.deepEqual(await listed(), ["net:door — rtsp://127.0.0.1:9/stream"]);
  await until(page, () => !document.querySelector('#device option[value="net:phone"]'));
  assert.deepEqual(await options(), ["2", "screen", "net:door"]);
  assert.deepEqual(app.file("state.json").sources, [{ name: "door", url: "rtsp://127.0.0.1:9/stream" }]);
  assert.equal(await text(page, "#srcList button"), "remove");
});
