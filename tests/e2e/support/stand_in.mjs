// A loopback server in front of the real program. It passes every request on,
// except the phone-pairing routes, which it answers itself as a session that
// the test steers (the program cannot pair a phone on this machine yet), and
// the replies a test asks it to give once in the program's place.

import { createServer, request as forward } from "node:http";

const CORS = { "access-control-allow-origin": "*", vary: "origin" };

export class StandIn {
  static async start(appPort) {
    const standIn = new StandIn(appPort);
    await new Promise((resolve) => standIn.server.listen(0, "127.0.0.1", resolve));
    standIn.port = standIn.server.address().port;
    return standIn;
  }

  constructor(appPort) {
    this.appPort = appPort;
    this.canned = [];
    this.pairing = { active: false, registered: false, liveDevice: null, url: null };
    this.sessions = 0;
    this.calls = [];
    this.startError = null;
    this.heldFrames = null;
    this.qr = QR;
    this.server = createServer((request, reply) => this.#answer(request, reply));
  }

  // The next `method` request for `path` (query ignored) gets this reply.
  answerOnce(method, path, status, body) {
    this.canned.push({ method, path, status, body });
  }

  // A phone opened the link and streams its camera as live:<name>.
  phoneStreams(name) {
    this.pairing.liveDevice = `live:${name}`;
  }

  // A phone registered a network camera through the pairing page: in the
  // real program too it is registered as any source is.
  async phoneRegisters(name, url) {
    const reply = await fetch(`http://127.0.0.1:${this.appPort}/api/sources`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ name, url }),
    });
    if (!reply.ok) throw new Error(`registering ${name}: ${await reply.text()}`);
    this.pairing.registered = true;
  }

  // Requests for a frame wait here, unanswered, until releaseFrames(), and
  // then pass on to the program.
  holdFrames() {
    this.heldFrames ??= [];
  }

  releaseFrames() {
    const held = this.heldFrames ?? [];
    this.heldFrames = null;
    for (const pass of held) pass();
  }

  sessionEnds() {
    Object.assign(this.pairing, { active: false, registered: false, url: null });
  }

  close() {
    this.server.closeAllConnections();
    return new Promise((resolve) => this.server.close(resolve));
  }

  #send(reply, status, body, type = "application/json") {
    reply.writeHead(status, { "content-type": type, ...CORS });
    reply.end(typeof body === "string" ? body : JSON.stringify(body));
  }

  #answer(request, reply) {
    const path = new URL(request.url, "http://stand-in").pathname;
    if (request.method !== "OPTIONS") {
      const at = this.canned.findIndex((c) => c.method === request.method && c.path === path);
      if (at >= 0) {
        const [canned] = this.canned.splice(at, 1);
        return this.#send(reply, canned.status, canned.body);
      }
      if (path.startsWith("/api/connect/")) return this.#pair(request.method, path, reply);
      if (path === "/api/devices" && this.pairing.liveDevice) return this.#devicesWithPhone(request, reply);
      if (path === "/api/frame.jpg" && this.heldFrames) {
        this.heldFrames.push(() => this.#pass(request, reply));
        return;
      }
    }
    this.#pass(request, reply);
  }

  #pair(method, path, reply) {
    this.calls.push(`${method} ${path}`);
    const p = this.pairing;
    switch (`${method} ${path}`) {
      case "POST /api/connect/start":
        if (this.startError) return this.#send(reply, 400, { error: this.startError });
        if (!p.active) {
          this.sessions += 1;
          Object.assign(p, {
            active: true,
            registered: false,
            url: `https://192.168.1.20:4${this.sessions}443/?t=${"0123456789abcdef".repeat(2)}`,
          });
        }
        return this.#send(reply, 200, { info: this.#info() });
      case "GET /api/connect/qr.svg":
        if (!p.active) return this.#send(reply, 404, { error: "no pairing session is open" });
        return this.#send(reply, 200, this.qr, "image/svg+xml");
      case "GET /api/connect/status": {
        const status = { active: p.active, liveDevice: p.liveDevice, registered: p.registered };
        return this.#send(reply, 200, p.active ? { ...status, info: this.#info() } : status);
      }
      case "POST /api/connect/stop":
        this.sessionEnds();
        return this.#send(reply, 200, { active: false });
      default:
        return this.#send(reply, 404, "");
    }
  }

  #info() {
    const url = new URL(this.pairing.url);
    return { ip: url.hostname, port: Number(url.port), url: this.pairing.url };
  }

  #pass(request, reply, rewrite) {
    const upstream = forward(
      { host: "127.0.0.1", port: this.appPort, method: request.method, path: request.url, headers: request.headers },
      (answer) => {
        if (!rewrite) {
          reply.writeHead(answer.statusCode, answer.headers);
          answer.pipe(reply);
          return;
        }
        let body = "";
        answer.setEncoding("utf8");
        answer.on("data", (chunk) => (body += chunk));
        answer.on("end", () => this.#send(reply, answer.statusCode, rewrite(JSON.parse(body))));
      },
    );
    upstream.on("error", () => reply.destroy());
    request.pipe(upstream);
  }

  // The phone's live feed, listed as the program lists a connected one.
  #devicesWithPhone(request, reply) {
    const id = this.pairing.liveDevice;
    this.#pass(request, reply, (list) => {
      const name = id.slice("live:".length);
      list.devices.push({ focusable: false, id, kind: "live", name: `${name} (phone camera, live)` });
      return list;
    });
  }
}

// A pairing code drawn in colours of its own, as a foreign drawing might be.
const QR =
  '<?xml version="1.0" standalone="yes"?><svg xmlns="http://www.w3.org/2000/svg" version="1.1" ' +
  'width="261" height="261" viewBox="0 0 261 261" shape-rendering="crispEdges">' +
  '<rect x="0" y="0" width="261" height="261" fill="#ff00ff"/>' +
  '<path fill="#00ff00" d="M36 36h9v9H36V36M45 36h9v9H45V36M36 45h9v9H36V45"/></svg>';
