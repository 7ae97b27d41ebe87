#pragma once
// What the parts of the library share behind the public header.

#include <linux/videodev2.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/v4l2/seam.hpp"
#include "platform/v4l2/v4l2.hpp"

namespace ombrix::v4l2 {

struct Camera::State {
  Seam* seam = nullptr;
  std::string path;
  Descriptor fd;
  Size size;
  std::uint32_t fourcc = 0;
  PixelFormat format = PixelFormat::MJPEG;
  std::vector<Mapping> buffers;  // index = V4L2 buffer index
  bool streaming = false;
  std::optional<std::uint32_t> kept;  // the buffer of keep_frame's frame, out of the driver's hands

  // Waits until `deadline` for a delivered frame; a damaged one is given
  // back at once and answered as a failure.
  Result<v4l2_buffer> dequeue(std::chrono::steady_clock::time_point deadline,
                              std::int64_t limit_ms);
  // Gives a buffer back to the driver.
  Status<> requeue(v4l2_buffer& buffer);

  // ioctl through this camera's seam, retried while interrupted; 0 or errno.
  int control(unsigned long request, void* argument);
  // VIDIOC_REQBUFS for `count` mapped capture buffers: the count granted, or
  // errno. A count of 0 gives every buffer back.
  Result<std::uint32_t, int> request_buffers(std::uint32_t count);
};

// A capture buffer of mapped memory, as VIDIOC_QUERYBUF, QBUF and DQBUF take it.
v4l2_buffer capture_buffer(std::uint32_t index = 0);

std::optional<PixelFormat> format_of_fourcc(std::uint32_t fourcc);
std::string fourcc_text(std::uint32_t fourcc);

}  // namespace ombrix::v4l2
