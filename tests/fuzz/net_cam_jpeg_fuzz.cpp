// The JPEG scanners of the network cameras and the MJPEG trim of the USB
// cameras, from arbitrary bytes. The piecewise scanner must agree with the
// whole-body cut however the body is split.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "camera/capture.hpp"
#include "net_cam/net_cam.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ombrix;
  if (size == 0) return 0;
  // The first byte chooses the piece size of the arriving body.
  const std::size_t piece = data[0] % 64 + 1;
  const net_cam::ByteView body(data + 1, size - 1);

  const auto whole = net_cam::cut_jpeg(body);
  net_cam::FirstJpeg scanner;
  std::optional<net_cam::FirstJpeg::Span> found;
  for (std::size_t end = std::min(piece, body.size());; end = std::min(end + piece, body.size())) {
    found = scanner.scan(body.first(end));
    if (found || end == body.size()) break;
  }
  if (whole.has_value() != found.has_value()) __builtin_trap();
  if (whole && !std::equal(whole->begin(), whole->end(), body.begin() + found->begin,
                           body.begin() + found->end)) {
    __builtin_trap();
  }

  const std::uint8_t marker[] = {0xFF, 0xD9};
  (void)net_cam::find_bytes(body, marker);
  (void)net_cam::find_bytes(marker, body);

  (void)net_cam::jpeg_size(net_cam::Bytes(body.begin(), body.end()));

  std::vector<std::uint8_t> frame(body.begin(), body.end());
  camera::trim_mjpeg(frame);
  if (frame.size() > body.size()) __builtin_trap();
  return 0;
}
