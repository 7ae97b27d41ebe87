/*
 * Tests the camera's YUYV-to-RGB conversion, the encoder's YCbCr planes and the JPEG encoder
 * against references written out in this file from the colour formulas and the Annex K tables.
 * Tests of pixel work run once under each kernel set through for_each_kernel_set, which switches
 * the yuyv kernels and then restores the set that was in use before. Input frames come from
 * make_yuyv, and each size always yields the same bytes. Encoded files are split into marker
 * segments and checked header by header. The fast YUYV path is compared byte for byte with
 * converting to RGB and then encoding, and each error text is pinned exactly.
 */
#include "camera/jpeg.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "camera/yuyv.hpp"
#include "support/jpeg.hpp"

namespace ombrix::camera {
namespace {

using ombrix::testing::decode_jpeg;
using ombrix::testing::DecodedJpeg;
using ombrix::testing::JpegPixels;

// ---------------------------------------------------------------------------
// References written straight from the definitions, independent of the code.

struct Rgb {
  // The defaulted == compares all three channels, so one EXPECT_EQ checks a whole pixel and prints
  // it on failure.
  std::uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};

// The clamp runs first and the cast then truncates toward zero: 178.05 gives 178, -90.7 gives 0
// and 300 gives 255.
std::uint8_t clamp_truncate(float x) {
  return static_cast<std::uint8_t>(std::clamp(x, 0.0f, 255.0f));
}

// Centres U and V on 128 and applies the float formula. For Y 0, U 128, V 255: v = 127, red =
// 1.402 * 127 = 178.05 and becomes 178, green = -0.714136 * 127 and becomes 0, and blue stays 0.
// The green term is grouped as written because float addition is not associative, and a different
// grouping could land a result on the other side of an integer.
Rgb reference_pixel(int Y, int U, int V) {
  const float u = static_cast<float>(U - 128);
  const float v = static_cast<float>(V - 128);
  const float y = static_cast<float>(Y);
  return {clamp_truncate(y + 1.402f * v), clamp_truncate((y - 0.344136f * u) - 0.714136f * v),
          clamp_truncate(y + 1.772f * u)};
}

// The encoder's colour conversion: factors round(c * 2^16), luma rounded by
// one half, chroma offset by 128 and rounded by one half less one.
int fix(double c) {
  // Rounds to nearest for the positive constants it is given; the callers negate afterwards. For
  // example, 0.299 * 65536 = 19595.26, which gives 19595.
  return static_cast<int>(c * 65536 + 0.5);
}

struct Ycc {
  int y, cb, cr;
};

// Grey 255 shows the sums: the three luma factors 19595 + 38470 + 7471 make 65536, so y = (65536 *
// 255 + 32768) >> 16 = 255. The Cb factors -11059 - 21709 + 32768 cancel to 0, so any grey gives
// Cb = base >> 16 = 128.
Ycc reference_ycc(int r, int g, int b) {
  const int half = 1 << 15;
  // 128 << 16 moves chroma to its offset. Adding half - 1 rather than half means a result exactly
  // halfway rounds down.
  const int base = (128 << 16) + half - 1;
  return {(fix(0.299) * r + fix(0.587) * g + fix(0.114) * b + half) >> 16,
          (-fix(0.16874) * r - fix(0.33126) * g + fix(0.5) * b + base) >> 16,
          (fix(0.5) * r - fix(0.41869) * g - fix(0.08131) * b + base) >> 16};
}

// ---------------------------------------------------------------------------
// Frames and images.

using Frame = std::vector<std::uint8_t>;

// The patterns make_yuyv can fill a frame with; each one aims at different arithmetic, such as
// noise, ramps, clamping extremes, one constant and steps.
enum class Scene { noise, gradient, saturated, flat, bars };

// Gives labels for SCOPED_TRACE. "?" is reached only by a value outside the enumerators.
const char* name(Scene s) {
  switch (s) {
    case Scene::noise:
      return "noise";
    case Scene::gradient:
      return "gradient";
    case Scene::saturated:
      return "saturated";
    case Scene::flat:
      return "flat";
    case Scene::bars:
      return "bars";
  }
  return "?";
}

// A YUYV frame of exactly 2 w h bytes; pixel p is at byte 2p, its group's U
// and V at the group's bytes 1 and 3.
Frame make_yuyv(Scene scene, std::uint32_t w, std::uint32_t h) {
  // w * h is computed in 64 bits so that 2n does not wrap for large sizes.
  const std::uint64_t n = static_cast<std::uint64_t>(w) * h;
  Frame f(2 * n);
  // The seed depends only on the size, and mt19937 is fully specified, so each size gives the same
  // noise on every run and machine.
  std::mt19937 random(w * 7919u + h);
  for (std::uint64_t i = 0; i < f.size(); ++i) {
    const std::uint64_t p = i / 2;
    const std::uint32_t x = static_cast<std::uint32_t>(p % w);
    const std::uint32_t y = static_cast<std::uint32_t>(p / w);
    // Groups of four bytes are counted from the start of the frame, not of each row, so with an
    // odd width one group spans two rows.
    const bool luma = i % 2 == 0;
    const bool is_u = i % 4 == 1;
    std::uint8_t value = 0;
    switch (scene) {
      case Scene::noise:
        value = static_cast<std::uint8_t>(random());
        break;
      case Scene::gradient:
        // Luma ramps from 0 to 255 across x, U ramps down the rows and V follows x + y from 64 up
        // to 191. The max(..., 1u) stops a width or height of 1 from dividing by zero; x or y is
        // then 0 anyway.
        value = luma   ? static_cast<std::uint8_t>((x * 255) / std::max(w - 1, 1u))
                : is_u ? static_cast<std::uint8_t>((y * 255) / std::max(h - 1, 1u))
                       : static_cast<std::uint8_t>(((x + y) * 127) / std::max(w + h - 2, 1u) + 64);
        break;
      case Scene::saturated:
        // Luma alternates 250 and 5 in cells 3 wide and 2 tall. Chroma alternates 0 and 255 in 5
        // by 3 cells, with U shifted one cell against V, which drives the conversion into
        // clamping.
        value = luma ? static_cast<std::uint8_t>(((x / 3 + y / 2) % 2) ? 250 : 5)
                     : static_cast<std::uint8_t>(((x / 5 + y / 3 + (is_u ? 1 : 0)) % 2) ? 255 : 0);
        break;
      case Scene::flat:
        value = luma ? 200 : is_u ? 60 : 190;
        break;
      case Scene::bars:
        // x * 8 / w picks one of eight bars. For w = 640 and x = 400 the bar is 5, so luma is 235
        // - 150 = 85, U is 180 and V is 75.
        value = luma   ? static_cast<std::uint8_t>(235 - 30 * (x * 8 / std::max(w, 1u)))
                : is_u ? static_cast<std::uint8_t>(x * 8 / std::max(w, 1u) * 36)
                       : static_cast<std::uint8_t>(255 - x * 8 / std::max(w, 1u) * 36);
        break;
    }
    f[i] = value;
  }
  return f;
}

// Builds the message for a failed byte comparison. The four-iterator std::mismatch stops at the
// shorter end, so when one output is a prefix of the other the reported byte is the shorter
// length.
std::string first_difference(const std::vector<std::uint8_t>& a,
                             const std::vector<std::uint8_t>& b) {
  const auto mismatch = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) +
         ", first difference at byte " + std::to_string(mismatch.first - a.begin());
}

// ---------------------------------------------------------------------------
// Kernel sets: every test of the pixel work runs once per set this build has
// and the processor runs, the portable set always among them, so each
// fallback is proven on machines that would never pick it.

template <class Body>
void for_each_kernel_set(Body body) {
  // The set in use is saved so that later tests see the default again.
  const yuyv::Kernels before = yuyv::kernels_in_use();
  for (yuyv::Kernels k : yuyv::available_kernels()) {
    // Labels every failure inside body with the kernel set that produced it.
    SCOPED_TRACE(std::string(yuyv::kernels_name(k)));
    ASSERT_TRUE(yuyv::use_kernels(k));
    body();
  }
  ASSERT_TRUE(yuyv::use_kernels(before));
}

// available_kernels lists the portable set first and the fastest last, and the fastest is in use
// by default. use_kernels returns whether the set can run; when it is refused, the set in use
// stays unchanged.
TEST(Kernels, ThePortableSetIsAlwaysThereAndOthersOnlyWhereTheyRun) {
  const auto sets = yuyv::available_kernels();
  ASSERT_FALSE(sets.empty());
  EXPECT_EQ(sets.front(), yuyv::Kernels::portable);
  EXPECT_EQ(sets.back(), yuyv::fastest_kernels());
  EXPECT_EQ(yuyv::kernels_in_use(), yuyv::fastest_kernels());
  for (yuyv::Kernels k : {yuyv::Kernels::portable, yuyv::Kernels::sse2, yuyv::Kernels::avx2}) {
    SCOPED_TRACE(std::string(yuyv::kernels_name(k)));
    const bool available = std::find(sets.begin(), sets.end(), k) != sets.end();
    const yuyv::Kernels before = yuyv::kernels_in_use();
    EXPECT_EQ(yuyv::use_kernels(k), available);
    EXPECT_EQ(yuyv::kernels_in_use(), available ? k : before);
  }
  // Puts the default back for later tests, whichever set the loop ended on.
  yuyv::use_kernels(yuyv::fastest_kernels());
}

// ---------------------------------------------------------------------------
// YUYV to RGB

TEST(YuyvToRgb, GivesTheDefinedPixels) {
  // One YUYV group (Y0 U Y1 V) and the two pixels it must decode to.
  struct Case {
    Frame group;
    Rgb first, second;
  };
  // The last case has U = V = 0, so u = v = -128. For Y 255, red is 255 - 179.5 = 75.5, which
  // gives 75; green is 255 + 44.0 + 91.4, which clamps to 255; blue is 255 - 226.8 = 28.2, which
  // gives 28.
  const Case cases[] = {
      {{128, 128, 255, 128}, {128, 128, 128}, {255, 255, 255}},
      // 0 + 1.402 * 127 = 178.05 truncates; green goes negative and stops at 0.
      {{0, 128, 0, 255}, {178, 0, 0}, {178, 0, 0}},
      {{255, 0, 0, 0}, {75, 255, 28}, {0, 135, 0}},
  };
  for (const Case& c : cases) {
    // Width 2 and height 1 need exactly 2 w h = 4 bytes, one group.
    auto rgb = yuyv_to_rgb(c.group, 2, 1);
    ASSERT_TRUE(rgb.ok()) << rgb.error();
    ASSERT_EQ(rgb->size(), 6u);
    EXPECT_EQ((Rgb{(*rgb)[0], (*rgb)[1], (*rgb)[2]}), c.first);
    EXPECT_EQ((Rgb{(*rgb)[3], (*rgb)[4], (*rgb)[5]}), c.second);
  }
}

// Every (Y, U, V) there is, laid out so that each group carries two lumas of
// one (U, V): 2^23 groups, a 4096 x 4096 frame.
TEST(YuyvToRgb, MatchesTheFloatFormulaForEveryYuvTriple) {
  // u runs in the outer loop, then v, then y in steps of 2, so each group holds Y = y and y + 1
  // with one U, V pair. That makes 256 * 256 * 128 groups, 2^24 pixels and 2^25 bytes, which is
  // what is reserved.
  for_each_kernel_set([&] {
    Frame frame;
    frame.reserve(1u << 25);
    for (int u = 0; u < 256; ++u) {
      for (int v = 0; v < 256; ++v) {
        for (int y = 0; y < 256; y += 2) {
          frame.insert(frame.end(),
                       {static_cast<std::uint8_t>(y), static_cast<std::uint8_t>(u),
                        static_cast<std::uint8_t>(y + 1), static_cast<std::uint8_t>(v)});
        }
      }
    }
    auto rgb = yuyv_to_rgb(frame, 4096, 4096);
    ASSERT_TRUE(rgb.ok()) << rgb.error();
    std::size_t wrong = 0;
    // p / 2 is the group of pixel p, and that group's U and V sit at bytes 4g + 1 and 4g + 3.
    for (std::size_t p = 0; p < frame.size() / 2; ++p) {
      const Rgb want =
          reference_pixel(frame[2 * p], frame[4 * (p / 2) + 1], frame[4 * (p / 2) + 3]);
      const Rgb got{(*rgb)[3 * p], (*rgb)[3 * p + 1], (*rgb)[3 * p + 2]};
      // ++wrong runs only when the pixel differs, so all mismatches are counted but only the first
      // five are printed.
      if (got != want && ++wrong <= 5) {
        ADD_FAILURE() << "Y " << int(frame[2 * p]) << " U " << int(frame[4 * (p / 2) + 1]) << " V "
                      << int(frame[4 * (p / 2) + 3]);
      }
    }
    EXPECT_EQ(wrong, 0u);
  });
}

// With an odd width a group straddles two rows: the conversion follows the
// pixels as one run. The lone pixel of an odd count has no V byte: it is grey
// and bytes past 2 w h do not change it.
TEST(YuyvToRgb, FollowsGroupsAcrossRowsAndGreysALoneLastPixel) {
  for_each_kernel_set([&] {
    // The sizes include odd pixel counts (15, 1, 153, 105, 5) and one even case, 3 x 2.
    for (auto [w, h] : {std::pair{3u, 2u}, {3u, 5u}, {1u, 1u}, {17u, 9u}, {35u, 3u}, {5u, 1u}}) {
      SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
      Frame frame = make_yuyv(Scene::noise, w, h);
      const std::size_t n = static_cast<std::size_t>(w) * h;
      Frame longer = frame;
      // Seven extra bytes follow the frame. An unchanged result shows the conversion reads only 2
      // w h bytes and the lone pixel takes no V from beyond them.
      longer.insert(longer.end(), {7, 99, 7, 250, 1, 2, 3});
      auto rgb = yuyv_to_rgb(frame, w, h);
      auto rgb_longer = yuyv_to_rgb(longer, w, h);
      ASSERT_TRUE(rgb.ok() && rgb_longer.ok());
      EXPECT_EQ(*rgb, *rgb_longer);
      for (std::size_t p = 0; p < n; ++p) {
        // Only the last pixel of an odd count is lone. In 3 x 5, pixel 14 has its U at byte 29,
        // but byte 31 lies past the 30-byte frame.
        const bool lone = p + 1 == n && n % 2 == 1;
        const std::uint8_t y = frame[2 * p];
        const Rgb want = lone ? Rgb{y, y, y}
                              : reference_pixel(y, frame[4 * (p / 2) + 1], frame[4 * (p / 2) + 3]);
        EXPECT_EQ((Rgb{(*rgb)[3 * p], (*rgb)[3 * p + 1], (*rgb)[3 * p + 2]}), want)
            << "pixel " << p;
      }
    }
  });
}

TEST(YuyvToRgb, RefusesAShortFrameWithBothLengths) {
  struct Case {
    std::size_t length;
    std::uint32_t w, h;
    std::string message;
  };
  // 640 * 480 * 2 = 614400. For the largest dimensions, 2 (2^32 - 1)^2 = 2^65 - 2^34 + 2, and the
  // message must show that exact value, so the expected length is computed without wrapping.
  const Case cases[] = {
      {614399, 640, 480, "frame is 614399 bytes, expected 614400"},
      {0, 1, 1, "frame is 0 bytes, expected 2"},
      // 2 w h needs more than 64 bits here.
      {16, 0xFFFFFFFF, 0xFFFFFFFF, "frame is 16 bytes, expected 36893488130239234050"},
  };
  for (const Case& c : cases) {
    const Frame frame(c.length, 128);
    auto rgb = yuyv_to_rgb(frame, c.w, c.h);
    ASSERT_FALSE(rgb.ok());
    EXPECT_EQ(rgb.error(), c.message);
    // The encoder refuses the same frame with the same text as the converter.
    auto jpeg = encode_yuyv_jpeg(frame, c.w, c.h);
    ASSERT_FALSE(jpeg.ok());
    EXPECT_EQ(jpeg.error(), c.message);
  }
}

// ---------------------------------------------------------------------------
// The encoder's planes

// Every RGB colour once (a 4096 x 4096 image), and small odd sizes whose
// edges need padding, against the encoder's arithmetic written out: right
// edge repeated before averaging, an odd last row paired with itself, rows
// below the image repeating the last one made.
TEST(YccPlanes, EqualTheEncodersConversionAndAveraging) {
  for_each_kernel_set([&] {
    struct Case {
      std::uint32_t w, h;
      bool all_colours;
    };
    // With all_colours, p runs from 0 to 2^24 - 1, so every 24-bit RGB value appears once. The
    // small sizes are not multiples of 16, so they need padding.
    for (const Case c : {Case{4096, 4096, true},
                         {17, 9, false},
                         {33, 31, false},
                         {1, 1, false},
                         {2, 1, false},
                         {15, 2, false}}) {
      SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
      const std::uint32_t w = c.w, h = c.h;
      std::vector<std::uint8_t> rgb(3 * static_cast<std::size_t>(w) * h);
      std::mt19937 random(w + h);
      for (std::size_t p = 0; p < rgb.size() / 3; ++p) {
        const std::uint32_t colour = c.all_colours ? static_cast<std::uint32_t>(p) : random();
        rgb[3 * p] = static_cast<std::uint8_t>(colour >> 16);
        rgb[3 * p + 1] = static_cast<std::uint8_t>(colour >> 8);
        rgb[3 * p + 2] = static_cast<std::uint8_t>(colour);
      }
      auto planes = rgb_to_ycc_planes(rgb, w, h);
      ASSERT_TRUE(planes.ok()) << planes.error();
      const YccPlanes& p = *planes;
      // Planes round up to whole 16-pixel blocks (17 becomes 32, 9 becomes 16). Chroma is half the
      // size both ways, which matches the 2 x 2 luma sampling written in the frame header.
      ASSERT_EQ(p.luma_stride, (w + 15) / 16 * 16);
      ASSERT_EQ(p.luma_rows, (h + 15) / 16 * 16);
      ASSERT_EQ(p.chroma_stride, p.luma_stride / 2);
      ASSERT_EQ(p.chroma_rows, p.luma_rows / 2);
      // Clamping x and y into the image makes padding repeat the right column and the bottom row.
      auto at = [&](std::size_t x, std::size_t y) {
        const std::size_t i =
            3 * (std::min<std::size_t>(y, h - 1) * w + std::min<std::size_t>(x, w - 1));
        return reference_ycc(rgb[i], rgb[i + 1], rgb[i + 2]);
      };
      std::size_t wrong = 0;
      for (std::size_t y = 0; y < p.luma_rows; ++y) {
        for (std::size_t x = 0; x < p.luma_stride; ++x) {
          wrong += p.y[y * p.luma_stride + x] != at(x, y).y;
        }
      }
      // Only (h + 1) / 2 chroma rows come from the image; for h = 9 that is 5. Rows below them
      // copy the last one made.
      const std::size_t chroma_made = (h + 1) / 2;
      for (std::size_t j = 0; j < p.chroma_rows; ++j) {
        const std::size_t row = std::min(j, chroma_made - 1);
        for (std::size_t i = 0; i < p.chroma_stride; ++i) {
          // y1 is clamped, so an odd last row pairs with itself: for h = 9, chroma row 4 averages
          // rows 8 and 8.
          const std::size_t y0 = 2 * row, y1 = std::min<std::size_t>(2 * row + 1, h - 1);
          // The bias alternates 1 and 2 by column, so ties in the four-sample average round down
          // and up in turn. A sum of 6 gives 7 >> 2 = 1 in even columns and 8 >> 2 = 2 in odd
          // ones.
          const int bias = i % 2 == 0 ? 1 : 2;
          const Ycc s[4] = {at(2 * i, y0), at(2 * i + 1, y0), at(2 * i, y1), at(2 * i + 1, y1)};
          const int cb = (s[0].cb + s[1].cb + s[2].cb + s[3].cb + bias) >> 2;
          const int cr = (s[0].cr + s[1].cr + s[2].cr + s[3].cr + bias) >> 2;
          wrong += p.cb[j * p.chroma_stride + i] != cb;
          wrong += p.cr[j * p.chroma_stride + i] != cr;
        }
      }
      EXPECT_EQ(wrong, 0u);
      // And the library, converting the same image itself, agrees.
      auto from_rgb = encode_rgb_jpeg(rgb, w, h);
      auto from_planes = encode_ycc_planes(p);
      ASSERT_TRUE(from_rgb.ok() && from_planes.ok());
      EXPECT_TRUE(*from_rgb == *from_planes) << first_difference(*from_rgb, *from_planes);
    }
  });
}

// ---------------------------------------------------------------------------
// The encoded file

// Annex K, tables K.1 and K.2, in natural (row) order.
constexpr int kLumaQuant[64] = {16,  11,  10,  16,  24, 40, 51,  61,  12,  12,  14,  19,  26,
                                58,  60,  55,  14,  13, 16, 24,  40,  57,  69,  56,  14,  17,
                                22,  29,  51,  87,  80, 62, 18,  22,  37,  56,  68,  109, 103,
                                77,  24,  35,  55,  64, 81, 104, 113, 92,  49,  64,  78,  87,
                                103, 121, 120, 101, 72, 92, 95,  98,  112, 100, 103, 99};
constexpr int kChromaQuant[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                  24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                  99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                  99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// The zig-zag walk over an 8x8 block: natural index of each stored position.
std::vector<int> zigzag() {
  // Walks the 15 anti-diagonals, where s = row + col. On even s the row falls and on odd s it
  // rises, and cells outside the block are skipped. The result starts 0, 1, 8, 16, 9, 2 and has 64
  // entries.
  std::vector<int> order;
  for (int s = 0; s < 15; ++s) {
    for (int i = 0; i <= s; ++i) {
      const int row = s % 2 == 0 ? s - i : i;
      const int col = s - row;
      if (row < 8 && col < 8) order.push_back(row * 8 + col);
    }
  }
  return order;
}

// Scales each entry to 24 percent with rounding and clamps it to 1..255, in zig-zag order as DQT
// stores it. For example, 16 gives (384 + 50) / 100 = 4, and 99 gives 24.
std::vector<std::uint8_t> scaled_zigzag(const int* table) {
  std::vector<std::uint8_t> out;
  for (int natural : zigzag()) {
    out.push_back(static_cast<std::uint8_t>(std::clamp((table[natural] * 24 + 50) / 100, 1, 255)));
  }
  return out;
}

// Annex K, tables K.3 to K.6: the code counts per length, then the symbols.
// The AC tables list their codes shorter than 16 bits, then every other
// run/size symbol in increasing order.
std::vector<std::uint8_t> ac_symbols(std::vector<std::uint8_t> shorter) {
  // The 16 runs times 10 sizes make 160 run/size symbols. The luma list of 37 shorter codes holds
  // 35 of them plus 0x00 and 0xF0, so 125 more are appended. That gives 162 symbols, matching 0x7d
  // codes of 16 bits.
  std::vector<std::uint8_t> all = shorter;
  std::vector<std::uint8_t> rest;
  for (int run = 0; run < 16; ++run) {
    for (int size = 1; size <= 10; ++size)
      rest.push_back(static_cast<std::uint8_t>(run << 4 | size));
  }
  for (std::uint8_t s : rest) {
    if (std::find(shorter.begin(), shorter.end(), s) == shorter.end()) all.push_back(s);
  }
  return all;
}

// table_class_and_id is the DHT byte: the high nibble is the class (0 for DC, 1 for AC) and the
// low nibble is the table id. counts holds the number of codes of each length from 1 to 16.
struct Huffman {
  int table_class_and_id;
  std::vector<std::uint8_t> counts, symbols;
};

std::vector<Huffman> annex_k_huffman() {
  std::vector<std::uint8_t> dc_symbols;
  // DC symbols are the size categories 0 to 11. The luma DC counts, 1 + 5 + 6 * 1, sum to 12.
  for (int i = 0; i < 12; ++i) dc_symbols.push_back(static_cast<std::uint8_t>(i));
  return {
      {0x00, {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}, dc_symbols},
      {0x10,
       {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d},
       ac_symbols({0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13,
                   0x51, 0x61, 0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42,
                   0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82})},
      {0x01, {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}, dc_symbols},
      {0x11,
       {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77},
       ac_symbols({0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12,
                   0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14,
                   0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15,
                   0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1})},
  };
}

struct Segment {
  std::uint8_t marker;
  std::vector<std::uint8_t> body;  // after the length field
};

// Splits a JPEG into its marker segments; the entropy-coded data after SOS
// is skipped up to the next marker (FF not followed by 00 or a restart).
std::vector<Segment> segments(const std::vector<std::uint8_t>& jpeg) {
  std::vector<Segment> out;
  std::size_t i = 0;
  while (i + 1 < jpeg.size()) {
    if (jpeg[i] != 0xFF) {
      ADD_FAILURE() << "no marker at byte " << i;
      return out;
    }
    const std::uint8_t marker = jpeg[i + 1];
    i += 2;
    // SOI and EOI stand alone, with no length field.
    if (marker == 0xD8 || marker == 0xD9) {
      out.push_back({marker, {}});
      continue;
    }
    // The length is big-endian and counts its own two bytes, so the body runs from i + 2 up to i +
    // length.
    const std::size_t length = jpeg[i] << 8 | jpeg[i + 1];
    out.push_back({marker, {jpeg.begin() + i + 2, jpeg.begin() + i + length}});
    i += length;
    // Inside scan data, FF 00 is a stuffed byte and FF D0 to D7 are restarts (masked with F8 they
    // equal D0). Any other FF pair starts the next marker.
    if (marker == 0xDA) {
      while (i + 1 < jpeg.size() &&
             !(jpeg[i] == 0xFF && jpeg[i + 1] != 0 && (jpeg[i + 1] & 0xF8) != 0xD0)) {
        ++i;
      }
    }
  }
  return out;
}

TEST(EncodeJpeg, WritesTheBindingSettings) {
  // Both dimensions are odd and not multiples of 16, so the header must carry the true size rather
  // than the padded one.
  const std::uint32_t w = 45, h = 29;
  const Frame frame = make_yuyv(Scene::gradient, w, h);
  auto jpeg = encode_yuyv_jpeg(frame, w, h);
  ASSERT_TRUE(jpeg.ok()) << jpeg.error();
  const std::vector<Segment> parts = segments(*jpeg);
  ASSERT_FALSE(parts.empty());

  std::vector<std::uint8_t> kinds;
  for (const Segment& s : parts) {
    // Runs of one marker collapse, so the order check holds whether the tables come in one segment
    // or several.
    if (kinds.empty() || kinds.back() != s.marker) kinds.push_back(s.marker);
  }
  EXPECT_EQ(kinds, (std::vector<std::uint8_t>{0xD8, 0xE0, 0xDB, 0xC0, 0xC4, 0xDA, 0xD9}));
  // The guard keeps a too-short output from being indexed and makes it fail instead.
  EXPECT_EQ(jpeg->size() >= 2 ? (*jpeg)[jpeg->size() - 2] << 8 | jpeg->back() : 0, 0xFFD9);

  std::vector<std::vector<std::uint8_t>> quant(2);
  std::vector<Huffman> huffman;
  for (const Segment& s : parts) {
    const auto& b = s.body;
    if (s.marker == 0xE0) {
      // "JFIF\0", version 1.02, units 0, density 1 x 1, thumbnail 0 x 0.
      EXPECT_EQ(b, (std::vector<std::uint8_t>{'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0}));
    } else if (s.marker == 0xDB) {
      // Each DQT entry is one precision and id byte plus 64 values. A high nibble of 0 means 8-bit
      // values, and the id picks luma (0) or chroma (1).
      for (std::size_t i = 0; i + 65 <= b.size(); i += 65) {
        ASSERT_EQ(b[i] >> 4, 0) << "8-bit table";
        ASSERT_LT(b[i] & 15, 2);
        quant[b[i] & 15].assign(b.begin() + i + 1, b.begin() + i + 65);
      }
    } else if (s.marker == 0xC0) {
      // SOF0 carries precision 8, height and width big-endian and three components. Component 1 is
      // sampled 2 x 2 with table 0, and components 2 and 3 are sampled 1 x 1 with table 1.
      EXPECT_EQ(b, (std::vector<std::uint8_t>{8, h >> 8, h & 255, w >> 8, w & 255, 3, 1, 0x22, 0, 2,
                                              0x11, 1, 3, 0x11, 1}));
    } else if (s.marker == 0xC4) {
      // One DHT segment may hold several tables. Each has a class and id byte, 16 counts, and then
      // as many symbols as the counts add up to.
      std::size_t i = 0;
      while (i + 17 <= b.size()) {
        Huffman t{b[i], {b.begin() + i + 1, b.begin() + i + 17}, {}};
        std::size_t n = 0;
        for (std::uint8_t c : t.counts) n += c;
        t.symbols.assign(b.begin() + i + 17, b.begin() + i + 17 + n);
        huffman.push_back(t);
        i += 17 + n;
      }
    } else if (s.marker == 0xDA) {
      // A single baseline scan over all three components: luma uses tables 0/0, chroma uses 1/1,
      // coefficients run from 0 to 63, and there is no successive approximation.
      EXPECT_EQ(b, (std::vector<std::uint8_t>{3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0}));
    }
  }
  EXPECT_EQ(quant[0], scaled_zigzag(kLumaQuant));
  EXPECT_EQ(quant[1], scaled_zigzag(kChromaQuant));
  const std::vector<Huffman> want = annex_k_huffman();
  ASSERT_EQ(huffman.size(), want.size());
  for (const Huffman& t : want) {
    const auto found = std::find_if(huffman.begin(), huffman.end(), [&](const Huffman& h) {
      return h.table_class_and_id == t.table_class_and_id;
    });
    ASSERT_NE(found, huffman.end()) << "table " << t.table_class_and_id;
    EXPECT_EQ(found->counts, t.counts) << "table " << t.table_class_and_id;
    EXPECT_EQ(found->symbols, t.symbols) << "table " << t.table_class_and_id;
  }
}

TEST(EncodeJpeg, DecodesBackCloseToTheImage) {
  const std::uint32_t w = 320, h = 240;
  std::vector<std::uint8_t> rgb(3 * w * h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &rgb[3 * (y * w + x)];
      // Red ramps across x, green down y, and blue follows a sine along the diagonals between 28
      // and 228.
      p[0] = static_cast<std::uint8_t>(x * 255 / (w - 1));
      p[1] = static_cast<std::uint8_t>(y * 255 / (h - 1));
      p[2] = static_cast<std::uint8_t>(128 + 100 * std::sin((x + y) / 40.0));
    }
  }
  auto jpeg = encode_rgb_jpeg(rgb, w, h);
  ASSERT_TRUE(jpeg.ok()) << jpeg.error();
  const DecodedJpeg d = decode_jpeg(*jpeg, JpegPixels::rgb);
  ASSERT_TRUE(d.ok);
  ASSERT_EQ(d.width, w);
  ASSERT_EQ(d.height, h);
  ASSERT_EQ(d.components, 3);
  double squared = 0, absolute = 0;
  for (std::size_t i = 0; i < rgb.size(); ++i) {
    const double e = static_cast<double>(rgb[i]) - d.rgb[i];
    squared += e * e;
    absolute += std::abs(e);
  }
  // PSNR is 10 log10(255^2 / MSE). A perfect match divides by zero, which gives infinity and still
  // passes. The test also requires a mean absolute error below 2 per channel.
  const double psnr = 10 * std::log10(255.0 * 255.0 / (squared / rgb.size()));
  EXPECT_GT(psnr, 30.0);
  EXPECT_LT(absolute / rgb.size(), 2.0);
}

TEST(EncodeJpeg, FailsOnAnEmptyOrOversizedImageInEveryPath) {
  struct Case {
    std::uint32_t w, h;
    std::string message;
  };
  const Case cases[] = {
      {0, 480, "encode jpeg: Empty JPEG image (DNL not supported)"},
      {640, 0, "encode jpeg: Empty JPEG image (DNL not supported)"},
      {0, 0, "encode jpeg: Empty JPEG image (DNL not supported)"},
      {65502, 2, "encode jpeg: Maximum supported image dimension is 65500 pixels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    // The frame is exactly 2 w h bytes, so conversion to RGB and to planes succeeds; only the
    // encoding steps fail, and all three with the same text.
    const Frame frame(2 * static_cast<std::size_t>(c.w) * c.h, 128);
    auto rgb = yuyv_to_rgb(frame, c.w, c.h);
    ASSERT_TRUE(rgb.ok()) << rgb.error();
    auto slow = encode_rgb_jpeg(*rgb, c.w, c.h);
    auto fast = encode_yuyv_jpeg(frame, c.w, c.h);
    auto planes = yuyv_to_ycc_planes(frame, c.w, c.h);
    ASSERT_TRUE(planes.ok()) << planes.error();
    auto from_planes = encode_ycc_planes(*planes);
    for (const auto* r : {&slow, &fast, &from_planes}) {
      ASSERT_FALSE(r->ok());
      EXPECT_EQ(r->error(), c.message);
    }
  }
}

TEST(EncodeJpeg, RefusesAnRgbImageShorterThanItsSize) {
  // 3 * 4 * 4 - 1 = 47 bytes, one short of the image.
  const std::vector<std::uint8_t> rgb(3 * 4 * 4 - 1, 0);
  auto jpeg = encode_rgb_jpeg(rgb, 4, 4);
  ASSERT_FALSE(jpeg.ok());
  EXPECT_EQ(jpeg.error(), "encode jpeg: image is 47 bytes, expected 48");
}

// ---------------------------------------------------------------------------
// The fast path against the plain one

TEST(EncodeYuyvJpeg, IsByteIdenticalToConvertingThenEncoding) {
  for_each_kernel_set([&] {
    // The sizes mix single pixels, odd widths and heights, and sizes that are not multiples of 16,
    // such as 1918 x 1078 and 1280 x 721.
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {
        {1, 1},   {2, 1},   {2, 2},   {3, 5},     {1, 17},      {16, 16},     {17, 9},    {33, 31},
        {15, 33}, {64, 48}, {100, 7}, {640, 480}, {1920, 1080}, {1918, 1078}, {1280, 721}};
    const Scene scenes[] = {Scene::noise, Scene::gradient, Scene::saturated, Scene::flat,
                            Scene::bars};
    for (auto [w, h] : sizes) {
      for (Scene scene : scenes) {
        // Above a million pixels (1920 x 1080 and 1918 x 1078) only noise, gradient and saturated
        // run; 1280 x 721, at 922880 pixels, runs all five.
        const bool big = static_cast<std::uint64_t>(w) * h > 1'000'000;
        if (big && (scene == Scene::flat || scene == Scene::bars)) continue;
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " " + name(scene));
        const Frame frame = make_yuyv(scene, w, h);
        auto rgb = yuyv_to_rgb(frame, w, h);
        ASSERT_TRUE(rgb.ok()) << rgb.error();
        auto slow = encode_rgb_jpeg(*rgb, w, h);
        auto fast = encode_yuyv_jpeg(frame, w, h);
        ASSERT_TRUE(slow.ok()) << slow.error();
        ASSERT_TRUE(fast.ok()) << fast.error();
        // Checking the SOI bytes keeps the equality from passing between two empty outputs.
        ASSERT_GE(fast->size(), 4u);
        EXPECT_EQ((*fast)[0], 0xFF);
        EXPECT_EQ((*fast)[1], 0xD8);
        EXPECT_TRUE(*slow == *fast) << first_difference(*slow, *fast);
      }
    }
  });
}

// The program has one helper thread; encodings at the same time take turns
// with it or go without, and each gives its own frame's bytes.
TEST(EncodeYuyvJpeg, FramesEncodedAtOnceEachGiveTheirOwnBytes) {
  // Each frame's expected bytes come from the plain path before any thread starts.
  const Scene scenes[] = {Scene::noise, Scene::gradient, Scene::saturated, Scene::bars};
  std::vector<Frame> frames;
  std::vector<std::vector<std::uint8_t>> want;
  for (Scene scene : scenes) {
    frames.push_back(make_yuyv(scene, 320, 200));
    auto rgb = yuyv_to_rgb(frames.back(), 320, 200);
    ASSERT_TRUE(rgb.ok());
    auto jpeg = encode_rgb_jpeg(*rgb, 320, 200);
    ASSERT_TRUE(jpeg.ok());
    want.push_back(*jpeg);
  }
  std::vector<int> wrong(frames.size(), 0);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      // Each thread runs 20 rounds and writes only its own element of wrong.
      threads.emplace_back([&, i] {
        for (int round = 0; round < 20; ++round) {
          auto jpeg = encode_yuyv_jpeg(frames[i], 320, 200);
          if (!jpeg.ok() || *jpeg != want[i]) ++wrong[i];
        }
      });
    }
  }
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(wrong[i], 0) << name(scenes[i]);
}

TEST(EncodeYuyvJpeg, IgnoresBytesBeyondTheFrame) {
  for (auto [w, h] : {std::pair{3u, 5u}, {64u, 48u}}) {
    const Frame frame = make_yuyv(Scene::noise, w, h);
    Frame longer = frame;
    // 64 bytes of 0xAB follow the frame; the fast path must not read them.
    longer.insert(longer.end(), 64, 0xAB);
    auto exact = encode_yuyv_jpeg(frame, w, h);
    auto more = encode_yuyv_jpeg(longer, w, h);
    ASSERT_TRUE(exact.ok() && more.ok());
    EXPECT_EQ(*exact, *more);
  }
}

}  // namespace
}  // namespace ombrix::camera
