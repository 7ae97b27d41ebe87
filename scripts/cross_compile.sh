#!/usr/bin/env bash
# Compiles the camera module (capture, controls, the encoder and its pixel
# kernels, the V4L2 layer) for 64-bit ARM with Debian's cross compiler, to
# prove that it builds without x86 SIMD. Nothing is linked or run.
#
#   scripts/cross_compile.sh [WORK_DIR]     (default: build-aarch64)
set -euo pipefail
cd "$(dirname "$0")/.."
work=${1:-build-aarch64}
cxx=aarch64-linux-gnu-g++
command -v "$cxx" >/dev/null || { echo "no $cxx: install g++-aarch64-linux-gnu" >&2; exit 1; }

# The cross compiler brings the C library and kernel headers for ARM; the JPEG
# library's headers come from the host. Only jconfig.h lives under the host's
# architecture directory, and it is used only if everything it defines is a
# setting of the library itself, not of the architecture; anything else stops
# the compile rather than risk building against the wrong layout.
include=$work/include
rm -rf "$work" && mkdir -p "$include"
for header in jpeglib.h jmorecfg.h jerror.h; do
  cp "/usr/include/$header" "$include/"
done
jconfig=$(find /usr/include -name jconfig.h -path "*$(gcc -print-multiarch)*" | head -n 1)
[[ -n $jconfig ]] || { echo "no jconfig.h for the host: install libjpeg62-turbo-dev" >&2; exit 1; }
unknown=$(grep -E '^[[:space:]]*#[[:space:]]*define' "$jconfig" | awk '{print $2}' |
  grep -vxE 'JPEG_LIB_VERSION|LIBJPEG_TURBO_VERSION|LIBJPEG_TURBO_VERSION_NUMBER|C_ARITH_CODING_SUPPORTED|D_ARITH_CODING_SUPPORTED|MEM_SRCDST_SUPPORTED|WITH_SIMD|BITS_IN_JSAMPLE' || true)
if [[ -n $unknown ]]; then
  echo "$jconfig defines what may depend on the architecture: $unknown" >&2
  exit 1
fi
cp "$jconfig" "$include/"

# The compiler cache serves an unchanged file, as in the other builds.
launcher=()
command -v ccache >/dev/null && launcher=(ccache)
sources=(src/camera/*.cpp src/platform/v4l2/*.cpp src/platform/text.cpp)
for source in "${sources[@]}"; do
  object=$work/$(echo "$source" | tr / _).o
  "${launcher[@]}" "$cxx" -std=c++20 -O2 -Wall -Wextra -Werror -ffp-contract=off \
    -Isrc -isystem "$include" -c "$source" -o "$object"
done
echo "compiled ${#sources[@]} files of the camera module for aarch64"
