#!/usr/bin/env bash
# Installs what the program needs, builds it and starts it (as root on Debian 12).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
ombrix_install "${OMBRIX_BUILD_PACKAGES[@]}"
cmake -S . -B build -G Ninja -DBUILD_TESTING=OFF -DOMBRIX_BENCH=OFF
cmake --build build --target ombrix-app
exec build/ombrix-app
