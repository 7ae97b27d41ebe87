#!/bin/bash
# Runs clang-tidy with the checks in .clang-tidy over every source file in
# src/, as the build in the given directory (default build-test) compiles it,
# one clang-tidy for each processor. Only src/ is checked, each file once:
# tests, benchmarks and tools are not, nor headers outside src/. Installs
# clang-tidy when it is missing. Exits non-zero when anything is reported.
#   scripts/tidy.sh [build-dir] [jobs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-test}
jobs=${2:-$(nproc)}
if [[ ! -f $build/compile_commands.json ]]; then
  echo "no compile_commands.json in $build: configure the build first" >&2
  exit 2
fi
find_tools() {
  runner=$(command -v run-clang-tidy-14 || command -v run-clang-tidy || true)
  tidy=$(command -v clang-tidy-14 || command -v clang-tidy || true)
}
find_tools
if [[ -z $runner || -z $tidy ]]; then
  source "$root/scripts/packages.sh"
  ombrix_install "${OMBRIX_TIDY_PACKAGES[@]}"
  find_tools
fi
if [[ -z $runner || -z $tidy ]]; then
  echo "clang-tidy is missing: install clang-tidy" >&2
  exit 2
fi
cd "$root"
# The whole run is kept and read afterwards: a reader that stopped at the first
# finding would end the run there, and a run that failed would pass for clean.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
started=$SECONDS
status=0
"$runner" -quiet -p "$build" -clang-tidy-binary "$tidy" -j "$jobs" "^$root/src/.*\.cpp$" >"$log" 2>&1 ||
  status=$?
sed -e 's/\x1b\[[0-9;]*m//g' "$log" |
  grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^Enabled checks:|^clang-tidy-14 -|^/usr/bin/clang-tidy|^$' >&2 || true
findings=$(sed -e 's/\x1b\[[0-9;]*m//g' "$log" | grep -c -E '(warning|error):' || true)
echo "clang-tidy: $findings findings, $((SECONDS - started)) s on $jobs processes" >&2
if ((findings > 0 || status != 0)); then exit 1; fi
exit 0
