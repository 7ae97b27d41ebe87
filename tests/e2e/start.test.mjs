// Start-up of the desktop page against the real program: the port from the
// window, the settings, the device menu, and a service that is not there.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { App, freePort } from "./support/app.mjs";
import { Browser, apiRequests, hidden, statusIs, text, until } from "./support/page.mjs";
import { DESK_CAM, FOCUS_CAM } from "./support/cameras.mjs";
import { StandIn } from "./support/stand_in.mjs";

const FIXED_FOCUS =
  "This camera has fixed focus — fine for a wide view, but it cannot be adjusted from here and will not resolve small detail.";
const NO_CAMERA =
  "No camera found. Plug in a USB webcam — any UVC camera works, and no driver is needed.";

let browser;
before(async () => (browser = await Browser.launch()));
after(async () => browser?.close());

async function withApp(options, body) {
  const app = await App.start(options);
  try {
    await body(app);
  } finally {
    await app.stop();
  }
}

const options = (page) =>
  page.locator("#device option").evaluateAll((all) => all.map((o) => [o.value, o.textContent]));

describe("start-up", () => {
  test("reaches ready with the settings, the device menu and the snippet of the program's port", async () => {
    const settings = { device: "0", width: 1280, height: 720, focusOnStart: true, startMinimised: false };
    await withApp({ cameras: { devices: [DESK_CAM, FOCUS_CAM] }, settings }, async (app) => {
      const page = await browser.open({ port: app.port });
      await statusIs(page, "ready");
      assert.deepEqual(await page.evaluate(() => window.__commands), [{ cmd: "api_port", args: {} }]);

      // Focusable cameras first, then the screen; the preferred device is chosen.
      assert.deepEqual(await options(page), [
        ["2", "Focus Cam"],
        ["0", "Desk Cam  (fixed focus)"],
        ["screen", "This screen  (fixed focus)"],
      ]);
      assert.equal(await page.locator("#device").inputValue(), "0");
      assert.equal(await page.locator("#focus").isDisabled(), true);
      assert.equal(await hidden(page, "#banner"), false);
      assert.equal(await text(page, "#banner"), FIXED_FOCUS);

      assert.equal(await page.locator("#focusOnStart").isChecked(), true);
      assert.equal(await page.locator("#startMinimised").isChecked(), false);
      assert.equal(await page.locator("#w").inputValue(), "1280");
      assert.equal(await page.locator("#h").inputValue(), "720");
      assert.equal(
        await text(page, "#snippet"),
        [
          "ombrix look --out /tmp/view.jpg   # focus, then photograph",
          "ombrix snap --out /tmp/view.jpg   # photograph, no refocus",
          "ombrix focus                      # sweep the lens only",
          "",
          "# or straight over HTTP:",
          `curl -s -o view.jpg http://127.0.0.1:${app.port}/api/frame.jpg`,
        ].join("\n"),
      );

      // The control rows are those of the chosen camera, and every request of
      // the page went to the program's port, in boot's order.
      assert.deepEqual(
        await page.locator("#controls .knob span").allTextContents(),
        ["Zoom", "Brightness"],
      );
      const paths = apiRequests(page, app.port).map((r) => r.path.replace(/nonce=\d+/, "nonce=N"));
      assert.deepEqual(paths.slice(0, 5), [
        "/api/settings",
        "/api/devices",
        "/api/controls?device=0",
        "/api/sources",
        "/api/frame.jpg?nonce=N&device=0",
      ]);
      const foreign = page.requests
        .map((r) => new URL(r.url()))
        .filter((u) => u.origin !== new URL(browser.server.url).origin && u.origin !== app.origin);
      assert.deepEqual(foreign, []);
      await page.context().close();
    });
  });

  test("a preferred device that is not listed selects the first, which can focus", async () => {
    await withApp(
      { cameras: { devices: [DESK_CAM, FOCUS_CAM] }, settings: { device: "9" } },
      async (app) => {
        const page = await browser.open({ port: app.port });
        await statusIs(page, "ready");
        assert.equal(await page.locator("#device").inputValue(), "2");
        assert.equal(await page.locator("#focus").isDisabled(), false);
        assert.equal(await hidden(page, "#banner"), true);
        assert.equal(await text(page, "#banner"), "");
        await page.context().close();
      },
    );
  });

  test("an entry without kind is a camera, and one without focusable has fixed focus", async () => {
    await withApp({}, async (app) => {
      const standIn = await StandIn.start(app.port);
      try {
        standIn.answerOnce("GET", "/api/devices", 200, { devices: [{ id: "net:x", name: "Odd" }] });
        const page = await browser.open({ port: standIn.port });
        await statusIs(page, "ready");
        assert.deepEqual(await options(page), [["net:x", "Odd  (fixed focus)"]]);
        assert.equal(await page.locator("#focus").isDisabled(), true);
        assert.equal(await text(page, "#banner"), FIXED_FOCUS);
        // A camera is shown live; the id's colon is escaped in the address.
        assert.equal(await text(page, "#live"), "◼ Stop");
        assert.match(await page.locator("#frame").getAttribute("src"), /&device=net%3Ax$/);
        await page.context().close();
      } finally {
        await standIn.close();
      }
    });
  });

  test("a failed device list stops start-up where it failed, and says why", async () => {
    await withApp({ cameras: { devices: [DESK_CAM] } }, async (app) => {
      const standIn = await StandIn.start(app.port);
      try {
        standIn.answerOnce("GET", "/api/devices", 500, { error: "task 7 panicked" });
        const page = await browser.open({ port: standIn.port });
        await until(page, () => document.getElementById("banner").textContent !== "");
        assert.equal(await text(page, "#banner"), "Error: task 7 panicked");
        assert.equal(await text(page, "#status"), "starting…");
        await page.locator("#live").click();
        assert.equal(await text(page, "#live"), "▶ Live");
        await page.context().close();

        // After a change of device the same failure leaves the view as it was.
        const again = await browser.open({ port: standIn.port });
        await statusIs(again, "ready");
        standIn.answerOnce("GET", "/api/devices", 500, {});
        await again.locator("#device").selectOption("screen");
        await until(again, () => document.getElementById("banner").textContent === "Error: HTTP 500");
        assert.equal(await text(again, "#live"), "◼ Stop");
        await again.context().close();
      } finally {
        await standIn.close();
      }
    });
  });

  test("an empty device list shows the no-camera banner and still ends ready", async () => {
    await withApp({}, async (app) => {
      const standIn = await StandIn.start(app.port);
      try {
        standIn.answerOnce("GET", "/api/devices", 200, { best: null, devices: [], note: "" });
        const page = await browser.open({ port: standIn.port, clock: true });
        await statusIs(page, "ready");
        const statuses = await page.evaluate(() => window.__statuses);
        assert.deepEqual(statuses, ["no camera", "ready"]);
        assert.equal(await text(page, "#banner"), NO_CAMERA);
        assert.deepEqual(await options(page), []);
        // No device is selected, so neither the controls nor the frame name one.
        const paths = apiRequests(page, standIn.port).map((r) => r.path);
        assert.ok(paths.includes("/api/controls?device="), paths.join());
        const frame = await page.locator("#frame").getAttribute("src");
        assert.match(frame, new RegExp(`^http://127\\.0\\.0\\.1:${standIn.port}/api/frame\\.jpg\\?nonce=\\d+$`));
        await page.context().close();
      } finally {
        await standIn.close();
      }
    });
  });
});

describe("no service", () => {
  test("a port where nothing answers gives the offline banner and an inert page", async () => {
    const port = await freePort();
    const page = await browser.open({ port });
    await statusIs(page, "offline");
    assert.equal(
      await text(page, "#banner"),
      "Ombrix's camera service is not answering: TypeError: Failed to fetch",
    );
    // Nothing is wired: the Live button does nothing.
    await page.locator("#live").click();
    assert.equal(await text(page, "#live"), "▶ Live");
    assert.equal(await page.locator("#frame").getAttribute("src"), null);
    assert.equal(await text(page, "#snippet"), "");
    await page.context().close();
  });

  // The requests to the usual port are stopped in the browser, so the test
  // does not depend on whatever listens there on this machine.
  for (const [name, bridge] of [
    ["outside the window", { port: null }],
    ["when the window refuses the command", { port: 1, refuse: true }],
  ]) {
    test(`${name} the page asks the usual port 7777`, async () => {
      const page = await browser.open({ ...bridge, clock: false });
      await statusIs(page, "offline");
      const urls = page.requests.map((r) => r.url()).filter((u) => u.includes("/api/"));
      assert.deepEqual(urls, ["http://127.0.0.1:7777/api/settings"]);
      await page.context().close();
    });
  }
});
