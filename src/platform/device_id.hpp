#pragma once
// The text that names a device in every request, shell command and the
// settings, and what it names. The forms are told apart by exact,
// case-sensitive comparison: "screen", "net:" and a source name, "live:" and
// a feed name, and anything else (the empty text included) a camera.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ombrix {

// A USB camera. The id travels to the camera layer as it was written; it
// names /dev/video<index> when it is a camera index.
struct CameraId {
  std::string id;
  std::optional<std::uint32_t> index;

  bool operator==(const CameraId&) const = default;
};
struct ScreenId {
  bool operator==(const ScreenId&) const = default;
};
// A registered network camera, by its source name.
struct NetworkId {
  std::string name;

  bool operator==(const NetworkId&) const = default;
};
// A connected phone, by its feed name.
struct LiveId {
  std::string name;

  bool operator==(const LiveId&) const = default;
};

using DeviceId = std::variant<CameraId, ScreenId, NetworkId, LiveId>;

DeviceId parse_device_id(std::string_view text);

// The text of the id: parse_device_id(device_id_text(id)) == id for every id
// that parse_device_id gives.
std::string device_id_text(const DeviceId& id);

// One optional "+", then decimal digits whose value fits in 32 bits (leading
// zeros allowed); anything else is no camera index.
std::optional<std::uint32_t> camera_index(std::string_view text);

}  // namespace ombrix
