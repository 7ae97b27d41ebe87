// The listing of video devices: /dev in directory order, names from sysfs.

#include <fcntl.h>

#include <cerrno>
#include <limits>

#include "platform/text.hpp"
#include "platform/v4l2/internal.hpp"

namespace ombrix::v4l2 {
namespace {

// A sysfs name is a few dozen bytes; anything beyond this is not a name.
constexpr std::size_t kMaxNameBytes = 4096;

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
  if (text.size() > kMaxNameBytes || !text::valid_utf8(text)) return std::nullopt;
  return text;
}

// All decimal digits of the name, in order, as one number. Digits that do
// not fit 32 bits name no device a caller could ask for by number, so such
// an entry is left out rather than failing the whole listing.
Result<std::uint64_t, text::DecimalFault> device_number(std::string_view name) {
  std::string digits;
  for (char c : name)
    if (c >= '0' && c <= '9') digits += c;
  return text::parse_decimal(digits, std::numeric_limits<std::uint32_t>::max(),
                             text::Plus::refused);
}

}  // namespace

Result<std::vector<DeviceEntry>> enumerate() {
  Seam& through = seam();
  auto listing = through.list_directory("/dev");
  std::vector<DeviceEntry> devices;
  if (!listing) return devices;
  for (const DirectoryEntry& entry : *listing) {
    if (!entry.readable) continue;
    if (!text::valid_utf8(entry.name))
      return fail(
          std::string("the /dev entry with a name that is not UTF-8 text cannot be listed"));
    if (!entry.name.starts_with("video")) continue;
    DeviceEntry device;
    device.path = "/dev/" + entry.name;
    auto number = device_number(entry.name);
    if (!number && number.error() == text::DecimalFault::empty)
      return fail("the /dev entry " + entry.name + " holds no device number");
    if (!number) continue;
    device.number = static_cast<std::uint32_t>(*number);
    auto name = read_text_file(
        through, "/sys/class/video4linux/video" + std::to_string(device.number) + "/name");
    if (name) device.name = text::trim_white_space(*name);
    devices.push_back(std::move(device));
  }
  return devices;
}

}  // namespace ombrix::v4l2
