// The page's document and its layout at the window's usual and smallest
// widths, filled by the real program. With OMBRIX_SCREENSHOTS naming a
// directory, the two screenshots are kept there to be looked at.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { join } from "node:path";
import { App } from "./support/app.mjs";
import { Browser, statusIs, until } from "./support/page.mjs";
import { DESK_CAM, FOCUS_CAM } from "./support/cameras.mjs";
import { StandIn } from "./support/stand_in.mjs";

let browser;
let app;
let standIn;
before(async () => {
  browser = await Browser.launch();
  app = await App.start({
    cameras: { devices: [FOCUS_CAM, DESK_CAM] },
    settings: { device: "2", width: 1280, height: 720 },
    state: {
      screenRestoreToken: null,
      sources: [{ name: "a_rather_long_camera_name_from_the_garden", url: `http://127.0.0.1:9/${"very/".repeat(14)}shot.jpg` }],
    },
  });
  standIn = await StandIn.start(app.port);
});
after(async () => {
  await browser?.close();
  await standIn?.close();
  await app?.stop();
});

test("the document holds every element the script and the style sheet name, in order, and nothing inline", async () => {
  const page = await browser.open({ port: null });
  const shape = await page.evaluate(async () => {
    const doc = new DOMParser().parseFromString(await (await fetch("/index.html")).text(), "text/html");
    const script = doc.head.querySelector("script");
    const style = doc.head.querySelector('link[rel="stylesheet"]');
    const handlers = [...doc.querySelectorAll("*")].flatMap((el) =>
      [...el.attributes].filter((a) => a.name.startsWith("on")).map((a) => a.name),
    );
    return {
      lang: doc.documentElement.lang,
      title: doc.title,
      script: [script.type, script.getAttribute("src"), script.getAttribute("crossorigin")],
      style: [style.getAttribute("href"), style.getAttribute("crossorigin")],
      scripts: doc.querySelectorAll("script").length,
      handlers,
      ids: [...doc.querySelectorAll("[id]")].map((el) => el.id),
      hidden: [...doc.querySelectorAll("[hidden]")].map((el) => el.id),
      open: doc.querySelectorAll("details[open]").length,
      status: doc.getElementById("status").textContent,
      src: doc.getElementById("frame").hasAttribute("src"),
    };
  });
  assert.deepEqual(shape, {
    lang: "en",
    title: "Ombrix",
    script: ["module", shape.script[1], ""],
    style: [shape.style[0], ""],
    scripts: 1,
    handlers: [],
    ids: [
      "app", "tagline", "banner", "frame", "device", "live", "focus", "curve", "curveLine", "curveMark",
      "curveNote", "knobs", "controls", "phones", "qrConnect", "qrBox", "qrImg", "qrUrl", "qrCancel",
      "srcName", "srcUrl", "srcAdd", "srcList", "setup", "focusOnStart", "startMinimised", "w", "h",
      "save", "snippet", "status",
    ],
    hidden: ["banner", "curve", "curveNote", "qrBox"],
    open: 0,
    status: "starting…",
    src: false,
  });
  // The build names the page's files by their content.
  assert.match(shape.script[1], /^\/assets\/index-[A-Za-z0-9_-]+\.js$/);
  assert.match(shape.style[0], /^\/assets\/index-[A-Za-z0-9_-]+\.css$/);
  // The style sheet keeps them hidden although it gives them a display.
  await statusIs(page, "offline");
  const shown = await page.evaluate(() =>
    ["curve", "curveNote", "qrBox"].map((id) => getComputedStyle(document.getElementById(id)).display),
  );
  assert.deepEqual(shown, ["none", "none", "none"]);
  await page.context().close();
});

// The page with everything shown: controls, the curve, the pairing code and
// a long source, every panel open.
async function filled(width) {
  const page = await browser.open({ port: standIn.port, width, height: 720 });
  await statusIs(page, "ready");
  await page.locator("#focus").click();
  await statusIs(page, "focus 120");
  for (const panel of ["knobs", "phones", "setup"]) await page.locator(`#${panel} summary`).click();
  await page.locator("#qrConnect").click();
  await statusIs(page, "waiting for your phone to scan…");
  await until(page, () => {
    const img = document.getElementById("frame");
    return img.complete && img.naturalWidth > 0;
  });
  return page;
}

async function screenshot(page, name) {
  const dir = process.env.OMBRIX_SCREENSHOTS;
  if (dir) await page.screenshot({ path: join(dir, name), fullPage: true });
}

// What sticks out of the window sideways, and where the row's parts ended up.
const measure = (page) =>
  page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const box = (id) => document.getElementById(id).getBoundingClientRect();
    const outside = [...document.querySelectorAll("#app *")]
      .filter((el) => el.getClientRects().length && !el.closest("pre"))
      .filter((el) => {
        const r = el.getBoundingClientRect();
        return r.left < 0 || r.right > width;
      })
      .map((el) => el.id || el.tagName);
    return {
      width,
      scrollWidth: document.documentElement.scrollWidth,
      outside,
      app: [box("app").left, box("app").width],
      device: box("device").width,
      live: box("live").width,
      focus: box("focus").width,
      viewer: [box("frame").width, box("frame").height],
      fit: getComputedStyle(document.getElementById("frame")).objectFit,
    };
  });

test("at 760 px the column is 720 px wide and centred, the view 16:9 and letter-boxed", async () => {
  const page = await filled(760);
  const m = await measure(page);
  assert.deepEqual(m.outside, []);
  assert.equal(m.scrollWidth, 760);
  assert.deepEqual(m.app, [20, 720]);
  assert.equal(m.fit, "contain");
  assert.ok(Math.abs(m.viewer[0] / m.viewer[1] - 16 / 9) < 0.01, String(m.viewer));
  await screenshot(page, "page-760.png");
  await page.context().close();
});

test("at 420 px nothing overflows: the device menu gives way before the buttons", async () => {
  const wide = await filled(760);
  const roomy = await measure(wide);
  await wide.context().close();

  const page = await filled(420);
  const m = await measure(page);
  assert.deepEqual(m.outside, []);
  assert.equal(m.scrollWidth, 420);
  assert.deepEqual(m.app, [0, 420]);
  assert.equal(m.live, roomy.live);
  assert.equal(m.focus, roomy.focus);
  assert.ok(m.device < roomy.device);
  // The snippet scrolls inside its own box instead of widening the page.
  const snippet = await page.locator("#snippet").evaluate((pre) => [pre.getBoundingClientRect().right, getComputedStyle(pre).overflowX]);
  assert.ok(snippet[0] <= 420 - 18, String(snippet));
  assert.equal(snippet[1], "auto");
  await screenshot(page, "page-420.png");
  await page.context().close();
});
