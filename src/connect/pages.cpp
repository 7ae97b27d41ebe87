/*
 * Holds the phone-facing HTML as constant text and builds the result page that registration
 * replies with. The live page streams the phone's camera over a WebSocket to /stream. The manual
 * page posts a camera URL to /register, then reads the heading and paragraph of the result page it
 * gets back. That makes result_page's shape, and the exact title "Connected", part of that
 * exchange. Both pages take the pairing token from their own query parameter t and pass it on in
 * what they send.
 */
#include "connect/pages.hpp"

namespace ombrix::connect {

const std::string_view LIVE_PAGE = R"PAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1, viewport-fit=cover">
<title>Ombrix — this phone as a camera</title>
<style>
:root{color-scheme:dark}
html,body{margin:0;height:100%;background:#000;color:#e7e9ee;font:15px/1.5 system-ui,-apple-system,sans-serif}
#wrap{position:fixed;inset:0;display:flex;flex-direction:column}
#v{flex:1;width:100%;object-fit:cover;background:#000;min-height:0}
#bar{display:flex;align-items:center;gap:.75rem;padding:.8rem 1rem;background:#0f1115}
#dot{width:.7rem;height:.7rem;border-radius:50%;background:#6b7280;flex-shrink:0}
#dot.on{background:#22c55e}
#status{flex:1;font-size:.9rem}
#flip{font:inherit;font-weight:600;padding:.6rem .9rem;border:0;border-radius:.6rem;background:#1c2230;color:#cfe0ff}
#err{padding:1rem;color:#fca5a5}
a{color:#9ab6ff}
</style>
</head>
<body>
<div id="wrap">
<video id="v" autoplay playsinline muted></video>
<div id="bar"><span id="dot"></span><span id="status">Starting camera…</span><button id="flip" type="button">Flip</button></div>
<div id="err" hidden></div>
</div>
<script>
const token = new URLSearchParams(location.search).get('t') || '';
let facing = 'environment';
let stream = null;
let ws = null;
let timer = null;
const canvas = document.createElement('canvas');
const ctx = canvas.getContext('2d');
const video = document.getElementById('v');
const dot = document.getElementById('dot');
const statusText = document.getElementById('status');
const err = document.getElementById('err');

function fail(text) {
  err.hidden = false;
  err.innerHTML = text;
  statusText.textContent = 'not connected';
}

async function startCamera() {
  if (!navigator.mediaDevices || !navigator.mediaDevices.getUserMedia) {
    fail("This browser will not share the camera here. It needs a secure page — if you reached this over http, use the https link, and accept the certificate warning (it's your own computer).");
    return;
  }
  try {
    if (stream) stream.getTracks().forEach(t => t.stop());
    stream = await navigator.mediaDevices.getUserMedia({video: {facingMode: facing}, audio: false});
    video.srcObject = stream;
    await video.play();
    connect();
  } catch (e) {
    fail('Could not open the camera: ' + e + '. Allow camera access and reload.');
  }
}

function connect() {
  if (ws) { try { ws.close(); } catch (e) {} }
  const socket = new WebSocket('wss://' + location.host + '/stream?t=' + encodeURIComponent(token) + '&name=phone');
  socket.binaryType = 'arraybuffer';
  ws = socket;
  // A socket that a newer one replaced (after Flip) still reports its end;
  // it must not stop the newer one's sending, close it or connect again.
  socket.onopen = () => {
    if (socket !== ws) return;
    dot.classList.add('on');
    statusText.textContent = 'Live — your computer sees this camera';
    startSending();
  };
  socket.onclose = () => {
    if (socket !== ws) return;
    dot.classList.remove('on');
    statusText.textContent = 'Reconnecting…';
    stopSending();
    setTimeout(connect, 1500);
  };
  socket.onerror = () => {
    if (socket !== ws) return;
    try { ws.close(); } catch (e) {}
  };
}

function startSending() {
  stopSending();
  timer = setInterval(() => {
    if (!ws || ws.readyState !== WebSocket.OPEN) return;
    if (ws.bufferedAmount > 800000) return;
    if (!video.videoWidth) return;
    canvas.width = video.videoWidth;
    canvas.height = video.videoHeight;
    ctx.drawImage(video, 0, 0);
    canvas.toBlob(blob => {
      if (blob && ws && ws.readyState === WebSocket.OPEN) ws.send(blob);
    }, 'image/jpeg', 0.55);
  }, 100);
}

function stopSending() {
  if (timer) { clearInterval(timer); timer = null; }
}

document.getElementById('flip').onclick = () => {
  facing = facing === 'environment' ? 'user' : 'environment';
  startCamera();
};

startCamera();
</script>
</body>
</html>
)PAGE";

const std::string_view MANUAL_PAGE = R"PAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Connect a phone to Ombrix</title>
<style>
:root{color-scheme:dark}
body{font:16px/1.5 system-ui,sans-serif;margin:0;padding:1.5rem;background:#0f1115;color:#e7e9ee}
h1{font-size:1.3rem}
a.app{display:inline-block;margin:.25rem .5rem .25rem 0;padding:.5rem .9rem;background:#1c2230;color:#cfe0ff;border-radius:.5rem;text-decoration:none}
form{margin-top:1.25rem;display:grid;grid-template-columns:1fr;gap:.6rem}
input{font:inherit;padding:.7rem .8rem;border-radius:.6rem;border:1px solid #2a3140;background:#141926;color:#e7e9ee}
button{font:inherit;font-weight:600;padding:.8rem;border:0;border-radius:.6rem;background:#3b82f6;color:#fff}
code{background:#1c2230;padding:.1rem .35rem;border-radius:.35rem}
</style>
</head>
<body>
<h1>Connect a phone to Ombrix</h1>
<ol>
<li>Install an IP-webcam app: <a class="app" href="https://play.google.com/store/apps/details?id=com.pas.webcam" target="_blank" rel="noopener noreferrer">Android: IP Webcam</a><a class="app" href="https://apps.apple.com/app/ip-camera-lite/id1013455241" target="_blank" rel="noopener noreferrer">iPhone: IP Camera Lite</a></li>
<li>Start its server. It shows a URL like <code>http://192.168.1.50:8080</code>.</li>
<li>Enter it below and tap Connect.</li>
</ol>
<form id="f">
<input name="name" placeholder="a name (e.g. phone)" value="phone" autocapitalize="off" autocorrect="off">
<input name="url" placeholder="http://192.168.1.50:8080/shot.jpg" inputmode="url" autocapitalize="off" autocorrect="off">
<button type="submit">Connect</button>
</form>
<p id="msg"></p>
<script>
const token = new URLSearchParams(location.search).get('t') || '';
const form = document.getElementById('f');
const msg = document.getElementById('msg');
form.addEventListener('submit', async (event) => {
  event.preventDefault();
  const name = form.elements.name.value.trim() || 'phone';
  let url = form.elements.url.value.trim();
  if (!/^(https?:\/\/|rtsp:\/\/)/i.test(url)) url = 'http://' + url;
  if (/^https?:\/\/[^\/]+\/?$/i.test(url)) url = url.replace(/\/$/, '') + '/shot.jpg';
  try {
    const reply = await fetch('/register', {
      method: 'POST',
      headers: {'Content-Type': 'application/x-www-form-urlencoded'},
      body: new URLSearchParams([['token', token], ['name', name], ['url', url]]).toString(),
    });
    const page = new DOMParser().parseFromString(await reply.text(), 'text/html');
    const heading = (page.querySelector('h1') || {}).textContent || '';
    const message = (page.querySelector('p') || {}).textContent || '';
    msg.textContent = '';
    if (heading === 'Connected') {
      msg.innerHTML = '<b>Connected.</b> Look at Ombrix on your computer.';
    } else {
      const bold = document.createElement('b');
      bold.textContent = heading;
      msg.append(bold, ' ' + message);
    }
  } catch (e) {
    msg.textContent = 'Could not reach Ombrix: ' + e;
  }
});
</script>
</body>
</html>
)PAGE";

// Copies the text byte by byte, replacing only the three markup characters, so "a<b & c" becomes
// "a&lt;b &amp; c". The reservation is the input size, and the string grows past it when anything
// is replaced.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The manual page's script reads the first h1 and the first p of this output, so the heading must
// stay in the h1 and the message in the single p after it.
std::string result_page(std::string_view title, std::string_view message) {
  std::string page =
      "<!doctype html><meta charset=utf-8><meta name=viewport "
      "content='width=device-width,initial-scale=1'><style>body{font:16px/1.5 "
      "system-ui,sans-serif;margin:0;padding:2rem;background:#0f1115;color:#e7e9ee}h1{font-size:"
      "1.3rem}</style><h1>";
  // Both title and message are escaped, so an error text containing markup characters, such as one
  // returned by add_source, shows literally.
  page += html_escape(title);
  page += "</h1><p>";
  page += html_escape(message);
  page += "</p>";
  return page;
}

}  // namespace ombrix::connect
