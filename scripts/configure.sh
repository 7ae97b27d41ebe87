# Configures a build tree: ombrix_configure DIR [cmake options...]
# Sourced by the set-up scripts, from the top of the tree.
# shellcheck shell=bash

# The compiler cache, where ccache is installed. Its directory is ccache's own,
# outside the clone, so that a later build on this machine reuses the objects
# of an earlier one, in this clone or in another (paths are taken relative to
# the tree's top, and the build directory is not part of the key).
# Precompiled headers are cached as well, which needs the sloppiness below.
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-12G}"

# mold links a test program in a tenth of the CPU time of the default linker
# (0.3 against 2.9 CPU-seconds), and a tree links some seventy of them.
ombrix_configure() {
  local dir=$1
  shift
  local tools=()
  if command -v ccache >/dev/null; then
    tools+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  if command -v ld.mold >/dev/null; then
    tools+=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=mold -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=mold)
  fi
  cmake -S . -B "$dir" -G Ninja "${tools[@]}" "$@" >/dev/null
}

# Prints how long the set-up has run so far, with what comes next.
ombrix_phase() {
  echo "== $(date -u +%T) (${SECONDS}s) $*" >&2
}
