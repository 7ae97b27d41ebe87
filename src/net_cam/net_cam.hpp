#pragma once
// Network cameras: a registered URL turned into one JPEG. Plain http:// is
// fetched by our own small HTTP/1.1 client (a snapshot, or the first frame of
// an MJPEG stream); rtsp:// is grabbed by gst-launch-1.0 under timeout.
// Every failure is a message for the caller's reply.

#include "platform/asio.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/jpeg_frame.hpp"
#include "platform/result.hpp"

namespace ombrix::net_cam {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// By the URL's scheme (case-sensitive): http:// through fetch_http on the
// blocking pool (a failed job's runtime text is the message), rtsp:// through
// grab_rtsp; https:// and anything else are refused with a message.
boost::asio::awaitable<Result<JpegFrame>> grab(std::string url);

// One GET with 8-second socket limits; the first complete JPEG after the
// headers. Blocking.
Result<JpegFrame> fetch_http(std::string_view url);

// The newest frame a 6-second pipeline wrote into a directory of its own,
// which is made exclusively and removed afterwards.
boost::asio::awaitable<Result<JpegFrame>> grab_rtsp(std::string url);

// The first FF D8 through the first FF D9 after it, copied.
std::optional<Bytes> cut_jpeg(ByteView bytes);

// First position of `pattern` in `bytes`; none also when it is longer.
std::optional<std::size_t> find_bytes(ByteView bytes, ByteView pattern);

// The bytes with the width and height of their first start-of-frame segment
// (0 and 0 when the marker walk finds none); refused unless they begin FF D8.
Result<JpegFrame> jpeg_size(SharedBytes bytes);

// The entry's path when its file name has the extension exactly "jpg".
using ListedEntry = Result<std::filesystem::directory_entry, std::error_code>;
std::optional<std::filesystem::path> jpg_entry(const ListedEntry& entry);

// Finds the first complete JPEG of a body that arrives piece by piece: the
// same answer as cut_jpeg on the whole body, but each call searches only what
// arrived since the last one, so a large body costs linear time.
class FirstJpeg {
 public:
  struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;  // one past the FF D9
  };
  // `body` is everything received so far; it only ever grows between calls.
  std::optional<Span> scan(ByteView body);

 private:
  std::size_t next_ = 0;  // where the next search starts
  std::optional<std::size_t> start_;
};

// The directory of RTSP grab number n, and the number the next grab takes.
std::filesystem::path rtsp_dir(std::uint64_t n);
std::uint64_t upcoming_rtsp_grab();

}  // namespace ombrix::net_cam
