// Autofocus from the page against the real program: the sweep's curve, its
// verdict, and its failures.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { App } from "./support/app.mjs";
import { Browser, hidden, statusIs, text, until } from "./support/page.mjs";
import { FOCUS_CAM } from "./support/cameras.mjs";
import { StandIn } from "./support/stand_in.mjs";

const focusCamera = (number, name, extra) => ({
  number,
  name,
  formats: [{ format: "YUYV", sizes: [[640, 480]] }],
  controls: [{ id: "0x009a090a", min: 0, max: 250, step: 5, default: 0 }],
  ...extra,
});

const cameras = {
  devices: [
    FOCUS_CAM,
    // Equally sharp wherever the lens stands.
    focusCamera(4, "Even Cam", { scene: { peak: 120, blurPerUnit: 0 } }),
    // Blank grey frames: every score is 0.
    focusCamera(5, "Grey Cam", { formats: [{ format: "YUYV", sizes: [[640, 480]], frame: { fill: 128 } }] }),
    focusCamera(6, "Broken Cam", { faults: { streamOn: "EIO" } }),
    // A focus control whose range is a single position.
    focusCamera(7, "Stuck Cam", { controls: [{ id: "0x009a090a", min: 0, max: 0, default: 0 }] }),
  ],
};

const PEAKED = (focus, sharpness) =>
  `Locked ${focus} · sharpness ${sharpness} · one clear peak, which is what you want.`;
const FLAT = (focus) =>
  `Locked ${focus}, but the curve is flat — it did not really find focus. Try more light, or move the camera nearer.`;

let browser;
let app;
before(async () => {
  browser = await Browser.launch();
  app = await App.start({ cameras, settings: { device: "2" } });
});
after(async () => {
  await browser?.close();
  await app?.stop();
});

async function sweep(page, device) {
  if ((await page.locator("#device").inputValue()) !== device) {
    // With the live view stopped, the new device's first frame marks the end
    // of the change (a tick would name it at once).
    if ((await text(page, "#live")) === "◼ Stop") await page.locator("#live").click();
    await page.locator("#device").selectOption(device);
    await until(page, (d) => document.getElementById("frame").src.endsWith(`device=${d}`), device);
  }
  const reply = page.waitForResponse((r) => r.url().endsWith("/api/focus"));
  await page.locator("#focus").click();
  const answer = await reply;
  await until(page, () => !document.getElementById("focus").disabled);
  return { status: answer.status(), body: await answer.json() };
}

const points = (page) =>
  page.locator("#curveLine").evaluate((line) =>
    line
      .getAttribute("points")
      .split(" ")
      .map((p) => p.split(",").map(Number)),
  );
const mark = (page) => page.locator("#curveMark").evaluate((m) => [m.getAttribute("x1"), m.getAttribute("x2")]);

describe("autofocus on real cameras", () => {
  let page;
  before(async () => {
    page = await browser.open({ port: app.port });
    await statusIs(page, "ready");
  });
  after(async () => page.context().close());

  test("a clear peak draws the curve, marks the chosen focus and says so", async () => {
    assert.equal(await hidden(page, "#curve"), true);
    const { status, body } = await sweep(page, "2");
    assert.equal(status, 200);
    const { sweep: result } = body;
    assert.equal(result.focus, 120);

    const drawn = await points(page);
    assert.equal(drawn.length, result.samples.length);
    // Left to right by focus, within the 100 by 30 drawing; the best sample
    // stands 2 below the top.
    for (let i = 1; i < drawn.length; ++i) assert.ok(drawn[i][0] >= drawn[i - 1][0]);
    assert.deepEqual(drawn[0], [0, 30 - (result.samples[0].sharpness / result.sharpness) * 28]);
    assert.ok(drawn.some(([x, y]) => x === 48 && y === 2), JSON.stringify(drawn));
    assert.ok(drawn.every(([x, y]) => x >= 0 && x <= 100 && y >= 2 && y <= 30));
    assert.deepEqual(await mark(page), ["48", "48"]);

    assert.equal(await hidden(page, "#curve"), false);
    assert.equal(await hidden(page, "#curveNote"), false);
    assert.equal(await text(page, "#curveNote"), PEAKED(120, Math.round(result.sharpness)));
    const statuses = await page.evaluate(() => window.__statuses);
    assert.deepEqual(statuses.slice(-2), ["sweeping the lens…", "focus 120"]);
  });

  for (const [name, device, focus, bottom] of [
    ["an even curve", "4", 0, false],
    ["a curve of blank frames", "5", 0, true],
  ]) {
    test(`${name} is called flat`, async () => {
      const { status, body } = await sweep(page, device);
      assert.equal(status, 200);
      assert.equal(body.sweep.focus, focus);
      assert.equal(await text(page, "#curveNote"), FLAT(focus));
      // Scores of 0 lie on the bottom edge.
      const drawn = await points(page);
      assert.equal(drawn.every(([, y]) => y === 30), bottom, JSON.stringify(drawn));
      assert.equal(await text(page, "#status"), `focus ${focus}`);
    });
  }

  test("a range of one position draws with a span of 1", async () => {
    const { status } = await sweep(page, "7");
    assert.equal(status, 200);
    assert.deepEqual((await points(page)).map(([x]) => x), [0, 0]);
    assert.deepEqual(await mark(page), ["0", "0"]);
  });

  test("a failed sweep shows the camera's message and enables the button again", async () => {
    const { status, body } = await sweep(page, "6");
    assert.equal(status, 400);
    assert.match(body.error, /^start stream: /);
    assert.equal(await text(page, "#banner"), `Error: ${body.error}`);
    assert.equal(await text(page, "#status"), "focus failed");
    assert.equal(await page.locator("#focus").isDisabled(), false);
  });

  test("changing the device hides the curve and its note", async () => {
    await sweep(page, "2");
    assert.equal(await hidden(page, "#curve"), false);
    await page.locator("#device").selectOption("4");
    await until(page, () => document.getElementById("curve").hasAttribute("hidden"));
    assert.equal(await hidden(page, "#curveNote"), true);
  });
});

// Replies the real cameras cannot give, from the stand-in in the program's place.
describe("sweeps and refusals the cameras cannot make", () => {
  let standIn;
  let page;
  before(async () => {
    standIn = await StandIn.start(app.port);
    page = await browser.open({ port: standIn.port });
    await statusIs(page, "ready");
  });
  after(async () => {
    await page.context().close();
    await standIn.close();
  });

  const cases = [
    {
      name: "a score of null counts as 0",
      reply: [200, { device: "2", sweep: { focus: 20, range: [0, 20], sharpness: 1000,
        samples: [{ focus: 20, sharpness: 1000 }, { focus: 0, sharpness: 100 }, { focus: 10, sharpness: null }] } }],
      points: [[0, 27.2], [50, 30], [100, 2]],
      note: PEAKED(20, 1000),
      banner: "",
      status: "focus 20",
    },
    {
      name: "a sweep that measured nothing, in a range of one position",
      reply: [200, { device: "2", sweep: { focus: 5, range: [5, 5], sharpness: null,
        samples: [{ focus: 5, sharpness: null }] } }],
      points: [[0, 30]],
      note: FLAT(5),
      banner: "",
      status: "focus 5",
    },
    { name: "an empty error text", reply: [400, { error: "" }], banner: "Error", status: "focus failed" },
    { name: "a refusal without error text", reply: [500, {}], banner: "Error: HTTP 500", status: "focus failed" },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      standIn.answerOnce("POST", "/api/focus", ...c.reply);
      const { status } = await sweep(page, "2");
      assert.equal(status, c.reply[0]);
      if (c.points) {
        const drawn = (await points(page)).map(([x, y]) => [x, Math.round(y * 1000) / 1000]);
        assert.deepEqual(drawn, c.points);
        assert.equal(await text(page, "#curveNote"), c.note);
      }
      assert.equal(await text(page, "#banner"), c.banner);
      assert.equal(await text(page, "#status"), c.status);
    });
  }
});
