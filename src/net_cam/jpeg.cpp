// Finding and measuring the JPEG in what a camera sent. Nothing is decoded:
// the size comes from a walk over the marker segments.

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "net_cam/net_cam.hpp"

namespace ombrix::net_cam {
namespace {

constexpr std::array<std::uint8_t, 2> START_OF_IMAGE{0xFF, 0xD8};
constexpr std::array<std::uint8_t, 2> END_OF_IMAGE{0xFF, 0xD9};

std::uint32_t big_endian16(const SharedBytes& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) << 8 | bytes[at + 1];
}

bool start_of_frame(std::uint8_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// The first i with bytes[i] == first and bytes[i + 1] == second. The markers
// are two bytes, and FF is common in entropy-coded data (every stuffed FF 00),
// so both bytes are compared 16 positions at a time, not the first alone.
std::optional<std::size_t> find_pair(ByteView bytes, std::uint8_t first, std::uint8_t second) {
  const std::uint8_t* base = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t at = 0;
#if defined(__SSE2__)
  const __m128i want_first = _mm_set1_epi8(static_cast<char>(first));
  const __m128i want_second = _mm_set1_epi8(static_cast<char>(second));
  auto hits = [&](std::size_t from) {
    __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + from));
    __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + from + 1));
    return static_cast<unsigned>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(here, want_first), _mm_cmpeq_epi8(next, want_second))));
  };
  // Each step reads 33 bytes from `at`: positions at .. at + 31 and the byte after each.
  for (; at + 32 < n; at += 32) {
    unsigned low = hits(at), high = hits(at + 16);
    if (low != 0) return at + static_cast<std::size_t>(__builtin_ctz(low));
    if (high != 0) return at + 16 + static_cast<std::size_t>(__builtin_ctz(high));
  }
#endif
  for (; at + 1 < n; ++at) {
    if (base[at] == first && base[at + 1] == second) return at;
  }
  return std::nullopt;
}

}  // namespace

// memchr finds candidates for the first byte; the answer is that of comparing
// at every position from the left.
std::optional<std::size_t> find_bytes(ByteView bytes, ByteView pattern) {
  if (pattern.size() > bytes.size()) return std::nullopt;
  if (pattern.empty()) return 0;
  if (pattern.size() == 2) return find_pair(bytes, pattern[0], pattern[1]);
  const std::uint8_t* base = bytes.data();
  std::size_t last = bytes.size() - pattern.size();
  std::size_t at = 0;
  while (at <= last) {
    const void* hit = std::memchr(base + at, pattern[0], last - at + 1);
    if (hit == nullptr) return std::nullopt;
    at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - base);
    if (std::equal(pattern.begin() + 1, pattern.end(), base + at + 1)) return at;
    ++at;
  }
  return std::nullopt;
}

std::optional<Bytes> cut_jpeg(ByteView bytes) {
  FirstJpeg scanner;
  auto found = scanner.scan(bytes);
  if (!found) return std::nullopt;
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(found->begin),
               bytes.begin() + static_cast<std::ptrdiff_t>(found->end));
}

// A marker split across two pieces is found because each search starts one
// byte before the end of the last one.
std::optional<FirstJpeg::Span> FirstJpeg::scan(ByteView body) {
  if (!start_) {
    auto at = find_bytes(body.subspan(next_), START_OF_IMAGE);
    if (!at) {
      next_ = std::max(next_, body.empty() ? 0 : body.size() - 1);
      return std::nullopt;
    }
    start_ = next_ + *at;
    next_ = *start_;
  }
  auto end = find_bytes(body.subspan(next_), END_OF_IMAGE);
  if (!end) {
    next_ = std::max(next_, body.size() - 1);
    return std::nullopt;
  }
  return Span{*start_, next_ + *end + END_OF_IMAGE.size()};
}

Result<JpegFrame> jpeg_size(SharedBytes bytes) {
  if (!looks_like_jpeg(bytes)) return fail("the source did not return a JPEG frame");
  std::uint32_t width = 0, height = 0;
  std::size_t at = 2;
  while (at + 9 < bytes.size()) {
    if (bytes[at] != 0xFF) {
      at += 1;
      continue;
    }
    std::uint8_t marker = bytes[at + 1];
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD9)) {
      at += 2;
    } else if (start_of_frame(marker)) {
      height = big_endian16(bytes, at + 5);
      width = big_endian16(bytes, at + 7);
      break;
    } else {
      at += 2 + big_endian16(bytes, at + 2);
    }
  }
  return JpegFrame{std::move(bytes), width, height};
}

}  // namespace ombrix::net_cam
