// Asks the program for the control API's port, then reads the settings from
// the API like any other client would.
let apiBase = "http://127.0.0.1:7777/api";

async function boot() {
  const status = document.getElementById("status");
  try {
    const { invoke } = await import("./core.js");
    apiBase = "http://127.0.0.1:" + (await invoke("api_port")) + "/api";
  } catch {
    // Opened outside the window: keep the default port.
  }
  try {
    const reply = await fetch(apiBase + "/settings");
    if (!reply.ok) throw new Error("HTTP " + reply.status);
    const settings = await reply.json();
    status.textContent = "Eyes on " + apiBase;
    document.getElementById("settings").textContent = JSON.stringify(settings, null, 2);
  } catch (error) {
    status.textContent = "Ombrix's camera service is not answering: " + error;
  }
}

boot();
