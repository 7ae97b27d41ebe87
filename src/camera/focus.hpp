#pragma once
// The autofocus sweep: drive the focus across its range, score a frame at
// each position, and leave the focus where the picture was sharpest.

#include <cstdint>
#include <string_view>
#include <vector>

#include "camera/access.hpp"
#include "platform/result.hpp"

namespace ombrix::camera {

struct FocusSample {
  std::int64_t focus = 0;
  double sharpness = 0;
};

struct Sweep {
  std::int64_t focus = 0;
  double sharpness = -1.0;
  std::vector<FocusSample> samples;
  std::int64_t range[2] = {0, 0};
};

// Blocking; holds CAMERA_LOCK for the whole sweep.
Result<Sweep> focus_sweep(std::string_view id);

// Sets the focus control `focus_id` to `position`, lets three frames pass,
// scores the next one and appends it to `samples`.
Result<double> sharpness_at(CameraHandle& camera, std::uint32_t focus_id, std::int64_t position,
                            std::vector<FocusSample>& samples);

// The variance of the Laplacian of the luma over every second pixel of every
// second row; 0 for frames too small or too short to measure.
double frame_sharpness(const v4l2::Frame& frame);

// The coarse step over the whole range and the fine step around the best
// coarse position, both at least the control's own step and at least 1.
struct SweepSteps {
  std::int64_t coarse = 1;
  std::int64_t fine = 1;
};
SweepSteps sweep_steps(std::int64_t min, std::int64_t max, std::int64_t step);

}  // namespace ombrix::camera
