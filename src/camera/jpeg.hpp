#pragma once
// The JPEG side of USB camera capture: a YUYV frame becomes an RGB image and
// the RGB image a JPEG with fixed settings: baseline, quality 88 on the IJG
// scale with the Annex K tables, 4:2:0, the standard Huffman tables, no
// restart markers, JFIF 1.02 without density or thumbnail, integer (slow, exact)
// DCT.
//
// encode_yuyv_jpeg is the path a capture should take: it goes from YUYV to
// the encoder's planes in one pass and gives the same bytes as
// encode_rgb_jpeg(yuyv_to_rgb(...)) for every frame.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/result.hpp"

namespace ombrix::camera {

using Bytes = std::vector<std::uint8_t>;

// RGB image (3 bytes a pixel, rows top to bottom) from a YUYV frame of w x h
// pixels; needs at least 2 w h bytes, later bytes are ignored. With an odd
// pixel count the last pixel has only its luma in the frame and is grey.
Result<Bytes> yuyv_to_rgb(std::span<const std::uint8_t> yuyv, std::uint32_t w, std::uint32_t h);

// JPEG of an RGB image of w x h pixels (3 w h bytes). Failures read
// "encode jpeg: " and the encoder's reason.
Result<Bytes> encode_rgb_jpeg(std::span<const std::uint8_t> rgb, std::uint32_t w, std::uint32_t h);

// JPEG of a YUYV frame, byte for byte that of encode_rgb_jpeg(yuyv_to_rgb(...)),
// with the failures of both. Frames taller than 64 rows are converted on the
// program's helper thread (camera/helper.hpp) while the caller's thread
// encodes, unless the process may use one processor only; the helper is done
// with the frame before the call returns.
Result<Bytes> encode_yuyv_jpeg(std::span<const std::uint8_t> yuyv, std::uint32_t w,
                               std::uint32_t h);

// The luma and the two 2x2-subsampled chroma planes exactly as the encoder
// derives them from an RGB image, edges replicated out to whole 16-row,
// 16-column blocks (what the encoder reads when given planes directly).
struct YccPlanes {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t luma_stride = 0;    // width rounded up to 16
  std::size_t luma_rows = 0;      // height rounded up to 16
  std::size_t chroma_stride = 0;  // luma_stride / 2
  std::size_t chroma_rows = 0;    // luma_rows / 2
  Bytes y, cb, cr;
};

Result<YccPlanes> yuyv_to_ycc_planes(std::span<const std::uint8_t> yuyv, std::uint32_t w,
                                     std::uint32_t h);
Result<YccPlanes> rgb_to_ycc_planes(std::span<const std::uint8_t> rgb, std::uint32_t w,
                                    std::uint32_t h);

// JPEG straight from planes, with the settings above.
Result<Bytes> encode_ycc_planes(const YccPlanes& planes);

}  // namespace ombrix::camera
