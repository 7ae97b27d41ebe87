#pragma once
// The USB cameras of the machine, in the order a caller should prefer them:
// cameras whose focus can be set from software first, then by number.

#include <optional>
#include <string>
#include <vector>

namespace ombrix::camera {

struct CameraDevice {
  std::string id;           // N of /dev/videoN, in decimal
  std::string name;         // the kernel's name, else the device path
  std::string description;  // "Video4Linux Device @ " + the device path
  bool focusable = false;   // offers a readable Focus control

  bool operator==(const CameraDevice&) const = default;
};

// Opens every camera in turn (CAMERA_LOCK held for each one, not for the walk
// over /dev). Never fails: any failure of the walk gives the empty list, and a
// camera that cannot be opened is left out. Blocking.
std::vector<CameraDevice> list_cameras();

std::optional<CameraDevice> first_camera();

// Whether `a` goes before `b`: focusable first, then the smaller number; an
// id that is not a number goes after all numbers.
bool camera_order(const CameraDevice& a, const CameraDevice& b);

}  // namespace ombrix::camera
