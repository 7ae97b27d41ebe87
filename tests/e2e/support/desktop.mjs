// A private desktop for the programs a test process starts: its own X server
// (Xvfb on a display it picks itself) and its own session bus, which
// activates nothing. The program opens its window there, and a screen grab
// finds no screen-capture portal on that bus and fails at once. Both are
// stopped, by process id, when the test process ends.

import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

// A session bus on which any client may own names, send and receive; nothing
// on it is started on demand. Without the rule for receiving, the bus keeps
// even the reply to a client's Hello from it, and every client's connection
// (the program's window, a screen grab's) times out after 25 s.
const BUS_CONFIG = (listen) =>
  "<busconfig><type>session</type>" +
  `<listen>${listen}</listen><auth>EXTERNAL</auth>` +
  '<policy context="default"><allow send_destination="*"/><allow receive_sender="*"/><allow own="*"/></policy>' +
  "</busconfig>\n";

// The first line a daemon writes on `stream`: what it writes once it is
// ready, and all it writes there. The test process then stops holding on to
// the daemon, so that it can end and take the daemon with it.
function firstLine(child, stream, name) {
  return new Promise((resolve, reject) => {
    let text = "";
    stream.setEncoding("utf8");
    stream.on("data", (chunk) => {
      text += chunk;
      if (!text.includes("\n")) return;
      stream.destroy();
      child.unref();
      resolve(text.slice(0, text.indexOf("\n")).trim());
    });
    child.once("exit", (code) => reject(new Error(`${name} ended (${code}) before it was ready`)));
  });
}

async function start() {
  const dir = mkdtempSync(join(tmpdir(), "ombrix-desktop-"));
  mkdirSync(join(dir, "run"), { mode: 0o700 });
  mkdirSync(join(dir, "data"));
  mkdirSync(join(dir, "cache"));
  const daemons = [];
  const stop = () => {
    for (const daemon of daemons) daemon.kill("SIGTERM");
    rmSync(dir, { recursive: true, force: true });
  };
  process.once("exit", stop);
  // A test process that is stopped from outside does not leave them behind either.
  for (const signal of ["SIGINT", "SIGTERM"]) {
    process.once(signal, () => {
      stop();
      process.exit(128 + (signal === "SIGINT" ? 2 : 15));
    });
  }

  const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  daemons.push(xvfb);
  const display = `:${await firstLine(xvfb, xvfb.stdio[3], "Xvfb")}`;

  const bus = `unix:path=${join(dir, "run", "bus")}`;
  writeFileSync(join(dir, "bus.conf"), BUS_CONFIG(bus));
  const dbus = spawn("dbus-daemon", [`--config-file=${join(dir, "bus.conf")}`, "--nofork", "--nopidfile", "--print-address=1"], {
    stdio: ["ignore", "pipe", "ignore"],
  });
  daemons.push(dbus);
  await firstLine(dbus, dbus.stdout, "dbus-daemon");

  return {
    DISPLAY: display,
    GDK_BACKEND: "x11",
    DBUS_SESSION_BUS_ADDRESS: bus,
    NO_AT_BRIDGE: "1",
    XDG_RUNTIME_DIR: join(dir, "run"),
    XDG_DATA_HOME: join(dir, "data"),
    XDG_CACHE_HOME: join(dir, "cache"),
    WEBKIT_DISABLE_COMPOSITING_MODE: "1",
  };
}

let shared = null;

// The environment that puts a program on the shared desktop.
export function desktop() {
  shared ??= start();
  return shared;
}
