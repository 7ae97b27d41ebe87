#include "camera/capture.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "camera/access.hpp"
#include "camera/jpeg.hpp"

namespace ombrix::camera {
namespace {

// The first frames after the stream starts are often dark or stale.
constexpr int kGrabs = 6;

bool is_end_marker(const std::uint8_t* at) {
  return at[0] == 0xff && at[1] == 0xd9;
}

// The one copy of a frame: the answered picture out of the driver's buffer.
// MJPEG leaves with its trim, YUYV is encoded straight from the buffer.
Result<Bytes> jpeg_of(std::string_view id, const v4l2::FrameView& frame) {
  switch (frame.format) {
    case PixelFormat::MJPEG: {
      auto jpeg = frame.bytes.first(mjpeg_length(frame.bytes));
      return Bytes(jpeg.begin(), jpeg.end());
    }
    case PixelFormat::YUYV:
      return encode_yuyv_jpeg(frame.bytes, frame.size.width, frame.size.height);
    default:
      return fail("camera " + std::string(id) + " offered neither MJPEG nor YUYV (it gave " +
                  std::string(v4l2::format_name(frame.format)) +
                  "). Almost every webcam supports one of those; please report this camera so "
                  "the format can be added.");
  }
}

Result<JpegFrame> grab_from(std::string_view id, CameraHandle& camera) {
  if (auto started = camera.start_stream(); !started)
    return fail("start stream on camera " + std::string(id) + ": " + started.error());

  // Each frame stays in its buffer; only the last one that arrived is read.
  std::optional<v4l2::FrameView> held;
  for (int grab = 0; grab < kGrabs; ++grab) {
    auto frame = guard_driver("grabbing a frame", [&] { return camera.keep_frame(); });
    if (frame) held = *frame;
  }
  if (!held) return fail("camera " + std::string(id) + " produced no frames");
  auto jpeg = jpeg_of(id, *held);
  // Closing stops the stream again, so a failed stop changes nothing.
  camera.stop_stream();

  if (!jpeg) return fail(std::move(jpeg.error()));
  if (jpeg->size() < 4 || (*jpeg)[0] != 0xff || (*jpeg)[1] != 0xd8)
    return fail("camera " + std::string(id) + " produced " + std::to_string(jpeg->size()) +
                " bytes that are not a JPEG");
  return JpegFrame{std::move(*jpeg), held->size.width, held->size.height};
}

}  // namespace

std::size_t mjpeg_length(std::span<const std::uint8_t> frame) {
  const std::size_t length = frame.size();
  std::size_t n = length;
  while (n > 0 && frame[n - 1] == 0) --n;
  if (n >= 2 && is_end_marker(&frame[n - 2])) return n;
  for (std::size_t i = 0; i + 1 < length; ++i) {
    if (is_end_marker(&frame[i])) return i + 2;
  }
  return length;
}

void trim_mjpeg(std::vector<std::uint8_t>& frame) {
  frame.resize(mjpeg_length(frame));
}

Result<JpegFrame> grab_jpeg(std::string_view id, Size size) {
  return with_open_camera(id, size, PixelFormat::MJPEG,
                          [&](CameraHandle& camera) { return grab_from(id, camera); });
}

}  // namespace ombrix::camera
