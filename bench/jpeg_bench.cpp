// Per-frame cost of turning a 1920x1080 YUYV camera frame into a JPEG:
//   EncodeYuyvJpeg        the capture's path (one pass to planes, then encoder)
//   YuyvToRgbThenEncode   the plain path it must equal byte for byte
//   EncodeFromPlanes      the encoder alone, fed finished planes: the floor
//   PlanesThenEncode      conversion, then encoder, both on one thread
//   YuyvToPlanes          the conversion alone, for the breakdown
// Wall-clock time: the capture's path uses a second thread.
//
//   bench_jpeg_bench --write-frame=FILE  writes the frame (raw YUYV) and exits,
//   so that other encoders can be timed on the very same bytes
//   (bench/jpeg/peers.sh).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "camera/jpeg.hpp"

namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;

std::uint8_t byte(double v) {
  return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
}

// A scene with what a webcam sees: smooth shading, hard edges, a patch of
// fine texture, saturated objects and sensor noise on everything.
std::vector<std::uint8_t> scene() {
  std::vector<std::uint8_t> f(2 * static_cast<std::size_t>(kWidth) * kHeight);
  std::mt19937 random(1080);
  std::normal_distribution<double> noise(0.0, 3.0);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; x += 2) {
      auto luma = [&](std::uint32_t px) {
        double v = 60 + 120.0 * px / kWidth + 40 * std::sin(y / 90.0);
        const double dx = px - 1300.0, dy = y - 500.0;
        if (dx * dx + dy * dy < 250.0 * 250.0) v = 200 - std::sqrt(dx * dx + dy * dy) / 4;
        if (px > 200 && px < 700 && y > 600 && y < 950) v = ((px / 6 + y / 6) % 2) ? 210 : 40;
        return byte(v + noise(random));
      };
      double u = 128 + 40 * std::cos(x / 300.0), v = 128 + 30 * std::sin(y / 200.0);
      const double dx = x - 1300.0, dy = y - 500.0;
      if (dx * dx + dy * dy < 250.0 * 250.0) u = 60, v = 220;  // a red ball
      if (x > 1500 && x < 1800 && y > 800 && y < 1000) u = 230, v = 90;
      std::uint8_t* g = &f[2 * (static_cast<std::size_t>(y) * kWidth + x)];
      g[0] = luma(x);
      g[1] = byte(u + noise(random));
      g[2] = luma(x + 1);
      g[3] = byte(v + noise(random));
    }
  }
  return f;
}

const std::vector<std::uint8_t>& frame() {
  static const std::vector<std::uint8_t> f = scene();
  return f;
}

void report(benchmark::State& state, std::size_t jpeg_bytes) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame().size()));
  state.counters["jpeg_bytes"] = static_cast<double>(jpeg_bytes);
}

void EncodeYuyvJpeg(benchmark::State& state) {
  std::size_t size = 0;
  for (auto _ : state) {
    auto jpeg = ombrix::camera::encode_yuyv_jpeg(frame(), kWidth, kHeight);
    if (!jpeg.ok()) state.SkipWithError(jpeg.error().c_str());
    size = jpeg->size();
    benchmark::DoNotOptimize(jpeg->data());
  }
  report(state, size);
}

void YuyvToRgbThenEncode(benchmark::State& state) {
  std::size_t size = 0;
  for (auto _ : state) {
    auto rgb = ombrix::camera::yuyv_to_rgb(frame(), kWidth, kHeight);
    auto jpeg = ombrix::camera::encode_rgb_jpeg(*rgb, kWidth, kHeight);
    if (!jpeg.ok()) state.SkipWithError(jpeg.error().c_str());
    size = jpeg->size();
    benchmark::DoNotOptimize(jpeg->data());
  }
  report(state, size);
}

void EncodeFromPlanes(benchmark::State& state) {
  const auto planes = ombrix::camera::yuyv_to_ycc_planes(frame(), kWidth, kHeight);
  std::size_t size = 0;
  for (auto _ : state) {
    auto jpeg = ombrix::camera::encode_ycc_planes(*planes);
    if (!jpeg.ok()) state.SkipWithError(jpeg.error().c_str());
    size = jpeg->size();
    benchmark::DoNotOptimize(jpeg->data());
  }
  report(state, size);
}

void PlanesThenEncode(benchmark::State& state) {
  std::size_t size = 0;
  for (auto _ : state) {
    const auto planes = ombrix::camera::yuyv_to_ycc_planes(frame(), kWidth, kHeight);
    auto jpeg = ombrix::camera::encode_ycc_planes(*planes);
    if (!jpeg.ok()) state.SkipWithError(jpeg.error().c_str());
    size = jpeg->size();
    benchmark::DoNotOptimize(jpeg->data());
  }
  report(state, size);
}

void YuyvToPlanes(benchmark::State& state) {
  for (auto _ : state) {
    auto planes = ombrix::camera::yuyv_to_ycc_planes(frame(), kWidth, kHeight);
    benchmark::DoNotOptimize(planes->y.data());
  }
  report(state, 0);
}

#define OMBRIX_FRAME_BENCH(name) \
  BENCHMARK(name)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime()
OMBRIX_FRAME_BENCH(EncodeYuyvJpeg);
OMBRIX_FRAME_BENCH(YuyvToRgbThenEncode);
OMBRIX_FRAME_BENCH(EncodeFromPlanes);
OMBRIX_FRAME_BENCH(PlanesThenEncode);
OMBRIX_FRAME_BENCH(YuyvToPlanes);

bool write_frame(const char* path) {
  std::FILE* out = std::fopen(path, "wb");
  if (out == nullptr) return false;
  const bool ok = std::fwrite(frame().data(), 1, frame().size(), out) == frame().size();
  return std::fclose(out) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  const char* const flag = "--write-frame=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0) {
      if (write_frame(argv[i] + std::strlen(flag))) return 0;
      std::perror(argv[i] + std::strlen(flag));
      return 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
