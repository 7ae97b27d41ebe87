/*
 * Finds the sharpest focus position of a camera in two passes. focus_sweep opens it in YUYV at
 * kSweepSize; sweep_camera tries to switch autofocus off, starts the stream, steps the focus over
 * its whole range at the coarse step and then at the fine step within one coarse step of the best
 * position. Every position goes through sharpness_at, which scores a frame with frame_sharpness
 * and appends a sample, and the focus is finally set to the best one.
 */
#include "camera/focus.hpp"

#include <algorithm>

#include "camera/controls.hpp"

namespace ombrix::camera {

double frame_sharpness(const v4l2::Frame& frame) {
  const std::uint64_t w = frame.size.width, h = frame.size.height;
  // b is the byte distance between pixels, whose first byte is taken as luma: 2 in YUYV, 3
  // otherwise. The length check needs that byte of the last pixel, so 640x480 YUYV needs more than
  // 614398 bytes.
  const std::uint64_t b = frame.format == PixelFormat::YUYV ? 2 : 3;
  if (w < 3 || h < 3 || frame.bytes.size() <= (w * h - 1) * b) return 0;
  const std::uint8_t* data = frame.bytes.data();
  auto luma = [&](std::uint64_t x, std::uint64_t y) -> int { return data[(y * w + x) * b]; };
  double s1 = 0, s2 = 0;
  std::uint64_t n = 0;
  // Odd rows and columns only, so every 4-neighbour Laplacian stays inside the frame; 640x480
  // gives 239 x 319 samples. The result is the mean of the squares minus the square of the mean.
  for (std::uint64_t y = 1; y + 1 < h; y += 2) {
    for (std::uint64_t x = 1; x + 1 < w; x += 2) {
      const int l =
          luma(x, y - 1) + luma(x, y + 1) + luma(x - 1, y) + luma(x + 1, y) - 4 * luma(x, y);
      s1 += l;
      s2 += static_cast<double>(l) * l;
      ++n;
    }
  }
  if (n == 0) return 0;
  const double mean = s1 / static_cast<double>(n);
  return s2 / static_cast<double>(n) - mean * mean;
}

SweepSteps sweep_steps(std::int64_t min, std::int64_t max, std::int64_t step) {
  SweepSteps steps;
  // Example: range 0..255 with step 1 gives coarse 255/16 = 15 and fine 15/6 = 2; a step of 5
  // raises fine to 5. A coarse step below 2, zero or negative for an inverted range included,
  // becomes 1.
  steps.coarse = (max - min) / 16;
  if (step > steps.coarse) steps.coarse = step;
  if (steps.coarse < 2) steps.coarse = 1;
  steps.fine = steps.coarse / 6;
  if (step > steps.fine) steps.fine = step;
  if (steps.fine == 0) steps.fine = 1;
  return steps;
}

Result<double> sharpness_at(CameraHandle& camera, std::uint32_t focus_id, std::int64_t position,
                            std::vector<FocusSample>& samples) {
  if (auto set = camera.set_control(focus_id, position); !set)
    return fail("set focus " + std::to_string(position) + ": " + set.error());
  // The three frames are discarded, failures included; only the fourth is scored.
  for (int settle = 0; settle < 3; ++settle) (void)camera.take_frame();
  auto frame = camera.take_frame();
  if (!frame) return fail("grab: " + frame.error());
  const double score = frame_sharpness(frame.value());
  samples.push_back({position, score});
  return score;
}

namespace {

// Sweeps run on the small YUYV picture: sharpness is measured on its luma.
constexpr Size kSweepSize{640, 480};

// One pass from `from` to `to`: a strictly greater score moves the best
// position; a score that is not a number never does.
Status<> sweep_pass(CameraHandle& camera, std::uint32_t focus_id, std::int64_t from,
                    std::int64_t to, std::int64_t step, Sweep& sweep) {
  for (std::int64_t p = from; p <= to; p += step) {
    auto score = sharpness_at(camera, focus_id, p, sweep.samples);
    if (!score) return fail(std::move(score).error());
    if (score.value() > sweep.sharpness) {
      sweep.focus = p;
      sweep.sharpness = score.value();
    }
    if (to - p < step) break;  // the next step would pass `to` (or overflow)
  }
  return Done{};
}

// The sweep proper, on the camera opened for it.
Result<Sweep> sweep_camera(std::string_view id, CameraHandle& camera) {
  auto focus = read_control(camera, *find_knob("Focus"));
  if (!focus)
    return fail("camera " + std::string(id) +
                " has no software-adjustable focus, so there is nothing to sweep. Its focus is "
                "fixed or mechanical.");
  const ControlInfo& range = focus->info;
  (void)apply_control(camera, *find_knob("FocusAuto"), 0);

  if (auto started = camera.start_stream(); !started)
    return fail("start stream: " + started.error());

  Sweep sweep;
  sweep.focus = range.min;
  sweep.range[0] = range.min;
  sweep.range[1] = range.max;
  const SweepSteps steps = sweep_steps(range.min, range.max, range.step);
  // An inverted range skips the coarse pass and leaves the best position at range.min.
  if (range.max >= range.min) {
    if (auto pass = sweep_pass(camera, focus->id, range.min, range.max, steps.coarse, sweep); !pass)
      return fail(std::move(pass).error());
  }
  // The fine window is clamped to the range: best 30, coarse 15, range 0..255 gives 15..45 at step
  // 2. Its samples join the coarse ones, so positions may repeat.
  const std::int64_t lo = std::max(range.min, sweep.focus - steps.coarse);
  const std::int64_t hi = std::min(range.max, sweep.focus + steps.coarse);
  if (lo <= hi) {
    if (auto pass = sweep_pass(camera, focus->id, lo, hi, steps.fine, sweep); !pass)
      return fail(std::move(pass).error());
  }
  if (auto set = camera.set_control(focus->id, sweep.focus); !set)
    return fail(std::move(set).error());
  (void)camera.stop_stream();
  return sweep;
}

}  // namespace

Result<Sweep> focus_sweep(std::string_view id) {
  return with_open_camera(id, kSweepSize, PixelFormat::YUYV,
                          [&](CameraHandle& camera) { return sweep_camera(id, camera); });
}

}  // namespace ombrix::camera
