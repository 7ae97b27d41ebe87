#!/usr/bin/env bash
# Builds the whole tree under sanitizers and runs the whole suite in it:
#   bash scripts/sanitize.sh address   ASan and UBSan, in build-asan/
#   bash scripts/sanitize.sh thread    TSan, in build-tsan/
# Every process of the suite (the tests, the program they start, its helper
# processes) writes its reports to <build>/sanitizer-reports/; the run fails
# when a test fails or when any report was written. GCC's UBSan runtime, next
# to ASan's, ignores log_path and writes to standard error instead; it ends
# the process at its first report, so the test that met it fails. The
# suppressions, each with its reason, are in tests/sanitizers/.
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  address) build=build-asan sanitizers=address,undefined ;;
  thread) build=build-tsan sanitizers=thread ;;
  *)
    echo "usage: $0 address|thread" >&2
    exit 2
    ;;
esac
source scripts/configure.sh
ombrix_configure "$build" -DOMBRIX_WERROR=ON -DOMBRIX_BENCH=OFF -DOMBRIX_SANITIZE="$sanitizers"
cmake --build "$build"

suppressions="$PWD/tests/sanitizers"
reports="$PWD/$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
common="log_path=$reports/report:log_exe_name=1:print_suppressions=0"
export ASAN_OPTIONS="$common:detect_leaks=1:detect_stack_use_after_return=1"
export LSAN_OPTIONS="$common:suppressions=$suppressions/lsan.supp"
export UBSAN_OPTIONS="$common:print_stacktrace=1:halt_on_error=1:suppressions=$suppressions/ubsan.supp"
export TSAN_OPTIONS="$common:suppressions=$suppressions/tsan.supp:second_deadlock_stack=1"

status=0
(cd "$build" && ctest --output-on-failure -j "$(nproc)") || status=$?
shopt -s nullglob
written=("$reports"/report.*)
if ((${#written[@]} > 0)); then
  echo "${#written[@]} process(es) wrote sanitizer reports under $reports:" >&2
  for file in "${written[@]}"; do
    echo "== $file" >&2
    head -n 60 "$file" >&2
  done
  status=1
fi
exit "$status"
