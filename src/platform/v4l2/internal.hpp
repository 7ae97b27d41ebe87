#pragma once
// What the parts of the library share behind the public header.

#include <linux/videodev2.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/v4l2/seam.hpp"
#include "platform/v4l2/v4l2.hpp"

namespace ombrix::v4l2 {

// Camera::State is private to Camera; the helpers work on this base of it.
struct CameraState {
  Seam* seam = nullptr;
  std::string path;
  Descriptor fd;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fourcc = 0;
  PixelFormat format = PixelFormat::MJPEG;
  std::vector<Mapping> buffers;  // index = V4L2 buffer index
  bool streaming = false;

  // ioctl through this camera's seam, retried while interrupted; 0 or errno.
  int control(unsigned long request, void* argument);
};

struct Camera::State : CameraState {};

std::optional<PixelFormat> format_of_fourcc(std::uint32_t fourcc);
std::string fourcc_text(std::uint32_t fourcc);

}  // namespace ombrix::v4l2
