#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs the whole suite.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
ombrix_install "${OMBRIX_BUILD_PACKAGES[@]}" "${OMBRIX_TEST_PACKAGES[@]}"
cmake -S . -B build-test -G Ninja -DOMBRIX_WERROR=ON -DOMBRIX_BENCH=OFF
cmake --build build-test
cd build-test
ctest --output-on-failure -j "$(nproc)"
cd ..
ombrix_install "${OMBRIX_FUZZ_PACKAGES[@]}"
bash scripts/fuzz_smoke.sh
