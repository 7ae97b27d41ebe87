// The real ombrix-app for a browser test: simulated cameras through the
// preload library, a private configuration directory, a free port and the
// test process's private desktop.

import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync, mkdirSync, existsSync } from "node:fs";
import net from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { desktop } from "./desktop.mjs";

export function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run these tests through ctest`);
  return value;
}

// A port that nothing listened on a moment ago.
export async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

function accepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, "127.0.0.1");
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

// Programs still running when the test process ends, however it ends (the
// desktop's signal handlers end it through exit), are stopped with it.
const running = new Set();
process.once("exit", () => {
  for (const child of running) child.kill("SIGTERM");
});

export class App {
  // `cameras` is the simulation's description; `settings` and `state`, when
  // given, are written as the program's files before it starts.
  static async start({ cameras = { devices: [] }, settings, state } = {}) {
    const dir = mkdtempSync(join(tmpdir(), "ombrix-page-"));
    const config = join(dir, "config");
    mkdirSync(join(config, "ombrix"), { recursive: true });
    if (settings) writeFileSync(join(config, "ombrix", "settings.json"), JSON.stringify(settings));
    if (state) writeFileSync(join(config, "ombrix", "state.json"), JSON.stringify(state));
    writeFileSync(join(dir, "cameras.json"), JSON.stringify(cameras));
    // A port taken by someone else between the look and the bind: try another.
    const screen = await desktop();
    for (let attempt = 0; ; ++attempt) {
      const app = new App(dir, config, await freePort(), screen);
      if (await app.#listening()) return app;
      await app.stop({ keepDir: true });
      if (attempt === 4) throw new Error(`ombrix-app did not start listening: ${app.stderr}`);
    }
  }

  constructor(dir, config, port, screen) {
    this.dir = dir;
    this.config = config;
    this.port = port;
    this.stderr = "";
    this.child = spawn(required("OMBRIX_APP"), [], {
      env: {
        ...screen,
        PATH: process.env.PATH,
        HOME: dir,
        TMPDIR: dir,
        XDG_CONFIG_HOME: config,
        OMBRIX_PORT: String(port),
        LD_PRELOAD: required("OMBRIX_SIMCAM_PRELOAD"),
        OMBRIX_SIMCAM: join(dir, "cameras.json"),
        OMBRIX_SIMCAM_REPORT: join(dir, "report.json"),
      },
      stdio: ["ignore", "ignore", "pipe"],
    });
    running.add(this.child);
    this.exited = new Promise((resolve) => this.child.once("exit", resolve));
    this.exited.then(() => running.delete(this.child));
    this.child.stderr.setEncoding("utf8");
    this.child.stderr.on("data", (text) => (this.stderr += text));
  }

  async #listening() {
    let gone = false;
    this.exited.then(() => (gone = true));
    // The window and its web view come up first: seconds on a loaded machine.
    // Bounded only so that a broken build fails instead of hanging the suite.
    for (let i = 0; i < 6000; ++i) {
      if (gone || this.stderr.includes("could not start")) return false;
      if (await accepts(this.port)) return true;
      await sleep(20);
    }
    return false;
  }

  get origin() {
    return `http://127.0.0.1:${this.port}`;
  }

  async stop({ keepDir = false } = {}) {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill("SIGTERM");
    await this.exited;
    if (!keepDir) rmSync(this.dir, { recursive: true, force: true });
  }

  file(name) {
    const path = join(this.config, "ombrix", name);
    return existsSync(path) ? JSON.parse(readFileSync(path, "utf8")) : null;
  }

  // The simulation's counters and control values, keyed by camera number.
  report() {
    try {
      return JSON.parse(readFileSync(join(this.dir, "report.json"), "utf8"));
    } catch {
      return null; // not written yet, or half written
    }
  }

  async get(path) {
    const reply = await fetch(this.origin + path);
    return { status: reply.status, body: await reply.json() };
  }

  async post(path, body) {
    const reply = await fetch(this.origin + path, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify(body),
    });
    return { status: reply.status, body: await reply.json() };
  }
}
