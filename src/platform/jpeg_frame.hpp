#pragma once
// A captured picture as every camera source hands it on: USB cameras and
// network cameras alike.

#include <cstdint>
#include <vector>

namespace ombrix {

struct JpegFrame {
  std::vector<std::uint8_t> jpeg;  // begins FF D8
  std::uint32_t width = 0;         // of the frame the camera delivered,
  std::uint32_t height = 0;        // not of the request

  bool operator==(const JpegFrame&) const = default;
};

}  // namespace ombrix
