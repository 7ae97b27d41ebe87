/*
 * Turns device name text into a DeviceId variant and back: exact prefixes pick the screen, network
 * or live form, and anything else becomes a camera with an optional 32-bit index.
 */
#include "platform/device_id.hpp"

#include "platform/text.hpp"

namespace ombrix {
namespace {

constexpr std::string_view kScreen = "screen";
constexpr std::string_view kNetwork = "net:";
constexpr std::string_view kLive = "live:";

template <class... Ways>
struct Overloaded : Ways... {
  using Ways::operator()...;
};
// Spelled out for clang 14, which deduces no aggregate's arguments.
template <class... Ways>
Overloaded(Ways...) -> Overloaded<Ways...>;

}  // namespace

DeviceId parse_device_id(std::string_view text) {
  if (text == kScreen) return ScreenId{};
  // Checked before the camera case, so "net:cam1" names the source "cam1", never a camera.
  if (text.starts_with(kNetwork)) return NetworkId{std::string(text.substr(kNetwork.size()))};
  if (text.starts_with(kLive)) return LiveId{std::string(text.substr(kLive.size()))};
  // The camera keeps the whole text; "+7" and "007" both give index 7, while "video0" gives none.
  return CameraId{std::string(text), camera_index(text)};
}

std::string device_id_text(const DeviceId& id) {
  return std::visit(Overloaded{
                        [](const CameraId& camera) { return camera.id; },
                        [](const ScreenId&) { return std::string(kScreen); },
                        [](const NetworkId& source) { return std::string(kNetwork) + source.name; },
                        [](const LiveId& feed) { return std::string(kLive) + feed.name; },
                    },
                    id);
}

std::optional<std::uint32_t> camera_index(std::string_view text) {
  // 0xffffffff caps the value at the largest 32-bit number, so the cast below cannot truncate.
  auto index = text::parse_decimal(text, 0xffffffffu, text::Plus::allowed);
  if (!index) return std::nullopt;
  return static_cast<std::uint32_t>(*index);
}

}  // namespace ombrix
