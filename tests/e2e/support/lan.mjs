// A local network of the test's own for phone pairing: two network
// namespaces joined by a veth pair and to nothing else. The real program runs
// in one, with an address on the pair and a default route through it, so
// that it finds a LAN address; the phone's browser runs in the other. Nothing
// either sends can leave the pair. The program's control API listens on the
// loopback of its namespace, so the test asks it with curl run there.

import { execFile, spawn } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { setTimeout as sleep } from "node:timers/promises";
import { chromium } from "playwright-core";
import { required } from "./app.mjs";
import { CHROMIUM_ARGS } from "./page.mjs";
import { desktop } from "./desktop.mjs";

const run = promisify(execFile);

export const PROGRAM_IP = "10.213.9.1";
export const PHONE_IP = "10.213.9.2";

// Root is needed to make namespaces; elsewhere these tests are skipped.
export const canMakeNamespaces = process.getuid?.() === 0;

const made = new Set();
process.once("exit", () => {
  for (const name of made) spawn("ip", ["netns", "delete", name], { stdio: "ignore", detached: true });
});

async function ip(...args) {
  await run("ip", args);
}

export class Lan {
  static async make() {
    const id = `${process.pid}`;
    const lan = new Lan(`ombrix-pc-js${id}`, `ombrix-ph-js${id}`);
    for (const name of [lan.program, lan.phone]) {
      await ip("netns", "add", name);
      made.add(name);
      await ip("-n", name, "link", "set", "lo", "up");
    }
    const [a, b] = [`oxja${id}`.slice(0, 15), `oxjb${id}`.slice(0, 15)];
    await ip("link", "add", a, "netns", lan.program, "type", "veth", "peer", "name", b, "netns", lan.phone);
    await ip("-n", lan.program, "addr", "add", `${PROGRAM_IP}/24`, "dev", a);
    await ip("-n", lan.phone, "addr", "add", `${PHONE_IP}/24`, "dev", b);
    await ip("-n", lan.program, "link", "set", a, "up");
    await ip("-n", lan.phone, "link", "set", b, "up");
    await ip("-n", lan.program, "route", "add", "default", "via", PHONE_IP);
    return lan;
  }

  constructor(program, phone) {
    this.program = program;
    this.phone = phone;
  }

  async remove() {
    for (const name of [this.program, this.phone]) {
      await run("ip", ["netns", "delete", name]).catch(() => {});
      made.delete(name);
    }
  }
}

// The real program in the LAN's program namespace, on the shared desktop
// (its display and bus are socket files, which a namespace leaves visible).
export class LanApp {
  static async start(lan) {
    const app = new LanApp(lan, await desktop());
    // Bounded only so that a broken build fails instead of hanging the suite.
    for (let i = 0; i < 3000; ++i) {
      if (app.exitCode !== null) break;
      if ((await app.api("/api/health").catch(() => null))?.status === 200) return app;
      await sleep(50);
    }
    await app.stop();
    throw new Error(`ombrix-app did not start: ${app.stderr}`);
  }

  constructor(lan, screen) {
    this.lan = lan;
    this.dir = mkdtempSync(join(tmpdir(), "ombrix-lan-"));
    this.config = join(this.dir, "config");
    mkdirSync(join(this.config, "ombrix"), { recursive: true });
    // Any port: nothing else listens in the namespace.
    this.port = 7000 + (process.pid % 2000);
    this.stderr = "";
    this.exitCode = null;
    const env = {
      ...screen,
      PATH: process.env.PATH,
      HOME: this.dir,
      TMPDIR: this.dir,
      XDG_CONFIG_HOME: this.config,
      OMBRIX_PORT: String(this.port),
    };
    this.child = spawn("ip", ["netns", "exec", lan.program, required("OMBRIX_APP")], {
      env,
      stdio: ["ignore", "ignore", "pipe"],
    });
    this.exited = new Promise((resolve) => this.child.once("exit", resolve));
    this.exited.then((code) => (this.exitCode = code ?? -1));
    this.child.stderr.setEncoding("utf8");
    this.child.stderr.on("data", (text) => (this.stderr += text));
    process.once("exit", () => this.child.kill("SIGTERM"));
  }

  // One request to the control API: the status and the body's bytes.
  async api(path, { method = "GET", json } = {}) {
    const args = ["netns", "exec", this.lan.program, "curl", "-sS", "--max-time", "60", "-X", method];
    if (json !== undefined) args.push("-H", "content-type: application/json", "--data-binary", JSON.stringify(json));
    args.push("-o", "-", "-w", "\n%{http_code}", `http://127.0.0.1:${this.port}${path}`);
    const { stdout } = await run("ip", args, { encoding: "buffer", maxBuffer: 64 << 20 });
    const cut = stdout.lastIndexOf(0x0a);
    return { status: Number(stdout.subarray(cut + 1).toString()), body: stdout.subarray(0, cut) };
  }

  async json(path, options) {
    const { status, body } = await this.api(path, options);
    return { status, body: JSON.parse(body.toString("utf8")) };
  }

  async stop() {
    if (this.exitCode === null) this.child.kill("SIGTERM");
    await this.exited;
    rmSync(this.dir, { recursive: true, force: true });
  }
}

// Chromium in the LAN's phone namespace, with a camera of its own (the
// browser's generated picture, granted without asking) and the pairing
// server's self-signed certificate accepted, as a phone's user accepts it.
export async function launchPhone(lan) {
  const dir = mkdtempSync(join(tmpdir(), "ombrix-phone-"));
  const wrapper = join(dir, "chromium");
  const chromiumPath = process.env.OMBRIX_CHROMIUM || "/usr/bin/chromium";
  writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec ${lan.phone} ${chromiumPath} "$@"\n`);
  chmodSync(wrapper, 0o755);
  const browser = await chromium.launch({
    executablePath: wrapper,
    headless: true,
    args: [
      ...CHROMIUM_ARGS,
      "--ignore-certificate-errors",
      "--use-fake-device-for-media-stream",
      "--use-fake-ui-for-media-stream",
    ],
  });
  const close = browser.close.bind(browser);
  browser.close = async () => {
    await close();
    rmSync(dir, { recursive: true, force: true });
  };
  return browser;
}
