#pragma once
// Pixel kernels behind the YUYV path: the camera's YUYV to RGB conversion and
// the encoder's own RGB to YCbCr conversion with its 2x2 chroma averaging.
// Every set of kernels gives each output byte exactly as the scalar
// definition does; the SIMD sets only change how many pixels are done at once.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace ombrix::camera::yuyv {

// Pixels [first, first + count) of a frame of `total` pixels, as separate red,
// green and blue rows. A YUYV group holds two consecutive pixels of the frame
// taken as one flat sequence, so with an odd width a group straddles two rows;
// `first` may therefore be odd. A lone last pixel (odd total) has no V byte in
// the frame: it is given neutral chroma and comes out grey (Y, Y, Y).
void to_rgb_planes(const std::uint8_t* frame, std::uint64_t total, std::uint64_t first,
                   std::size_t count, std::uint8_t* r, std::uint8_t* g, std::uint8_t* b);

// Two image rows of planar RGB, `width` a multiple of 16, to the two luma rows
// and the one 2x2-averaged Cb and Cr row the encoder makes of them. The
// arithmetic is the encoder's fixed-point colour conversion (16 fraction bits,
// rounding constants included) and its averaging with the alternating 1, 2
// bias, so that planes fed to it raw encode exactly like the RGB image.
void rgb_rows_to_ycc(const std::uint8_t* r0, const std::uint8_t* g0, const std::uint8_t* b0,
                     const std::uint8_t* r1, const std::uint8_t* g1, const std::uint8_t* b1,
                     std::size_t width, std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* cb,
                     std::uint8_t* cr);

// The kernels come in sets. The portable set is in every build and runs on
// every processor. x86-64 builds with SIMD (the default) add an SSE2 set,
// which every x86-64 processor runs, and an AVX2 set for processors that have
// it. All give the same bytes; tests switch between them to prove it.
enum class Kernels { portable, sse2, avx2 };
std::string_view kernels_name(Kernels kernels);
// The sets this build has and this processor runs, slowest first.
std::span<const Kernels> available_kernels();
Kernels fastest_kernels();
Kernels kernels_in_use();
// Meant for tests; a conversion running meanwhile may use either set. A set
// that is not available is refused (false) and the one in use stays.
bool use_kernels(Kernels kernels);

}  // namespace ombrix::camera::yuyv
