#pragma once
// One picture from a USB camera as one complete JPEG: MJPEG frames pass
// through after a trim, YUYV frames are encoded.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "camera/access.hpp"
#include "platform/jpeg_frame.hpp"
#include "platform/result.hpp"

namespace ombrix::camera {

// Opens the camera at about `size` in MJPEG, takes six frames in a row and
// makes a JPEG of the last one it got. Blocking; holds CAMERA_LOCK
// throughout, the encoding included.
Result<JpegFrame> grab_jpeg(std::string_view id, Size size);

// Cuts an MJPEG frame down to its JPEG: drivers pad the buffer with zeros or
// leave stale bytes after the end-of-image marker.
void trim_mjpeg(std::vector<std::uint8_t>& frame);
// The length that trim_mjpeg keeps, without touching the frame.
std::size_t mjpeg_length(std::span<const std::uint8_t> frame);

}  // namespace ombrix::camera
