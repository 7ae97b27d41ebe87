# The Debian packages each use of the tree needs. Sourced by the set-up scripts.
# shellcheck shell=bash
OMBRIX_BUILD_PACKAGES=(
  cmake ninja-build g++ pkg-config
  libboost-dev libnghttp2-dev nlohmann-json3-dev libjpeg62-turbo-dev
)
OMBRIX_TEST_PACKAGES=(
  googletest libgtest-dev libgmock-dev
  curl nghttp2-client
)

# Installs only what is missing, so a second run costs a package query.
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
