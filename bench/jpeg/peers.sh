#!/usr/bin/env bash
# Times other JPEG encoders on the same 1920x1080 YUYV frame that
# bench_jpeg_bench encodes, so that the figures sit side by side:
#   ffmpeg's MJPEG encoder (yuyv422 -> yuvj420p -> JPEG), once on its default
#   threads and once on one thread, and GStreamer's videoconvert ! jpegenc
#   quality=88 (to I420, so 4:2:0 like ours).
# Start-up is taken out by running each with two frame counts: per frame =
# (time of many - time of few) / (many - few).
#
#   bench/jpeg/peers.sh [BUILD_DIR]      (default: build-jpeg in the source tree;
#                                         BENCH=path overrides the binary)
#
# Installs its peers from Debian when missing (needs root).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build_dir=${1:-$source_dir/build-jpeg}
bench=${BENCH:-$build_dir/bench/bench_jpeg_bench}
few=${FEW:-20}
many=${MANY:-220}
width=1920
height=1080

need=()
command -v ffmpeg >/dev/null || need+=(ffmpeg)
command -v gst-launch-1.0 >/dev/null || need+=(gstreamer1.0-tools)
for pkg in gstreamer1.0-plugins-base gstreamer1.0-plugins-good; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if ((${#need[@]})); then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"
fi

if [[ ! -x $bench ]]; then
  echo "no $bench: build it first (cmake --build $build_dir --target bench_jpeg_bench)" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
frame=$work/frame.yuv
"$bench" --write-frame="$frame"

seconds() {  # wall time of a command, in seconds
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}

per_frame_ms() {  # label, then a function taking a frame count
  local label=$1 run=$2 t_few t_many
  "$run" 2 >/dev/null 2>&1  # warm the page cache and the libraries
  t_few=$(seconds "$run" "$few")
  t_many=$(seconds "$run" "$many")
  awk -v l="$label" -v a="$t_few" -v b="$t_many" -v m="$many" -v f="$few" 'BEGIN {
    per = (b - a) / (m - f)
    printf "%-38s %7.2f ms/frame   (start-up %.0f ms)\n", l, per * 1000, (a - per * f) * 1000
  }'
}

ffmpeg_run() {  # frames [extra options]
  local frames=$1
  shift
  ffmpeg -hide_banner -loglevel error -nostdin -f rawvideo -pix_fmt yuyv422 \
    -s ${width}x${height} -stream_loop $((frames - 1)) -i "$frame" "$@" \
    -pix_fmt yuvj420p -c:v mjpeg -q:v 3 -f null -
}
ffmpeg_default() { ffmpeg_run "$1"; }
ffmpeg_one_thread() { ffmpeg_run "$1" -threads 1 -filter_threads 1; }

gst_run() {  # frames
  gst-launch-1.0 -q multifilesrc location="$frame" loop=true num-buffers="$1" \
    caps="video/x-raw,format=YUY2,width=$width,height=$height,framerate=30/1" \
    ! videoconvert ! video/x-raw,format=I420 ! jpegenc quality=88 ! fakesink
}

echo "cores (nproc): $(nproc)"
echo "frame: ${width}x${height} YUYV, $few and $many frames per peer"
# Medians of five runs: on a shared machine single runs scatter.
"$bench" --benchmark_filter='EncodeYuyvJpeg|EncodeFromPlanes|PlanesThenEncode|YuyvToRgbThenEncode' \
  --benchmark_repetitions=5 --benchmark_report_aggregates_only=true 2>/dev/null | grep median
per_frame_ms "ffmpeg mjpeg -q:v 3 (default threads)" ffmpeg_default
per_frame_ms "ffmpeg mjpeg -q:v 3 (-threads 1)" ffmpeg_one_thread
per_frame_ms "gst videoconvert ! jpegenc q=88" gst_run
# Sizes of one frame each, to show the peers work at a like quality.
ffmpeg -hide_banner -loglevel error -nostdin -f rawvideo -pix_fmt yuyv422 -s ${width}x${height} \
  -i "$frame" -frames:v 1 -pix_fmt yuvj420p -c:v mjpeg -q:v 3 "$work/ffmpeg.jpg"
gst-launch-1.0 -q filesrc location="$frame" ! rawvideoparse format=yuy2 width=$width \
  height=$height ! videoconvert ! video/x-raw,format=I420 ! jpegenc quality=88 \
  ! filesink location="$work/gst.jpg"
echo "one-frame sizes: ffmpeg $(stat -c %s "$work/ffmpeg.jpg") B," \
  "gstreamer $(stat -c %s "$work/gst.jpg") B (ours: jpeg_bytes above)"
