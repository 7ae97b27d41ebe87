/*
 * Matches loosely written names against the fixed KNOBS table and reads or writes the V4L2
 * controls behind them on an open camera. read_control tries a knob's ids in turn and keeps the
 * first that reads as an integer or boolean, together with that id, so apply_control range-checks
 * and writes the very control it read. list_controls and set_control_by_name wrap these in
 * with_open_camera at kControlSize in MJPEG.
 */
#include "camera/controls.hpp"

#include <type_traits>
#include <variant>

#include "platform/text.hpp"

namespace ombrix::camera {
namespace {

bool ignored_in_names(char c) {
  return c == ' ' || c == '_' || c == '-';
}

// Builds the knob's ControlInfo under the knob's own name: a boolean becomes the range 0..1 with
// step 1 and values 0 or 1, and any other kind of control yields none, so read_control goes on to
// its next candidate.
std::optional<ReadControl> describe(const Knob& knob, std::uint32_t id,
                                    const v4l2::ControlDescription& description) {
  return std::visit(
      [&](const auto& control) -> std::optional<ReadControl> {
        using Kind = std::decay_t<decltype(control)>;
        if constexpr (std::is_same_v<Kind, v4l2::IntegerControl>) {
          return ReadControl{{std::string(knob.name), "int", control.min, control.max, control.step,
                              control.default_value, control.value},
                             id};
        } else if constexpr (std::is_same_v<Kind, v4l2::BooleanControl>) {
          return ReadControl{{std::string(knob.name), "bool", 0, 1, 1,
                              control.default_value ? 1 : 0, control.value ? 1 : 0},
                             id};
        } else {
          return std::nullopt;
        }
      },
      description);
}

}  // namespace

// An exact match wins over a prefix, each searched in KNOBS order; only the query is stripped,
// knob names are just lower-cased. Example: "focus-auto" becomes "focusauto" and equals
// "FocusAuto" exactly, while "foc" matches nothing exactly and its prefix search reaches Focus
// first.
const Knob* find_knob(std::string_view name) {
  std::string query;
  for (char c : text::lower_case(name))
    if (!ignored_in_names(c)) query += c;
  for (const Knob& knob : KNOBS)
    if (text::lower_case(knob.name) == query) return &knob;
  for (const Knob& knob : KNOBS)
    if (text::lower_case(knob.name).starts_with(query)) return &knob;
  return nullptr;
}

std::optional<ReadControl> read_control(CameraHandle& camera, const Knob& knob) {
  // Focus, for one, tries focus_relative first and then focus_absolute.
  std::vector<std::uint32_t> candidates;
  if (knob.control) candidates.push_back(*knob.control);
  candidates.insert(candidates.end(), knob.raw.begin(), knob.raw.end());
  for (std::uint32_t id : candidates) {
    auto read = guard_driver("reading a control", [&] { return camera.read_control(id); });
    // A failed read is skipped rather than reported, so a later id can still answer.
    if (!read) continue;
    if (auto found = describe(knob, id, *read)) return found;
  }
  return std::nullopt;
}

std::vector<ReadControl> read_controls(CameraHandle& camera) {
  std::vector<ReadControl> found;
  for (const Knob& knob : KNOBS)
    if (auto read = read_control(camera, knob)) found.push_back(std::move(*read));
  return found;
}

Result<ControlInfo> apply_control(CameraHandle& camera, const Knob& knob, std::int64_t value) {
  const std::string name(knob.name);
  // The returned info comes from this read, so it shows the value before the write.
  auto read = read_control(camera, knob);
  if (!read) return fail("this camera has no " + name + " control");
  const ControlInfo& before = read->info;
  if (value < before.min || value > before.max)
    return fail(name + " takes " + std::to_string(before.min) + ".." + std::to_string(before.max) +
                ", got " + std::to_string(value));
  if (auto set = camera.set_control(read->id, value); !set)
    return fail("set " + name + " = " + std::to_string(value) + ": " + set.error());
  return std::move(read->info);
}

Result<std::vector<ControlInfo>> list_controls(std::string_view id) {
  return with_open_camera(id, kControlSize, PixelFormat::MJPEG,
                          [](CameraHandle& camera) -> Result<std::vector<ControlInfo>> {
                            std::vector<ControlInfo> infos;
                            for (ReadControl& read : read_controls(camera))
                              infos.push_back(std::move(read.info));
                            return infos;
                          });
}

Result<ControlInfo> set_control_by_name(std::string_view id, std::string_view name,
                                        std::int64_t value) {
  const Knob* knob = find_knob(name);
  if (!knob) {
    std::string known;
    for (const Knob& each : KNOBS) known += (known.empty() ? "" : ", ") + std::string(each.name);
    return fail("no control called '" + std::string(name) + "'. This build knows: " + known);
  }
  return with_open_camera(id, kControlSize, PixelFormat::MJPEG, [&](CameraHandle& camera) {
    return apply_control(camera, *knob, value);
  });
}

}  // namespace ombrix::camera
