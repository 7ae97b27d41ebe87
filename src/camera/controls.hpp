#pragma once
// The camera settings this program knows, as one fixed table of named
// controls, and the reading and writing of them on an open camera.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "camera/access.hpp"
#include "platform/result.hpp"

namespace ombrix::camera {

struct Knob {
  // The control the knob stands for first; none for a knob known only by raw ids.
  std::optional<std::uint32_t> control;
  std::string_view name;
  // Further controls that count as this knob, tried after `control` in order.
  std::span<const std::uint32_t> raw;
};

namespace detail {
inline constexpr std::uint32_t kFocusAbsolute[] = {v4l2::cid::focus_absolute};
inline constexpr std::uint32_t kFocusAuto[] = {v4l2::cid::focus_auto};
inline constexpr std::uint32_t kZoomAbsolute[] = {v4l2::cid::zoom_absolute};
inline constexpr std::uint32_t kPanAbsolute[] = {v4l2::cid::pan_absolute};
inline constexpr std::uint32_t kTiltAbsolute[] = {v4l2::cid::tilt_absolute};
inline constexpr std::uint32_t kExposureAbsolute[] = {v4l2::cid::exposure_absolute};
}  // namespace detail

inline constexpr std::array<Knob, 12> KNOBS{{
    {v4l2::cid::focus_relative, "Focus", detail::kFocusAbsolute},
    {std::nullopt, "FocusAuto", detail::kFocusAuto},
    {v4l2::cid::zoom_relative, "Zoom", detail::kZoomAbsolute},
    {v4l2::cid::pan_relative, "Pan", detail::kPanAbsolute},
    {v4l2::cid::tilt_relative, "Tilt", detail::kTiltAbsolute},
    {v4l2::cid::exposure, "Exposure", detail::kExposureAbsolute},
    {v4l2::cid::brightness, "Brightness", {}},
    {v4l2::cid::contrast, "Contrast", {}},
    {v4l2::cid::saturation, "Saturation", {}},
    {v4l2::cid::sharpness, "Sharpness", {}},
    {v4l2::cid::gain, "Gain", {}},
    {v4l2::cid::white_balance_temperature, "WhiteBalance", {}},
}};

// The size a camera is opened at when only its controls are wanted.
inline constexpr Size kControlSize{640, 480};

struct ControlInfo {
  std::string name;  // the knob's name, never the caller's spelling
  std::string kind;  // "int" or "bool"
  std::int64_t min = 0;
  std::int64_t max = 0;
  std::int64_t step = 0;
  std::int64_t default_value = 0;
  std::int64_t value = 0;

  bool operator==(const ControlInfo&) const = default;
};

// A control as read, with the V4L2 control that answered: a later write on
// the same camera goes there.
struct ReadControl {
  ControlInfo info;
  std::uint32_t id = 0;

  bool operator==(const ReadControl&) const = default;
};

// A loosely written name: case (by full Unicode lower-casing), spaces, "_"
// and "-" do not matter, and a prefix finds the first knob it begins. The
// empty name finds Focus.
const Knob* find_knob(std::string_view name);

// The knob's controls in turn, each through guard_driver; none when no
// candidate can be read as an integer or a boolean.
std::optional<ReadControl> read_control(CameraHandle& camera, const Knob& knob);

// Every knob that can be read, in KNOBS order.
std::vector<ReadControl> read_controls(CameraHandle& camera);

// Sets the knob after a range check (both bounds allowed, the step is not
// enforced) and answers the control as it was before the change.
Result<ControlInfo> apply_control(CameraHandle& camera, const Knob& knob, std::int64_t value);

// Blocking; each holds CAMERA_LOCK for the whole operation.
Result<std::vector<ControlInfo>> list_controls(std::string_view id);
Result<ControlInfo> set_control_by_name(std::string_view id, std::string_view name,
                                        std::int64_t value);

}  // namespace ombrix::camera
