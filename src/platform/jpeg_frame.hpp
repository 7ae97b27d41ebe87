#pragma once
// A captured picture as every camera source hands it on: USB cameras and
// network cameras alike.

#include <cstdint>
#include <span>

#include "platform/shared_bytes.hpp"

namespace ombrix {

struct JpegFrame {
  SharedBytes jpeg;          // begins FF D8; the reply sends these very bytes
  std::uint32_t width = 0;   // of the frame the camera delivered,
  std::uint32_t height = 0;  // not of the request

  bool operator==(const JpegFrame&) const = default;
};

// The check that every picture passes before it is handed on: at least four
// bytes, beginning with a JPEG's start-of-image marker FF D8.
inline bool looks_like_jpeg(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 4 && bytes[0] == 0xFF && bytes[1] == 0xD8;
}

}  // namespace ombrix
