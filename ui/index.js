// The desktop page. Everything lasting lives in the service: the page asks the
// window once for the control API's port and from then on is one more client
// of that API, like any agent.

const $ = (id) => document.getElementById(id);

const NO_CAMERA =
  "No camera found. Plug in a USB webcam — any UVC camera works, and no driver is needed.";
const FIXED_FOCUS =
  "This camera has fixed focus — fine for a wide view, but it cannot be adjusted from here and will not resolve small detail.";

let apiBase = "http://127.0.0.1:7777/api";
let liveOn = false;
let liveTimer = null;
let deviceKind = "camera";
let pairingTimer = null;
// A picture asked for while the page was hidden, to be shown once it is seen.
let frameWanted = false;

async function apiCall(path, body) {
  const request =
    body === undefined
      ? {}
      : { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) };
  const reply = await fetch(apiBase + path, request);
  let data;
  try {
    data = await reply.json();
  } catch {
    // Plain-text refusals, empty bodies and pictures carry no JSON.
    data = {};
  }
  if (!reply.ok) throw new Error(data?.error ?? `HTTP ${reply.status}`);
  return data;
}

function showStatus(text) {
  $("status").textContent = text;
}

function showBanner(text) {
  const banner = $("banner");
  banner.textContent = text || "";
  banner.hidden = !text;
}

function selectedDevice() {
  return $("device").value;
}

async function boot() {
  try {
    const { invoke } = await import("./core.js");
    apiBase = `http://127.0.0.1:${await invoke("api_port")}/api`;
  } catch {
    // Opened outside the window (or refused): the service's usual port.
  }

  let settings;
  try {
    settings = await apiCall("/settings");
  } catch (err) {
    showBanner(`Ombrix's camera service is not answering: ${err}`);
    showStatus("offline");
    return;
  }

  $("snippet").textContent = agentSnippet(Number(new URL(apiBase).port || 80));
  $("focusOnStart").checked = Boolean(settings.focusOnStart);
  $("startMinimised").checked = Boolean(settings.startMinimised);
  $("w").value = String(settings.width);
  $("h").value = String(settings.height);

  try {
    await loadDevices(settings.device);
    await loadControls();
    await loadSources();
  } catch (err) {
    // The buttons stay unwired: a reload of the page tries again.
    showBanner(String(err));
    return;
  }
  applyDeviceKind();
  showStatus("ready");

  $("live").addEventListener("click", () => setLive(!liveOn));
  $("focus").addEventListener("click", runAutofocus);
  $("srcAdd").addEventListener("click", addSource);
  $("qrConnect").addEventListener("click", startPairing);
  $("qrCancel").addEventListener("click", stopPairing);
  $("device").addEventListener("change", changeDevice);
  $("save").addEventListener("click", saveSettings);
}

async function changeDevice() {
  $("curve").setAttribute("hidden", "");
  $("curveNote").hidden = true;
  try {
    await loadDevices(selectedDevice());
    await loadControls();
  } catch (err) {
    showBanner(String(err));
    return;
  }
  applyDeviceKind();
}

async function loadDevices(preferred) {
  const { devices } = await apiCall("/devices");
  const select = $("device");
  select.replaceChildren();
  if (!devices?.length) {
    showBanner(NO_CAMERA);
    showStatus("no camera");
    return;
  }
  for (const device of devices) {
    const label = device.focusable === true ? device.name : `${device.name}  (fixed focus)`;
    select.append(new Option(label, device.id));
  }
  const chosen = devices.find((device) => device.id === preferred) ?? devices[0];
  select.value = chosen.id;
  deviceKind = chosen.kind || "camera";
  $("focus").disabled = chosen.focusable !== true;
  showBanner(chosen.focusable === true ? null : FIXED_FOCUS);
}

async function loadControls() {
  const device = selectedDevice();
  const box = $("controls");
  box.replaceChildren();
  let reply;
  try {
    reply = await apiCall(`/controls?device=${encodeURIComponent(device)}`);
  } catch (err) {
    // A screen, network or live device has no controls, and says so here.
    box.textContent = String(err);
    return;
  }
  box.replaceChildren(...(reply.controls ?? []).map((control) => knobRow(device, control)));
}

// A switch is a slider too, from its minimum to its maximum.
function knobRow(device, control) {
  const row = document.createElement("label");
  row.className = "knob";
  const name = document.createElement("span");
  name.textContent = control.name;
  const slider = document.createElement("input");
  slider.type = "range";
  slider.min = control.min;
  slider.max = control.max;
  slider.step = Math.max(1, control.step);
  slider.value = control.value;
  const value = document.createElement("output");
  value.textContent = control.value;
  slider.addEventListener("input", () => {
    value.textContent = slider.value;
  });
  slider.addEventListener("change", async () => {
    try {
      await apiCall("/controls", { device, name: control.name, value: Number(slider.value) });
      if (!liveOn) refreshFrame();
      showBanner(null);
    } catch (err) {
      showBanner(String(err));
    }
  });
  row.append(name, slider, value);
  return row;
}

async function loadSources() {
  const list = $("srcList");
  list.replaceChildren();
  let reply;
  try {
    reply = await apiCall("/sources");
  } catch {
    return;
  }
  list.replaceChildren(...(reply.sources ?? []).map(sourceRow));
}

function sourceRow(source) {
  const item = document.createElement("li");
  const text = document.createElement("span");
  text.textContent = `net:${source.name} — ${source.url}`;
  const remove = document.createElement("button");
  remove.className = "link";
  remove.textContent = "remove";
  remove.addEventListener("click", async () => {
    try {
      await apiCall("/sources/remove", { name: source.name });
      await loadSources();
      await loadDevices(selectedDevice());
    } catch (err) {
      showBanner(String(err));
    }
  });
  item.append(text, remove);
  return item;
}

async function addSource() {
  const name = $("srcName").value.trim();
  const url = $("srcUrl").value.trim();
  if (!name || !url) {
    showBanner("a phone camera needs a name and a URL");
    return;
  }
  try {
    await apiCall("/sources", { name, url });
    $("srcName").value = "";
    $("srcUrl").value = "";
    showBanner(null);
    await loadSources();
    await loadDevices(selectedDevice());
    showStatus(`added ${name} — pick it in the camera list`);
  } catch (err) {
    showBanner(String(err));
  }
}

// While the window is hidden or minimised nobody sees the view, so it asks
// the camera for nothing (a webcam's light would stay on, and an agent's
// pictures would wait behind the view's); it goes on once the page is seen.
function setLive(on) {
  liveOn = on;
  $("live").textContent = on ? "◼ Stop" : "▶ Live";
  clearInterval(liveTimer);
  liveTimer = null;
  if (on && !document.hidden) {
    refreshFrame();
    liveTimer = setInterval(liveTick, 500);
  }
}

function visibilityChanged() {
  if (document.hidden) {
    clearInterval(liveTimer);
    liveTimer = null;
  } else if (liveOn) {
    setLive(true);
  } else if (frameWanted) {
    refreshFrame();
  }
}

// A tick asks for a new picture only once the last one asked for has arrived
// or failed. A new address abandons the picture still on its way, so when
// every picture takes longer than a tick (a network camera, a busy machine)
// a tick that did not wait would leave the view empty for good.
function liveTick() {
  if ($("frame").complete) refreshFrame();
}

// Every address is new, so the view never shows a cached frame. A hidden
// page keeps the wish for when it is shown.
function refreshFrame() {
  if (document.hidden) {
    frameWanted = true;
    return;
  }
  frameWanted = false;
  const device = selectedDevice();
  const query = device ? `&device=${encodeURIComponent(device)}` : "";
  $("frame").src = `${apiBase}/frame.jpg?nonce=${Date.now()}${query}`;
}

// The desktop is grabbed through the portal, far too slowly for a live view.
function applyDeviceKind() {
  if (deviceKind === "screen") {
    setLive(false);
    refreshFrame();
  } else {
    setLive(true);
  }
}

async function runAutofocus() {
  const button = $("focus");
  button.disabled = true;
  showStatus("sweeping the lens…");
  try {
    const { sweep } = await apiCall("/focus", { device: selectedDevice() });
    drawSweepCurve(sweep);
    refreshFrame();
    showStatus(`focus ${sweep.focus}`);
    showBanner(null);
  } catch (err) {
    showBanner(String(err));
    showStatus("focus failed");
  }
  button.disabled = false;
}

// A score the service could not write as a number (null) counts as nothing.
function score(value) {
  return Number.isFinite(value) ? value : 0;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  if (!sorted.length) return 0;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

// Most of a sweep's positions are out of focus, so the median score is the
// curve's floor; a best score within 15 % of it found nothing. Scores below 1
// are noise, so a sweep of blank frames counts as flat too.
function sweepIsFlat(sweep) {
  const baseline = Math.max(1, median(sweep.samples.map((sample) => score(sample.sharpness))));
  return score(sweep.sharpness) < 1.15 * baseline;
}

function drawSweepCurve(sweep) {
  const [low, high] = sweep.range;
  const span = Math.max(1, high - low);
  const peak = Math.max(1, ...sweep.samples.map((sample) => score(sample.sharpness)));
  const x = (focus) => ((focus - low) / span) * 100;
  const points = [...sweep.samples]
    .sort((a, b) => a.focus - b.focus)
    .map((sample) => `${x(sample.focus)},${30 - (score(sample.sharpness) / peak) * 28}`);
  $("curveLine").setAttribute("points", points.join(" "));
  $("curveMark").setAttribute("x1", x(sweep.focus));
  $("curveMark").setAttribute("x2", x(sweep.focus));
  $("curve").removeAttribute("hidden");

  const note = $("curveNote");
  note.textContent = sweepIsFlat(sweep)
    ? `Locked ${sweep.focus}, but the curve is flat — it did not really find focus. Try more light, or move the camera nearer.`
    : `Locked ${sweep.focus} · sharpness ${Math.round(score(sweep.sharpness))} · one clear peak, which is what you want.`;
  note.hidden = false;
}

async function startPairing() {
  try {
    const { info } = await apiCall("/connect/start", {});
    const qr = await fetch(`${apiBase}/connect/qr.svg?nonce=${Date.now()}`);
    $("qrImg").replaceChildren(qrDrawing(await qr.text()));
    $("qrUrl").textContent = info.url;
    $("qrBox").hidden = false;
    showBanner(null);
    showStatus("waiting for your phone to scan…");
    clearInterval(pairingTimer);
    pairingTimer = setInterval(pollPairing, 1500);
  } catch (err) {
    showBanner(String(err));
  }
}

const SVG = "http://www.w3.org/2000/svg";

// The code as a new drawing made of the reply's squares alone: the reply is
// whatever answered on the control API's port, and nothing in it may run in
// this page, so no element or attribute of it is taken over as it stands.
function qrDrawing(text) {
  const parsed = new DOMParser().parseFromString(text, "image/svg+xml").documentElement;
  const drawing = document.createElementNS(SVG, "svg");
  if (parsed?.namespaceURI !== SVG || parsed.localName !== "svg") return drawing;
  const copy = (from, to, names) => {
    for (const name of names) {
      const value = from.getAttribute(name);
      if (value !== null) to.setAttribute(name, value);
    }
  };
  copy(parsed, drawing, ["width", "height", "viewBox", "shape-rendering"]);
  for (const part of parsed.children) {
    if (part.namespaceURI !== SVG) continue;
    if (part.localName === "rect") {
      const rect = document.createElementNS(SVG, "rect");
      copy(part, rect, ["x", "y", "width", "height", "fill"]);
      drawing.append(rect);
    } else if (part.localName === "path") {
      const path = document.createElementNS(SVG, "path");
      copy(part, path, ["d", "fill"]);
      drawing.append(path);
    }
  }
  return drawing;
}

// A phone that streams leaves the session open, so that it can reconnect; one
// that registered a camera is done with it.
async function pollPairing() {
  try {
    const status = await apiCall("/connect/status");
    if (status.liveDevice) {
      clearInterval(pairingTimer);
      pairingTimer = null;
      $("qrBox").hidden = true;
      await loadDevices(status.liveDevice);
      applyDeviceKind();
      showStatus("phone camera connected — live");
    } else if (!status.active) {
      stopPairing();
    } else if (status.registered) {
      const { sources } = await apiCall("/sources");
      const newest = sources.at(-1);
      stopPairing();
      await loadSources();
      await loadDevices(newest ? `net:${newest.name}` : selectedDevice());
      applyDeviceKind();
      showStatus(newest ? `connected ${newest.name}` : "phone connected");
    }
  } catch {
    // The next tick asks again.
  }
}

function stopPairing() {
  clearInterval(pairingTimer);
  pairingTimer = null;
  $("qrBox").hidden = true;
  apiCall("/connect/stop", {}).catch(() => {});
}

// The service judges the numbers: an empty field is 0, anything else goes as typed.
async function saveSettings() {
  try {
    await apiCall("/settings", {
      device: selectedDevice(),
      width: Number($("w").value),
      height: Number($("h").value),
      focusOnStart: $("focusOnStart").checked,
      startMinimised: $("startMinimised").checked,
    });
    showStatus("settings saved");
    showBanner(null);
  } catch (err) {
    showBanner(String(err));
  }
}

function agentSnippet(port) {
  return [
    "ombrix look --out /tmp/view.jpg   # focus, then photograph",
    "ombrix snap --out /tmp/view.jpg   # photograph, no refocus",
    "ombrix focus                      # sweep the lens only",
    "",
    "# or straight over HTTP:",
    `curl -s -o view.jpg http://127.0.0.1:${port}/api/frame.jpg`,
  ].join("\n");
}

document.addEventListener("visibilitychange", visibilityChanged);
boot();
