/*
 * Translates between the library's pixel formats, the V4L2 fourcc codes a driver reports, and
 * text: a name for messages, the format a code maps to, or none, and a code spelled out character
 * by character.
 */
#include <cctype>

#include "platform/v4l2/internal.hpp"

namespace ombrix::v4l2 {

std::string_view format_name(PixelFormat format) {
  switch (format) {
    case PixelFormat::MJPEG:
      return "MJPEG";
    case PixelFormat::YUYV:
      return "YUYV";
    case PixelFormat::NV12:
      return "NV12";
    case PixelFormat::GRAY:
      return "GRAY";
    case PixelFormat::RAWRGB:
      return "RAWRGB";
    case PixelFormat::RAWBGR:
      return "RAWBGR";
  }
  return "unknown";
}

std::optional<PixelFormat> format_of_fourcc(std::uint32_t fourcc) {
  switch (fourcc) {
    case V4L2_PIX_FMT_MJPEG:
    // Plain JPEG is accepted as MJPEG too, so both codes give the same format.
    case V4L2_PIX_FMT_JPEG:
      return PixelFormat::MJPEG;
    case V4L2_PIX_FMT_YUYV:
      return PixelFormat::YUYV;
    case V4L2_PIX_FMT_NV12:
      return PixelFormat::NV12;
    case V4L2_PIX_FMT_GREY:
      return PixelFormat::GRAY;
    case V4L2_PIX_FMT_RGB24:
      return PixelFormat::RAWRGB;
    case V4L2_PIX_FMT_BGR24:
      return PixelFormat::RAWBGR;
    default:
      return std::nullopt;
  }
}

std::string fourcc_text(std::uint32_t fourcc) {
  std::string text;
  // The first character sits in the lowest byte, so shift 0 yields it first; any byte that is not
  // printable becomes '?'.
  for (int shift = 0; shift < 32; shift += 8) {
    char c = static_cast<char>((fourcc >> shift) & 0xff);
    text += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace ombrix::v4l2
