#!/usr/bin/env bash
# Builds the fuzz targets with clang, ASan and UBSan in build-fuzz/ and runs
# each one briefly over its committed seeds. A longer run of one target:
#   build-fuzz/tests/fuzz/fuzz_<name> -max_total_time=3600 <dir> tests/fuzz/corpus/<name>
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${OMBRIX_FUZZ_SECONDS:-5}"
source scripts/configure.sh
CC=clang CXX=clang++ ombrix_configure build-fuzz -DOMBRIX_WERROR=ON -DOMBRIX_BENCH=OFF \
  -DBUILD_TESTING=OFF -DOMBRIX_FUZZ=ON
cmake --build build-fuzz --target fuzz_all
for target in build-fuzz/tests/fuzz/fuzz_*; do
  name="${target##*/fuzz_}"
  # New inputs go into a scratch directory, so the committed seeds stay as they are.
  scratch="$(mktemp -d)"
  log="build-fuzz/$name.log"
  status=0
  "$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
    -artifact_prefix="build-fuzz/$name-" -print_final_stats=1 "$scratch" "tests/fuzz/corpus/$name" \
    >"$log" 2>&1 || status=$?
  rm -rf "$scratch"
  echo "fuzz $name: $(grep -o 'number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') runs in ${seconds}s"
  if ((status != 0)); then
    tail -n 40 "$log" >&2
    echo "fuzz $name failed (status $status); the input is in build-fuzz/$name-*" >&2
    exit 1
  fi
done
