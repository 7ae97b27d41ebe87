#!/bin/bash
# Runs clang-tidy with the checks in .clang-tidy over every source file in
# src/, as the build in the given directory (default build-test) compiles it.
# Exits non-zero when anything is reported.
#   scripts/tidy.sh [build-dir] [jobs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-test}
jobs=${2:-$(nproc)}
if [[ ! -f $build/compile_commands.json ]]; then
  echo "no compile_commands.json in $build: configure the build first" >&2
  exit 2
fi
runner=$(command -v run-clang-tidy-14 || command -v run-clang-tidy || true)
tidy=$(command -v clang-tidy-14 || command -v clang-tidy || true)
if [[ -z $runner || -z $tidy ]]; then
  echo "clang-tidy is missing: install clang-tidy" >&2
  exit 2
fi
cd "$root"
"$runner" -quiet -p "$build" -clang-tidy-binary "$tidy" -j "$jobs" "^$root/src/" 2>&1 |
  grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^Enabled checks:|^clang-tidy-14 -|^$' |
  tee /dev/stderr | grep -q -E '(warning|error):' && exit 1
exit 0
