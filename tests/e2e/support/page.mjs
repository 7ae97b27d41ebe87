// The desktop page in a real browser: its files served on a loopback origin
// laid out as the window serves them, and a bridge that answers the port.

import { createServer } from "node:http";
import { readdirSync, readFileSync } from "node:fs";
import { extname, join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { chromium } from "playwright-core";
import { required } from "./app.mjs";

const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css" };

// Every file below `dir`, keyed by its path there with a leading "/".
function filesOf(dir, prefix = "") {
  return readdirSync(join(dir, prefix), { withFileTypes: true }).flatMap((entry) => {
    const path = `${prefix}/${entry.name}`;
    return entry.isDirectory() ? filesOf(dir, path) : [[path, readFileSync(join(dir, path))]];
  });
}

// The page as the build embeds it (its content-named files), answered as
// the window's page server answers: by exact path, and with the page for
// every path it lacks.
export async function servePage() {
  const files = new Map(filesOf(required("OMBRIX_PAGE_DIR")));
  const server = createServer((request, reply) => {
    const path = new URL(request.url, "http://page").pathname;
    const key = files.has(path) ? path : "/index.html";
    reply.writeHead(200, { "content-type": TYPES[extname(key)] ?? "application/octet-stream", "cache-control": "no-store" });
    reply.end(files.get(key));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/index.html`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// Headless Chromium as these tests run it: no sandbox (root in CI), no GPU,
// and nothing of its own on the network.
export const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export class Browser {
  static async launch() {
    // Each launch runs on a new empty profile directory of its own.
    const browser = await chromium.launch({
      executablePath: process.env.OMBRIX_CHROMIUM || "/usr/bin/chromium",
      headless: true,
      args: CHROMIUM_ARGS,
    });
    return new Browser(browser, await servePage());
  }

  constructor(browser, server) {
    this.browser = browser;
    this.server = server;
  }

  // Opens the page with a bridge that answers `api_port` with `port` (as its
  // JSON text, as the window answers); with
  // `port` null there is no bridge at all, as in a plain browser; with
  // `refuse` the bridge rejects every command. `clock` installs the
  // browser's controllable clock before the page's script runs.
  async open({ port, refuse = false, clock = false, width = 760, height = 720 } = {}) {
    const context = await this.browser.newContext({ viewport: { width, height } });
    // Generous: a loaded machine runs the sweep and the browser slowly.
    context.setDefaultTimeout(120_000);
    // No test may reach whatever listens on the usual port of this machine.
    await context.route("http://127.0.0.1:7777/**", (route) => route.abort());
    if (port !== null) {
      await context.addInitScript(
        ({ port, refuse }) => {
          window.__commands = [];
          const ombrix = {
            postMessage: async (message) => {
              window.__commands.push(message);
              if (refuse) throw new Error("refused");
              if (message.cmd === "api_port") return JSON.stringify(port);
              throw new Error(`unknown command ${message.cmd}`);
            },
          };
          window.webkit = { messageHandlers: { ombrix } };
        },
        { port, refuse },
      );
    }
    // Every address the camera view is given, in order, seen from inside the
    // page (the browser reports requests to the test a little later).
    // So is every text the status line shows, and every request it makes.
    await context.addInitScript(() => {
      window.__fetches = [];
      const fetch = window.fetch;
      window.fetch = (url, init) => {
        window.__fetches.push(`${init?.method ?? "GET"} ${new URL(url, location.href).pathname}`);
        return fetch(url, init);
      };
      window.__frames = [];
      window.__statuses = [];
      document.addEventListener("DOMContentLoaded", () => {
        const frame = document.getElementById("frame");
        new MutationObserver(() => window.__frames.push(frame.getAttribute("src"))).observe(frame, {
          attributeFilter: ["src"],
        });
        const status = document.getElementById("status");
        new MutationObserver(() => window.__statuses.push(status.textContent)).observe(status, {
          childList: true,
          characterData: true,
          subtree: true,
        });
      });
    });
    const page = await context.newPage();
    page.requests = [];
    page.on("request", (request) => page.requests.push(request));
    if (clock) await page.clock.install({ time: new Date("2026-03-01T12:00:00Z") });
    await page.goto(this.server.url);
    return page;
  }

  async close() {
    await this.browser.close();
    await this.server.close();
  }
}

// Waits until `predicate(arg)`, run in the page, holds. Polled from here, not
// by the page's own timers, which a test may have stopped with the clock.
export async function until(page, predicate, arg) {
  for (let i = 0; ; ++i) {
    if (await page.evaluate(predicate, arg)) return;
    if (i === 6000) throw new Error(`never came true: ${predicate}`);
    await sleep(20);
  }
}

// Waits until the status line reads `text`.
export async function statusIs(page, text) {
  await until(page, (text) => document.getElementById("status").textContent === text, text);
}

export const text = (page, selector) => page.locator(selector).evaluate((el) => el.textContent);
export const hidden = (page, selector) => page.locator(selector).evaluate((el) => el.hasAttribute("hidden"));

// The API requests the page made, as method and path with query.
export function apiRequests(page, port) {
  return page.requests
    .map((request) => ({ request, url: new URL(request.url()) }))
    .filter(({ url }) => url.port === String(port) && url.pathname.startsWith("/api/"))
    .map(({ request, url }) => ({
      method: request.method(),
      path: url.pathname + url.search,
      body: request.postData(),
    }));
}

// The addresses the camera view was given that name `device`.
export async function framesOf(page, device) {
  const all = await page.evaluate(() => window.__frames);
  return all.filter((url) => new URL(url).searchParams.get("device") === device);
}
