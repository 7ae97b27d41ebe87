/*
 * Lists cameras by enumerating video devices inside a driver guard, opening each one to check for
 * a Focus control, and stable-sorting the survivors with camera_order. first_camera is just the
 * head of that sorted list, so each call repeats the whole probe.
 */
#include "camera/listing.hpp"

#include <algorithm>

#include "camera/access.hpp"
#include "camera/controls.hpp"

namespace ombrix::camera {
namespace {

std::uint32_t order_number(const std::string& id) {
  // An id with no index maps to the largest value, so it sorts after every numbered camera.
  return ombrix::camera_index(id).value_or(0xffffffffu);
}

std::optional<CameraDevice> probe(const v4l2::DeviceEntry& entry) {
  const std::string id = std::to_string(entry.number);
  auto focusable = with_open_camera(id, kControlSize, PixelFormat::MJPEG, [](CameraHandle& camera) {
    const auto controls = read_controls(camera);
    return Result<bool>(std::any_of(controls.begin(), controls.end(), [](const ReadControl& read) {
      return read.info.name == "Focus";
    }));
  });
  // A camera that cannot be opened, or whose probe fails, is skipped rather than failing the list.
  if (!focusable) return std::nullopt;
  return CameraDevice{id, entry.name.value_or(entry.path), "Video4Linux Device @ " + entry.path,
                      *focusable};
}

}  // namespace

std::vector<CameraDevice> list_cameras() {
  auto entries = guard_driver("listing cameras", [] { return v4l2::enumerate(); });
  if (!entries) return {};
  std::vector<CameraDevice> cameras;
  for (const v4l2::DeviceEntry& entry : *entries)
    if (auto camera = probe(entry)) cameras.push_back(std::move(*camera));
  // Stable, so ties (such as two unnumbered ids) keep enumeration order.
  std::stable_sort(cameras.begin(), cameras.end(), camera_order);
  return cameras;
}

std::optional<CameraDevice> first_camera() {
  auto cameras = list_cameras();
  if (cameras.empty()) return std::nullopt;
  return std::move(cameras.front());
}

bool camera_order(const CameraDevice& a, const CameraDevice& b) {
  // When exactly one is focusable, that one goes first regardless of number.
  if (a.focusable != b.focusable) return a.focusable;
  return order_number(a.id) < order_number(b.id);
}

}  // namespace ombrix::camera
