#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs the whole suite.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
ombrix_install "${OMBRIX_BUILD_PACKAGES[@]}" "${OMBRIX_RUN_PACKAGES[@]}" "${OMBRIX_TEST_PACKAGES[@]}" "${OMBRIX_BROWSER_TEST_PACKAGES[@]}"
command -v npm >/dev/null || ombrix_install "${OMBRIX_NODE_PACKAGES[@]}"
# The browser driver, at the version that package-lock.json pins.
npm ci --no-audit --no-fund
cmake -S . -B build-test -G Ninja -DOMBRIX_WERROR=ON -DOMBRIX_BENCH=OFF
cmake --build build-test
cd build-test
ctest --output-on-failure -j "$(nproc)"
