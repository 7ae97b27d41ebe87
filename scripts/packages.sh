# The Debian packages each use of the tree needs. Sourced by the set-up scripts.
# shellcheck shell=bash

# Building the program, and what it runs: the capture pipelines are GStreamer
# programs started as child processes (x264enc is in -ugly, H.264 RTSP cameras
# need -libav's decoders). ccache keeps compiled objects for the next build,
# and mold links faster than the default linker.
OMBRIX_BUILD_PACKAGES=(
  cmake ninja-build g++ pkg-config ccache mold
  libboost-dev libnghttp2-dev libssl-dev libqrencode-dev nlohmann-json3-dev
  libjpeg62-turbo-dev libglib2.0-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev libayatana-appindicator3-1
  coreutils gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-ugly gstreamer1.0-libav gstreamer1.0-pipewire
)

# Running it: curl for the README's examples, and, on a machine without a
# display, an X server and a session bus of its own to start the window on.
OMBRIX_RUN_PACKAGES=(
  curl xvfb dbus-daemon fonts-dejavu-core
)

# The tests talk to real peers: curl and nghttp2's clients, an RTSP server and a
# fake screen-capture portal (PyGObject on a private D-Bus bus), a PipeWire
# daemon with a test video node, ffprobe to check recordings; the desktop tests
# run an X server of their own (Xvfb), close windows with python3-xlib and take
# screenshots with ImageMagick; the pairing server is checked with a TLS client,
# a QR decoder with an SVG renderer, and network namespaces that give it a LAN
# address. The camera module is also compiled for 64-bit ARM, with Debian's
# cross compiler.
OMBRIX_TEST_PACKAGES=(
  googletest libgtest-dev libgmock-dev
  curl nghttp2-client
  python3-gi gir1.2-glib-2.0 gir1.2-gst-rtsp-server-1.0
  dbus-daemon libglib2.0-bin
  pipewire pipewire-bin wireplumber libspa-0.2-modules
  ffmpeg
  xvfb python3-xlib imagemagick
  g++-aarch64-linux-gnu
  openssl zbar-tools librsvg2-bin iproute2
)

# The fuzz targets: clang with libFuzzer and the sanitizer runtimes.
OMBRIX_FUZZ_PACKAGES=(
  clang libclang-rt-14-dev
)

# Installs only what is missing, so a second run costs a package query, and
# only what is named with what it depends on: a package's recommendations
# (documentation, speech models, desktop services) are not what the program
# or its tests use, so each list above names everything they need.
ombrix_install() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  if ((${#missing[@]})); then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# The desktop page's tests drive a real browser, and start the program on an X
# server and a session bus of their own. Node and npm for the browser's driver
# come from Debian only on a machine that has none from elsewhere.
OMBRIX_BROWSER_TEST_PACKAGES=(chromium xvfb dbus-daemon)
OMBRIX_NODE_PACKAGES=(nodejs npm)
