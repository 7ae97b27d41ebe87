#pragma once
// A small camera capture library over the kernel's Video4Linux2 interface.
// Every call that reaches the kernel goes through one seam (seam.hpp), so the
// same code runs against real devices and against a simulated camera.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.hpp"

namespace ombrix::v4l2 {

enum class PixelFormat { MJPEG, YUYV, NV12, GRAY, RAWRGB, RAWBGR };

// The name used in messages: "MJPEG", "YUYV", "NV12", "GRAY", "RAWRGB", "RAWBGR".
std::string_view format_name(PixelFormat format);

// One entry of /dev whose name begins with "video".
struct DeviceEntry {
  std::string path;          // "/dev/" + file name
  std::uint32_t number = 0;  // all decimal digits of the file name, read as one number
  std::optional<std::string>
      name;  // /sys/class/video4linux/videoN/name, trimmed; none if unreadable
};

// The entries of /dev in the order the directory yields them. An unreadable
// /dev gives none; a kept file name that is not UTF-8 or holds no digit fails.
Result<std::vector<DeviceEntry>> enumerate();

// A picture's size in pixels: one value, so that a width and a height
// cannot trade places between calls.
struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const Size&) const = default;
};

struct FormatRequest {
  Size size{640, 480};
  std::uint32_t fps = 30;
  PixelFormat format = PixelFormat::MJPEG;
};

// One delivered frame, copied out of the driver's buffer.
struct Frame {
  std::vector<std::uint8_t> bytes;
  Size size;
  PixelFormat format = PixelFormat::MJPEG;
};

// One delivered frame left in the driver's buffer, which the camera keeps
// out of the driver's hands while the view is in use (see keep_frame).
struct FrameView {
  std::span<const std::uint8_t> bytes;
  Size size;
  PixelFormat format = PixelFormat::MJPEG;
};

// The V4L2 ids of the controls that the camera layer names (the library
// checks them against the kernel's own definitions).
namespace cid {
inline constexpr std::uint32_t brightness = 0x00980900;
inline constexpr std::uint32_t contrast = 0x00980901;
inline constexpr std::uint32_t saturation = 0x00980902;
inline constexpr std::uint32_t exposure = 0x00980911;
inline constexpr std::uint32_t gain = 0x00980913;
inline constexpr std::uint32_t white_balance_temperature = 0x0098091a;
inline constexpr std::uint32_t sharpness = 0x0098091b;
inline constexpr std::uint32_t exposure_absolute = 0x009a0902;
inline constexpr std::uint32_t pan_relative = 0x009a0904;
inline constexpr std::uint32_t tilt_relative = 0x009a0905;
inline constexpr std::uint32_t pan_absolute = 0x009a0908;
inline constexpr std::uint32_t tilt_absolute = 0x009a0909;
inline constexpr std::uint32_t focus_absolute = 0x009a090a;
inline constexpr std::uint32_t focus_relative = 0x009a090b;
inline constexpr std::uint32_t focus_auto = 0x009a090c;
inline constexpr std::uint32_t zoom_absolute = 0x009a090d;
inline constexpr std::uint32_t zoom_relative = 0x009a090e;
}  // namespace cid

struct IntegerControl {
  std::int64_t min = 0, max = 0, step = 0, default_value = 0, value = 0;
};
struct BooleanControl {
  bool default_value = false, value = false;
};
struct OtherControl {};
using ControlDescription = std::variant<IntegerControl, BooleanControl, OtherControl>;

// An open camera. Closing (destruction) stops a running stream and unmaps its buffers.
class Camera {
 public:
  // Opens /dev/video<index> with the format closest to the request.
  static Result<Camera> open(std::uint32_t index, const FormatRequest& request);
  // A textual index: the library's own reading of it; the reason names why it names nothing.
  static Result<Camera> open(std::string_view index, const FormatRequest& request);

  Camera(Camera&&) noexcept;
  Camera& operator=(Camera&&) noexcept;
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;
  ~Camera();

  Status<> start_stream();
  // Waits at most `limit` for the next frame.
  Result<Frame> take_frame(std::chrono::milliseconds limit = std::chrono::milliseconds(3000));
  // Waits at most `limit` for the next frame and keeps it in its buffer, in
  // place of the frame kept before, whose buffer goes back to the driver:
  // nothing is copied. A failure leaves the frame kept before as it was. The
  // view stays good until the next keep_frame that succeeds, or until the
  // stream stops.
  Result<FrameView> keep_frame(std::chrono::milliseconds limit = std::chrono::milliseconds(3000));
  Status<> stop_stream();

  // The negotiated format.
  Size size() const;
  PixelFormat format() const;

  // A control by its V4L2 id; disabled, unreadable or absent controls are errors.
  Result<ControlDescription> read_control(std::uint32_t id);
  Status<> set_control(std::uint32_t id, std::int64_t value);
  // Every readable control, in the driver's order (id and description).
  std::vector<std::pair<std::uint32_t, ControlDescription>> controls();

  // What an open camera holds; defined inside the library.
  struct State;

 private:
  explicit Camera(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace ombrix::v4l2
