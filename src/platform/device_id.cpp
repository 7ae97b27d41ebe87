#include "platform/device_id.hpp"

namespace ombrix {
namespace {

constexpr std::string_view kScreen = "screen";
constexpr std::string_view kNetwork = "net:";
constexpr std::string_view kLive = "live:";

template <class... Ways>
struct Overloaded : Ways... {
  using Ways::operator()...;
};

}  // namespace

DeviceId parse_device_id(std::string_view text) {
  if (text == kScreen) return ScreenId{};
  if (text.starts_with(kNetwork)) return NetworkId{std::string(text.substr(kNetwork.size()))};
  if (text.starts_with(kLive)) return LiveId{std::string(text.substr(kLive.size()))};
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
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Leading zeros keep the value small, so any length of them is allowed.
    if (value > 0xffffffffu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace ombrix
