#include "camera/yuyv.hpp"

#include <algorithm>
#include <array>
#include <atomic>

// Which kernel sets exist is settled when the program is built: the SIMD sets
// are x86-64 code, and a build with OMBRIX_NO_SIMD leaves them out so that the
// portable set alone can be run and tested on any machine.
#if defined(__x86_64__) && !defined(OMBRIX_NO_SIMD)
#define OMBRIX_X86_KERNELS 1
#include <immintrin.h>
#else
#define OMBRIX_X86_KERNELS 0
#endif

// Each SIMD lane performs the same IEEE single-precision operations in the
// same order as the scalar code, and the integer lanes the same sums; results
// are therefore identical, not merely close. No kernel may fuse a multiply
// and an add (it rounds once where the definition rounds twice): the AVX2 set
// is built without FMA, and the build turns off the compiler's contraction of
// the portable arithmetic on processors that have fused instructions.

namespace ombrix::camera::yuyv {
namespace {

// The helpers pass vectors by value and return them; unless they are inlined
// the compiler spills every vector through memory.
#define OMBRIX_INLINE [[gnu::always_inline]] inline

std::uint8_t clamp_byte(float x) {
  return static_cast<std::uint8_t>(std::clamp(x, 0.0f, 255.0f));
}

void one_pixel(int luma, int cb, int cr, std::uint8_t* r, std::uint8_t* g, std::uint8_t* b) {
  const float u = static_cast<float>(cb - 128);
  const float v = static_cast<float>(cr - 128);
  const float y = static_cast<float>(luma);
  *r = clamp_byte(y + 1.402f * v);
  *g = clamp_byte((y - 0.344136f * u) - 0.714136f * v);
  *b = clamp_byte(y + 1.772f * u);
}

void scalar_pixel(const std::uint8_t* frame, std::uint64_t total, std::uint64_t p, std::uint8_t* r,
                  std::uint8_t* g, std::uint8_t* b) {
  const std::uint64_t group = 4 * (p / 2);
  const bool lone = p % 2 == 0 && p + 1 == total;
  const int u = lone ? 128 : frame[group + 1];
  const int v = lone ? 128 : frame[group + 3];
  one_pixel(frame[2 * p], u, v, r, g, b);
}

// Fixed-point colour conversion constants: round(c * 65536) of the JFIF
// matrix. 0.587 is split into 0.337 + 0.25 so that every factor fits a signed
// 16-bit lane; the split is exact (22086 + 16384 = 38470).
constexpr int kFixR_Y = 19595, kFixG_Y_a = 22086, kFixG_Y_b = 16384, kFixB_Y = 7471;
constexpr int kFixR_Cb = 11059, kFixG_Cb = 21709;
constexpr int kFixG_Cr = 27439, kFixB_Cr = 5329;
constexpr int kHalf = 1 << 15;
// Chroma rounds by one half less one so that the maximum cannot reach 256.
constexpr int kChromaBase = (128 << 16) + kHalf - 1;

// What one call of the row functions works on.
struct RgbRow {
  const std::uint8_t* frame;
  std::uint64_t total, first;
  std::size_t count;
  std::uint8_t *r, *g, *b;
};
struct YccRows {
  const std::uint8_t *r0, *g0, *b0, *r1, *g1, *b1;
  std::size_t width;
  std::uint8_t *y0, *y1, *cb, *cr;
};

// The row functions, written once over a kernel set: `Set::sixteen_pixels`
// converts 16 pixels (8 whole groups) of YUYV to planar RGB and
// `Set::sixteen_columns` 16 columns of two RGB rows to luma and averaged
// chroma. Each set instantiates them in its `run` wrappers, which are built
// for the set's instructions and inline everything they call: a template
// alone would be built for the baseline processor and could not inline the
// AVX2 kernels.
template <class Set>
void rgb_row(const RgbRow& job) {
  std::size_t i = 0;
  if (job.count > 0 && job.first % 2 == 1) {
    scalar_pixel(job.frame, job.total, job.first, job.r, job.g, job.b);
    i = 1;
  }
  for (; i + 16 <= job.count; i += 16)
    Set::sixteen_pixels(job.frame + 2 * (job.first + i), job.r + i, job.g + i, job.b + i);
  for (; i < job.count; ++i)
    scalar_pixel(job.frame, job.total, job.first + i, job.r + i, job.g + i, job.b + i);
}

template <class Set>
void ycc_rows(const YccRows& job) {
  for (std::size_t x = 0; x < job.width; x += 16) {
    Set::sixteen_columns(job.r0 + x, job.g0 + x, job.b0 + x, job.r1 + x, job.g1 + x, job.b1 + x,
                         job.y0 + x, job.y1 + x, job.cb + x / 2, job.cr + x / 2);
  }
}

// -------------------------------------------------------------- portable ---
namespace portable {

struct Ycc {
  int y, cb, cr;
};

Ycc ycc(int r, int g, int b) {
  return {(kFixR_Y * r + (kFixG_Y_a + kFixG_Y_b) * g + kFixB_Y * b + kHalf) >> 16,
          (-kFixR_Cb * r - kFixG_Cb * g + (b << 15) + kChromaBase) >> 16,
          ((r << 15) - kFixG_Cr * g - kFixB_Cr * b + kChromaBase) >> 16};
}

void sixteen_pixels(const std::uint8_t* src, std::uint8_t* r, std::uint8_t* g, std::uint8_t* b) {
  for (int i = 0; i < 16; i += 2, src += 4) {
    one_pixel(src[0], src[1], src[3], r + i, g + i, b + i);
    one_pixel(src[2], src[1], src[3], r + i + 1, g + i + 1, b + i + 1);
  }
}

// The 2x2 average biases even output columns by 1 and odd ones by 2.
void sixteen_columns(const std::uint8_t* r0, const std::uint8_t* g0, const std::uint8_t* b0,
                     const std::uint8_t* r1, const std::uint8_t* g1, const std::uint8_t* b1,
                     std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* cb, std::uint8_t* cr) {
  for (int i = 0; i < 8; ++i) {
    Ycc s[4];
    for (int k = 0; k < 2; ++k) {
      const int x = 2 * i + k;
      s[k] = ycc(r0[x], g0[x], b0[x]);
      s[2 + k] = ycc(r1[x], g1[x], b1[x]);
      y0[x] = static_cast<std::uint8_t>(s[k].y);
      y1[x] = static_cast<std::uint8_t>(s[2 + k].y);
    }
    const int bias = 1 + i % 2;
    cb[i] = static_cast<std::uint8_t>((s[0].cb + s[1].cb + s[2].cb + s[3].cb + bias) >> 2);
    cr[i] = static_cast<std::uint8_t>((s[0].cr + s[1].cr + s[2].cr + s[3].cr + bias) >> 2);
  }
}

struct Set {
  static constexpr auto sixteen_pixels = &portable::sixteen_pixels;
  static constexpr auto sixteen_columns = &portable::sixteen_columns;
  [[gnu::flatten]] static void run(const RgbRow& job) { rgb_row<Set>(job); }
  [[gnu::flatten]] static void run(const YccRows& job) { ycc_rows<Set>(job); }
};

}  // namespace portable

#if OMBRIX_X86_KERNELS

constexpr int pair(int a, int b) {
  return static_cast<int>(static_cast<unsigned>(b) << 16 | (a & 0xFFFF));
}

// Eight pixels (four whole groups, 16 bytes) split into 16-bit lanes of luma
// and of each pixel's group U and V.
struct Yuv16 {
  __m128i y, u, v;
};

OMBRIX_INLINE Yuv16 split_groups(const std::uint8_t* src) {
  const __m128i low16 = _mm_set1_epi32(0x0000FFFF);
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
  const __m128i chroma = _mm_srli_epi16(bytes, 8);  // U V pairs, one pair per 32-bit lane
  return {_mm_and_si128(bytes, _mm_set1_epi16(0x00FF)),
          _mm_or_si128(_mm_and_si128(chroma, low16), _mm_slli_epi32(chroma, 16)),
          _mm_or_si128(_mm_srli_epi32(chroma, 16), _mm_andnot_si128(low16, chroma))};
}

struct Rgb16 {
  __m128i r, g, b;  // eight pixels, 16-bit lanes holding 0..255
};

OMBRIX_INLINE void store16(std::uint8_t* dst, __m128i a, __m128i b) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(a, b));
}

// ----------------------------------------------------------------- SSE2 ---
namespace sse2 {

OMBRIX_INLINE __m128i to_byte_lanes(__m128 x) {
  return _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(x, _mm_setzero_ps()), _mm_set1_ps(255.0f)));
}

// Four pixels from 32-bit lanes of luma and of their group's U and V.
OMBRIX_INLINE void four_pixels(__m128i y32, __m128i u32, __m128i v32, __m128i* r, __m128i* g,
                               __m128i* b) {
  const __m128 centre = _mm_set1_ps(128.0f);
  const __m128 y = _mm_cvtepi32_ps(y32);
  const __m128 u = _mm_sub_ps(_mm_cvtepi32_ps(u32), centre);
  const __m128 v = _mm_sub_ps(_mm_cvtepi32_ps(v32), centre);
  *r = to_byte_lanes(_mm_add_ps(y, _mm_mul_ps(_mm_set1_ps(1.402f), v)));
  *g = to_byte_lanes(_mm_sub_ps(_mm_sub_ps(y, _mm_mul_ps(_mm_set1_ps(0.344136f), u)),
                                _mm_mul_ps(_mm_set1_ps(0.714136f), v)));
  *b = to_byte_lanes(_mm_add_ps(y, _mm_mul_ps(_mm_set1_ps(1.772f), u)));
}

OMBRIX_INLINE Rgb16 eight_pixels(const std::uint8_t* src) {
  const __m128i zero = _mm_setzero_si128();
  const Yuv16 in = split_groups(src);
  __m128i r[2], g[2], b[2];
  four_pixels(_mm_unpacklo_epi16(in.y, zero), _mm_unpacklo_epi16(in.u, zero),
              _mm_unpacklo_epi16(in.v, zero), &r[0], &g[0], &b[0]);
  four_pixels(_mm_unpackhi_epi16(in.y, zero), _mm_unpackhi_epi16(in.u, zero),
              _mm_unpackhi_epi16(in.v, zero), &r[1], &g[1], &b[1]);
  return {_mm_packs_epi32(r[0], r[1]), _mm_packs_epi32(g[0], g[1]), _mm_packs_epi32(b[0], b[1])};
}

struct Ycc {
  __m128i y, cb, cr;  // eight pixels, 16-bit lanes
};

// Four pixels' Y, Cb, Cr as 32-bit lanes; rg and bg interleave 16-bit samples.
OMBRIX_INLINE void ycc4(__m128i rg, __m128i bg, __m128i r32, __m128i b32, __m128i* y, __m128i* cb,
                        __m128i* cr) {
  const __m128i y_sum = _mm_add_epi32(_mm_madd_epi16(rg, _mm_set1_epi32(pair(kFixR_Y, kFixG_Y_a))),
                                      _mm_madd_epi16(bg, _mm_set1_epi32(pair(kFixB_Y, kFixG_Y_b))));
  *y = _mm_srli_epi32(_mm_add_epi32(y_sum, _mm_set1_epi32(kHalf)), 16);
  const __m128i base = _mm_set1_epi32(kChromaBase);
  const __m128i cb_sum = _mm_add_epi32(
      _mm_madd_epi16(rg, _mm_set1_epi32(pair(-kFixR_Cb, -kFixG_Cb))), _mm_slli_epi32(b32, 15));
  *cb = _mm_srai_epi32(_mm_add_epi32(cb_sum, base), 16);
  const __m128i cr_sum = _mm_add_epi32(
      _mm_madd_epi16(bg, _mm_set1_epi32(pair(-kFixB_Cr, -kFixG_Cr))), _mm_slli_epi32(r32, 15));
  *cr = _mm_srai_epi32(_mm_add_epi32(cr_sum, base), 16);
}

OMBRIX_INLINE Ycc ycc8(__m128i r, __m128i g, __m128i b) {
  const __m128i zero = _mm_setzero_si128();
  __m128i y[2], cb[2], cr[2];
  ycc4(_mm_unpacklo_epi16(r, g), _mm_unpacklo_epi16(b, g), _mm_unpacklo_epi16(r, zero),
       _mm_unpacklo_epi16(b, zero), &y[0], &cb[0], &cr[0]);
  ycc4(_mm_unpackhi_epi16(r, g), _mm_unpackhi_epi16(b, g), _mm_unpackhi_epi16(r, zero),
       _mm_unpackhi_epi16(b, zero), &y[1], &cb[1], &cr[1]);
  return {_mm_packs_epi32(y[0], y[1]), _mm_packs_epi32(cb[0], cb[1]),
          _mm_packs_epi32(cr[0], cr[1])};
}

// 2x2 average of eight columns of two rows: four samples, bias 1, 2, 1, 2
// (the output column is even at the start of every block of eight inputs).
OMBRIX_INLINE __m128i average4(__m128i top, __m128i bottom) {
  const __m128i sums = _mm_madd_epi16(_mm_add_epi16(top, bottom), _mm_set1_epi16(1));
  return _mm_srli_epi32(_mm_add_epi32(sums, _mm_set_epi32(2, 1, 2, 1)), 2);
}

OMBRIX_INLINE __m128i load8x2(const std::uint8_t* src, bool high) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
  return high ? _mm_unpackhi_epi8(bytes, _mm_setzero_si128())
              : _mm_unpacklo_epi8(bytes, _mm_setzero_si128());
}

void sixteen_pixels(const std::uint8_t* src, std::uint8_t* r, std::uint8_t* g, std::uint8_t* b) {
  const Rgb16 lo = eight_pixels(src);
  const Rgb16 hi = eight_pixels(src + 16);
  store16(r, lo.r, hi.r);
  store16(g, lo.g, hi.g);
  store16(b, lo.b, hi.b);
}

void sixteen_columns(const std::uint8_t* r0, const std::uint8_t* g0, const std::uint8_t* b0,
                     const std::uint8_t* r1, const std::uint8_t* g1, const std::uint8_t* b1,
                     std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* cb, std::uint8_t* cr) {
  Ycc top[2], bottom[2];
  for (int half = 0; half < 2; ++half) {
    const bool high = half == 1;
    top[half] = ycc8(load8x2(r0, high), load8x2(g0, high), load8x2(b0, high));
    bottom[half] = ycc8(load8x2(r1, high), load8x2(g1, high), load8x2(b1, high));
  }
  store16(y0, top[0].y, top[1].y);
  store16(y1, bottom[0].y, bottom[1].y);
  const __m128i cb8 =
      _mm_packs_epi32(average4(top[0].cb, bottom[0].cb), average4(top[1].cb, bottom[1].cb));
  const __m128i cr8 =
      _mm_packs_epi32(average4(top[0].cr, bottom[0].cr), average4(top[1].cr, bottom[1].cr));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(cb), _mm_packus_epi16(cb8, cb8));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(cr), _mm_packus_epi16(cr8, cr8));
}

struct Set {
  static constexpr auto sixteen_pixels = &sse2::sixteen_pixels;
  static constexpr auto sixteen_columns = &sse2::sixteen_columns;
  [[gnu::flatten]] static void run(const RgbRow& job) { rgb_row<Set>(job); }
  [[gnu::flatten]] static void run(const YccRows& job) { ycc_rows<Set>(job); }
};

}  // namespace sse2

// ----------------------------------------------------------------- AVX2 ---
// Everything in this region is built for AVX2 (not FMA, see above) and runs
// only after the processor has been asked.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace avx2 {

OMBRIX_INLINE __m128i to_byte_lanes(__m256 x) {
  const __m256i n = _mm256_cvttps_epi32(
      _mm256_min_ps(_mm256_max_ps(x, _mm256_setzero_ps()), _mm256_set1_ps(255.0f)));
  return _mm_packs_epi32(_mm256_castsi256_si128(n), _mm256_extracti128_si256(n, 1));
}

OMBRIX_INLINE __m256 to_float(__m128i lanes16) {
  return _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(lanes16));
}

OMBRIX_INLINE Rgb16 eight_pixels(const std::uint8_t* src) {
  const Yuv16 in = split_groups(src);
  const __m256 centre = _mm256_set1_ps(128.0f);
  const __m256 y = to_float(in.y);
  const __m256 u = _mm256_sub_ps(to_float(in.u), centre);
  const __m256 v = _mm256_sub_ps(to_float(in.v), centre);
  return {
      to_byte_lanes(_mm256_add_ps(y, _mm256_mul_ps(_mm256_set1_ps(1.402f), v))),
      to_byte_lanes(_mm256_sub_ps(_mm256_sub_ps(y, _mm256_mul_ps(_mm256_set1_ps(0.344136f), u)),
                                  _mm256_mul_ps(_mm256_set1_ps(0.714136f), v))),
      to_byte_lanes(_mm256_add_ps(y, _mm256_mul_ps(_mm256_set1_ps(1.772f), u))),
  };
}

struct Ycc {
  __m256i y, cb, cr;  // sixteen pixels, 16-bit lanes, in column order
};

// The 256-bit unpacks work within each 128-bit half, so lo holds columns
// 0-3 and 8-11, hi 4-7 and 12-15; the pack at the end restores the order.
OMBRIX_INLINE Ycc ycc16(__m256i r, __m256i g, __m256i b) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i base = _mm256_set1_epi32(kChromaBase);
  __m256i y[2], cb[2], cr[2];
  for (int half = 0; half < 2; ++half) {
    const __m256i rg = half ? _mm256_unpackhi_epi16(r, g) : _mm256_unpacklo_epi16(r, g);
    const __m256i bg = half ? _mm256_unpackhi_epi16(b, g) : _mm256_unpacklo_epi16(b, g);
    const __m256i r32 = half ? _mm256_unpackhi_epi16(r, zero) : _mm256_unpacklo_epi16(r, zero);
    const __m256i b32 = half ? _mm256_unpackhi_epi16(b, zero) : _mm256_unpacklo_epi16(b, zero);
    const __m256i y_sum =
        _mm256_add_epi32(_mm256_madd_epi16(rg, _mm256_set1_epi32(pair(kFixR_Y, kFixG_Y_a))),
                         _mm256_madd_epi16(bg, _mm256_set1_epi32(pair(kFixB_Y, kFixG_Y_b))));
    y[half] = _mm256_srli_epi32(_mm256_add_epi32(y_sum, _mm256_set1_epi32(kHalf)), 16);
    const __m256i cb_sum =
        _mm256_add_epi32(_mm256_madd_epi16(rg, _mm256_set1_epi32(pair(-kFixR_Cb, -kFixG_Cb))),
                         _mm256_slli_epi32(b32, 15));
    cb[half] = _mm256_srai_epi32(_mm256_add_epi32(cb_sum, base), 16);
    const __m256i cr_sum =
        _mm256_add_epi32(_mm256_madd_epi16(bg, _mm256_set1_epi32(pair(-kFixB_Cr, -kFixG_Cr))),
                         _mm256_slli_epi32(r32, 15));
    cr[half] = _mm256_srai_epi32(_mm256_add_epi32(cr_sum, base), 16);
  }
  return {_mm256_packs_epi32(y[0], y[1]), _mm256_packs_epi32(cb[0], cb[1]),
          _mm256_packs_epi32(cr[0], cr[1])};
}

OMBRIX_INLINE __m256i load16(const std::uint8_t* src) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
}

OMBRIX_INLINE void store_bytes16(std::uint8_t* dst, __m256i lanes16) {
  store16(dst, _mm256_castsi256_si128(lanes16), _mm256_extracti128_si256(lanes16, 1));
}

// 2x2 average of sixteen columns of two rows: eight samples, bias 1, 2, ...
OMBRIX_INLINE void store_average8(std::uint8_t* dst, __m256i top, __m256i bottom) {
  const __m256i sums = _mm256_madd_epi16(_mm256_add_epi16(top, bottom), _mm256_set1_epi16(1));
  const __m256i bias = _mm256_set_epi32(2, 1, 2, 1, 2, 1, 2, 1);
  const __m256i avg = _mm256_srli_epi32(_mm256_add_epi32(sums, bias), 2);
  const __m128i avg16 =
      _mm_packs_epi32(_mm256_castsi256_si128(avg), _mm256_extracti128_si256(avg, 1));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(avg16, avg16));
}

void sixteen_pixels(const std::uint8_t* src, std::uint8_t* r, std::uint8_t* g, std::uint8_t* b) {
  const Rgb16 lo = eight_pixels(src);
  const Rgb16 hi = eight_pixels(src + 16);
  store16(r, lo.r, hi.r);
  store16(g, lo.g, hi.g);
  store16(b, lo.b, hi.b);
}

void sixteen_columns(const std::uint8_t* r0, const std::uint8_t* g0, const std::uint8_t* b0,
                     const std::uint8_t* r1, const std::uint8_t* g1, const std::uint8_t* b1,
                     std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* cb, std::uint8_t* cr) {
  const Ycc top = ycc16(load16(r0), load16(g0), load16(b0));
  const Ycc bottom = ycc16(load16(r1), load16(g1), load16(b1));
  store_bytes16(y0, top.y);
  store_bytes16(y1, bottom.y);
  store_average8(cb, top.cb, bottom.cb);
  store_average8(cr, top.cr, bottom.cr);
}

struct Set {
  static constexpr auto sixteen_pixels = &avx2::sixteen_pixels;
  static constexpr auto sixteen_columns = &avx2::sixteen_columns;
  [[gnu::flatten]] static void run(const RgbRow& job) { rgb_row<Set>(job); }
  [[gnu::flatten]] static void run(const YccRows& job) { ycc_rows<Set>(job); }
};

}  // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif  // OMBRIX_X86_KERNELS

#undef OMBRIX_INLINE

// ------------------------------------------------------------- dispatch ---

struct Entry {
  Kernels kernels;
  void (*rgb_row)(const RgbRow&);
  void (*ycc_rows)(const YccRows&);
};

template <class Set>
constexpr Entry entry(Kernels kernels) {
  return {kernels, &Set::run, &Set::run};
}

constexpr Entry kEntries[] = {
    entry<portable::Set>(Kernels::portable),
#if OMBRIX_X86_KERNELS
    entry<sse2::Set>(Kernels::sse2),
    entry<avx2::Set>(Kernels::avx2),
#endif
};

bool runs_here([[maybe_unused]] Kernels kernels) {
#if OMBRIX_X86_KERNELS
  if (kernels == Kernels::avx2) return __builtin_cpu_supports("avx2");
#endif
  return true;
}

struct Available {
  std::array<Kernels, std::size(kEntries)> sets{};
  std::size_t count = 0;
};

const Available& available() {
  static const Available found = [] {
    Available a;
    for (const Entry& e : kEntries)
      if (runs_here(e.kernels)) a.sets[a.count++] = e.kernels;
    return a;
  }();
  return found;
}

const Entry& entry_of(Kernels kernels) {
  for (const Entry& e : kEntries)
    if (e.kernels == kernels) return e;
  return kEntries[0];
}

std::atomic<const Entry*>& selected() {
  static std::atomic<const Entry*> in_use{&entry_of(fastest_kernels())};
  return in_use;
}

}  // namespace

std::string_view kernels_name(Kernels kernels) {
  switch (kernels) {
    case Kernels::portable:
      return "portable";
    case Kernels::sse2:
      return "sse2";
    case Kernels::avx2:
      return "avx2";
  }
  return "?";
}

std::span<const Kernels> available_kernels() {
  return {available().sets.data(), available().count};
}

Kernels fastest_kernels() {
  return available_kernels().back();
}

Kernels kernels_in_use() {
  return selected().load(std::memory_order_relaxed)->kernels;
}

bool use_kernels(Kernels kernels) {
  const auto sets = available_kernels();
  if (std::find(sets.begin(), sets.end(), kernels) == sets.end()) return false;
  selected().store(&entry_of(kernels), std::memory_order_relaxed);
  return true;
}

void to_rgb_planes(const std::uint8_t* frame, std::uint64_t total, std::uint64_t first,
                   std::size_t count, std::uint8_t* r, std::uint8_t* g, std::uint8_t* b) {
  selected().load(std::memory_order_relaxed)->rgb_row({frame, total, first, count, r, g, b});
}

void rgb_rows_to_ycc(const std::uint8_t* r0, const std::uint8_t* g0, const std::uint8_t* b0,
                     const std::uint8_t* r1, const std::uint8_t* g1, const std::uint8_t* b1,
                     std::size_t width, std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* cb,
                     std::uint8_t* cr) {
  selected()
      .load(std::memory_order_relaxed)
      ->ycc_rows({r0, g0, b0, r1, g1, b1, width, y0, y1, cb, cr});
}

}  // namespace ombrix::camera::yuyv
