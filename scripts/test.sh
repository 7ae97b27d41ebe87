#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs the whole suite:
# under ASan and UBSan (and TSan when asked), then as it is. Each phase is
# announced with the time taken so far.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
source scripts/configure.sh
ombrix_phase "packages"
ombrix_install "${OMBRIX_BUILD_PACKAGES[@]}" "${OMBRIX_RUN_PACKAGES[@]}" "${OMBRIX_TEST_PACKAGES[@]}" \
  "${OMBRIX_BROWSER_TEST_PACKAGES[@]}" "${OMBRIX_FUZZ_PACKAGES[@]}" "${OMBRIX_TIDY_PACKAGES[@]}"
command -v npm >/dev/null || ombrix_install "${OMBRIX_NODE_PACKAGES[@]}"
# The browser driver, at the version that package-lock.json pins.
npm ci --no-audit --no-fund

ombrix_phase "the build"
ombrix_configure build-test -DOMBRIX_WERROR=ON -DOMBRIX_BENCH=OFF -DOMBRIX_LINE_TABLES=ON
cmake --build build-test

# The program as a desktop program: its Debian package made from build-test,
# validated, installed into a scratch root, started and removed.
ombrix_phase "the package"
bash scripts/package_check.sh build-test

# The pixel kernels as a machine without SIMD runs them: only the tests of the
# encoder and of the capture, in a build of the portable kernels alone (all
# but one of its files come from the compiler cache).
ombrix_phase "the portable kernels"
ombrix_configure build-portable -DOMBRIX_WERROR=ON -DOMBRIX_BENCH=OFF -DOMBRIX_LINE_TABLES=ON -DOMBRIX_SIMD=OFF
cmake --build build-portable --target unit_jpeg_test unit_camera_capture_test
build-portable/tests/unit_jpeg_test
build-portable/tests/unit_camera_capture_test

# And the camera module builds for 64-bit ARM (compiled, not run).
ombrix_phase "the aarch64 compile"
bash scripts/cross_compile.sh build-aarch64

# The fuzz targets, each run briefly, in a clang build of their own.
ombrix_phase "the fuzz targets"
bash scripts/fuzz_smoke.sh

# A failure from here on fails the run, after the whole suite below has run.
failed=()

# clang-tidy's checks over src/, as build-test compiles it (see .clang-tidy),
# on what the builds and suites below leave of the processors: at the lowest
# priority for the processor and the disk, it takes nothing that they ask for,
# and the suites mostly wait on their programs. Its findings come after the
# suites.
ombrix_phase "clang-tidy, beside what follows"
tidy_log=$(mktemp)
nice -n 19 ionice -c 3 bash scripts/tidy.sh build-test >"$tidy_log" 2>&1 &
tidy=$!

# The whole suite under ASan and UBSan, in a build of its own, on every run;
# OMBRIX_SANITIZERS="address thread" adds TSan, and an empty value runs
# neither.
for sanitizer in ${OMBRIX_SANITIZERS-address}; do
  ombrix_phase "the suite under the $sanitizer sanitizer"
  bash scripts/sanitize.sh "$sanitizer" || failed+=("the suite under the $sanitizer sanitizer")
done

# The whole suite, last, so that its summary ends the run (with clang-tidy's
# findings after it).
ombrix_phase "the suite"
(cd build-test && ctest --output-on-failure -j "$(nproc)") || failed+=("the suite")
ombrix_phase "clang-tidy's findings"
wait "$tidy" || failed+=("clang-tidy")
cat "$tidy_log" >&2
rm -f "$tidy_log"
ombrix_phase "done"
if ((${#failed[@]})); then
  for what in "${failed[@]}"; do echo "failed: $what (see above)" >&2; done
  exit 1
fi
