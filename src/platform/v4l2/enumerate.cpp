// The listing of video devices: /dev in directory order, names from sysfs.

#include <fcntl.h>

#include <cerrno>
#include <limits>

#include "platform/v4l2/internal.hpp"

namespace ombrix::v4l2 {
namespace {

// A sysfs name is a few dozen bytes; anything beyond this is not a name.
constexpr std::size_t kMaxNameBytes = 4096;

// Decodes one UTF-8 sequence at `at`; answers the code point and advances,
// or none for a malformed, overlong or surrogate sequence.
std::optional<char32_t> decode_one(std::string_view text, std::size_t& at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  std::size_t length;
  char32_t point;
  if (lead < 0x80) {
    ++at;
    return lead;
  } else if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    point = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    point = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    point = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (at + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    unsigned char next = byte(at + i);
    if ((next & 0xc0) != 0x80) return std::nullopt;
    point = (point << 6) | (next & 0x3f);
  }
  if ((length == 3 && point < 0x800) || (length == 4 && point < 0x10000) || point > 0x10ffff ||
      (point >= 0xd800 && point <= 0xdfff))
    return std::nullopt;
  at += length;
  return point;
}

bool valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();)
    if (!decode_one(text, at)) return false;
  return true;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Removes Unicode white space at both ends of valid UTF-8 text.
std::string trim(std::string_view text) {
  std::size_t begin = text.size(), end = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t start = at;
    char32_t c = *decode_one(text, at);
    if (!is_white_space(c)) {
      if (begin == text.size()) begin = start;
      end = at;
    }
  }
  if (begin >= end) return {};
  return std::string(text.substr(begin, end - begin));
}

std::optional<std::string> read_text_file(Seam& seam, const std::string& path) {
  int raw = seam.open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return std::nullopt;
  Descriptor fd(seam, raw);
  std::string text;
  char chunk[512];
  while (text.size() <= kMaxNameBytes) {
    ssize_t got = seam.read(fd.get(), chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  if (text.size() > kMaxNameBytes || !valid_utf8(text)) return std::nullopt;
  return text;
}

// All decimal digits of the name, in order, as one number. Digits that do
// not fit 32 bits name no device a caller could ask for by number, so such
// an entry is left out rather than failing the whole listing.
enum class NumberReading { ok, no_digit, too_large };
NumberReading device_number(std::string_view name, std::uint32_t& number) {
  bool seen = false;
  std::uint64_t value = 0;
  bool too_large = false;
  for (char c : name) {
    if (c < '0' || c > '9') continue;
    seen = true;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) {
      too_large = true;
      value = std::numeric_limits<std::uint32_t>::max();
    }
  }
  if (!seen) return NumberReading::no_digit;
  if (too_large) return NumberReading::too_large;
  number = static_cast<std::uint32_t>(value);
  return NumberReading::ok;
}

}  // namespace

Result<std::vector<DeviceEntry>> enumerate() {
  Seam& through = seam();
  auto listing = through.list_directory("/dev");
  std::vector<DeviceEntry> devices;
  if (!listing) return devices;
  for (const DirectoryEntry& entry : *listing) {
    if (!entry.readable) continue;
    if (!valid_utf8(entry.name))
      return fail(
          std::string("the /dev entry with a name that is not UTF-8 text cannot be listed"));
    if (!entry.name.starts_with("video")) continue;
    DeviceEntry device;
    device.path = "/dev/" + entry.name;
    switch (device_number(entry.name, device.number)) {
      case NumberReading::no_digit:
        return fail("the /dev entry " + entry.name + " holds no device number");
      case NumberReading::too_large:
        continue;
      case NumberReading::ok:
        break;
    }
    auto name = read_text_file(
        through, "/sys/class/video4linux/video" + std::to_string(device.number) + "/name");
    if (name) device.name = trim(*name);
    devices.push_back(std::move(device));
  }
  return devices;
}

}  // namespace ombrix::v4l2
