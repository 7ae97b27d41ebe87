#pragma once
// A captured picture as every camera source hands it on: USB cameras and
// network cameras alike.

#include <cstdint>

#include "platform/shared_bytes.hpp"

namespace ombrix {

struct JpegFrame {
  SharedBytes jpeg;          // begins FF D8; the reply sends these very bytes
  std::uint32_t width = 0;   // of the frame the camera delivered,
  std::uint32_t height = 0;  // not of the request

  bool operator==(const JpegFrame&) const = default;
};

}  // namespace ombrix
