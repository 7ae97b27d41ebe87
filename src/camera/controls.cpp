#include "camera/controls.hpp"

#include <type_traits>
#include <variant>

namespace ombrix::camera {
namespace {

// Malformed input decodes as none, and its first byte is passed on as it is.
std::optional<char32_t> decode(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) {
    ++at;
    return lead;
  }
  std::size_t length;
  char32_t code;
  if ((lead & 0xe0) == 0xc0) {
    length = 2, code = lead & 0x1f;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, code = lead & 0x0f;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, code = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (at + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xc0) != 0x80) return std::nullopt;
    code = (code << 6) | (byte(at + i) & 0x3f);
  }
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kSmallest[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
    return std::nullopt;
  at += length;
  return code;
}

void encode(char32_t code, std::string& out) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xc0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xe0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  }
}

bool in(char32_t c, char32_t first, char32_t last) {
  return c >= first && c <= last;
}

// Capital and small letter sit side by side, the capital on `parity`.
char32_t pair(char32_t c, char32_t parity) {
  return (c & 1) == parity ? c + 1 : c;
}

char32_t lower(char32_t c) {
  if (in(c, 'A', 'Z')) return c + 0x20;
  if (c < 0x80) return c;
  // Latin-1 and Latin Extended-A
  if (in(c, 0xc0, 0xde) && c != 0xd7) return c + 0x20;
  if (in(c, 0x100, 0x12f) || in(c, 0x132, 0x137) || in(c, 0x14a, 0x177)) return pair(c, 0);
  if (in(c, 0x139, 0x148) || in(c, 0x179, 0x17e)) return pair(c, 1);
  if (c == 0x178) return 0xff;
  // Greek
  if (c == 0x370 || c == 0x372 || c == 0x376) return c + 1;
  if (c == 0x37f) return 0x3f3;
  if (c == 0x386) return 0x3ac;
  if (in(c, 0x388, 0x38a)) return c + 0x25;
  if (c == 0x38c) return 0x3cc;
  if (c == 0x38e || c == 0x38f) return c + 0x3f;
  if (in(c, 0x391, 0x3ab) && c != 0x3a2) return c + 0x20;
  if (c == 0x3cf) return 0x3d7;
  if (in(c, 0x3d8, 0x3ef)) return pair(c, 0);
  if (c == 0x3f4) return 0x3b8;
  if (c == 0x3f7 || c == 0x3fa) return c + 1;
  if (c == 0x3f9) return 0x3f2;
  if (in(c, 0x3fd, 0x3ff)) return c - 0x82;
  // Cyrillic
  if (in(c, 0x400, 0x40f)) return c + 0x50;
  if (in(c, 0x410, 0x42f)) return c + 0x20;
  if (in(c, 0x460, 0x481) || in(c, 0x48a, 0x4bf) || in(c, 0x4d0, 0x52f)) return pair(c, 0);
  if (c == 0x4c0) return 0x4cf;
  if (in(c, 0x4c1, 0x4ce)) return pair(c, 1);
  // Letter-like signs that are letters in disguise
  if (c == 0x2126) return 0x3c9;  // OHM SIGN
  if (c == 0x212a) return 'k';    // KELVIN SIGN
  if (c == 0x212b) return 0xe5;   // ANGSTROM SIGN
  return c;
}

bool ignored_in_names(char c) {
  return c == ' ' || c == '_' || c == '-';
}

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

std::string lower_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    auto code = decode(text, at);
    if (!code) {
      out += text[at++];
    } else if (*code == 0x130) {
      out += "i\xcc\x87";  // i and COMBINING DOT ABOVE
    } else {
      encode(lower(*code), out);
    }
  }
  return out;
}

const Knob* find_knob(std::string_view name) {
  std::string query;
  for (char c : lower_case(name))
    if (!ignored_in_names(c)) query += c;
  for (const Knob& knob : KNOBS)
    if (lower_case(knob.name) == query) return &knob;
  for (const Knob& knob : KNOBS)
    if (lower_case(knob.name).starts_with(query)) return &knob;
  return nullptr;
}

std::optional<ReadControl> read_control(CameraHandle& camera, const Knob& knob) {
  std::vector<std::uint32_t> candidates;
  if (knob.control) candidates.push_back(*knob.control);
  candidates.insert(candidates.end(), knob.raw.begin(), knob.raw.end());
  for (std::uint32_t id : candidates) {
    auto read = guard_driver("reading a control", [&] { return camera.read_control(id); });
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
