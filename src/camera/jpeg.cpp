#include "camera/jpeg.hpp"

// jpeglib.h expects FILE and size_t to be declared before it.
#include <cstdio>
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstring>
#include <new>
#include <string>

#include "camera/helper.hpp"
#include "camera/yuyv.hpp"

namespace ombrix::camera {
namespace {

constexpr int kQuality = 88;
// Luma rows of one encoder block row at 2x2 sampling; chroma has half.
constexpr std::uint32_t kStripRows = 16;
// Enough for the headers alone, so that tiny images do not regrow at once.
constexpr std::size_t kMinimumOutput = 1024;
// Frames up to this height are converted strip by strip on the caller's
// thread; taller ones on the helper thread while the encoder runs, where the
// process may use more than one processor.
constexpr std::uint32_t kPipelineRows = 4 * kStripRows;
// Strips the converter may run ahead of the encoder.
constexpr std::uint32_t kRingStrips = 8;

// The decimal digits of factor x n for a small factor, exact where the
// product needs more than 64 bits: with n = 10a + b it is
// 10 (factor a + factor b / 10) + factor b % 10, and factor a fits.
std::string product_text(std::uint64_t n, unsigned factor) {
  const std::uint64_t tens = factor * (n / 10) + factor * (n % 10) / 10;
  const char last = static_cast<char>('0' + factor * (n % 10) % 10);
  return (tens == 0 ? std::string() : std::to_string(tens)) + last;
}

// Whether `length` bytes hold `bytes_per_pixel` bytes for each of w x h
// pixels; when not, `too_short` gets the length and the product, exactly.
template <class Message>
Status<> check_length(std::size_t length, std::uint32_t w, std::uint32_t h,
                      unsigned bytes_per_pixel, const Message& too_short) {
  const std::uint64_t pixels = std::uint64_t{w} * h;
  std::uint64_t expected = 0;
  if (__builtin_mul_overflow(pixels, std::uint64_t{bytes_per_pixel}, &expected) ||
      length < expected) {
    return fail(too_short(std::to_string(length), product_text(pixels, bytes_per_pixel)));
  }
  return Done{};
}

Status<> check_yuyv_length(std::size_t length, std::uint32_t w, std::uint32_t h) {
  return check_length(length, w, h, 2, [](const std::string& got, const std::string& expected) {
    return "frame is " + got + " bytes, expected " + expected;
  });
}

Status<> check_rgb_length(std::size_t length, std::uint32_t w, std::uint32_t h) {
  return check_length(length, w, h, 3, [](const std::string& got, const std::string& expected) {
    return "encode jpeg: image is " + got + " bytes, expected " + expected;
  });
}

// The output buffer starts at 3 w h / 8 bytes, computed without overflow.
std::size_t output_reserve(std::uint32_t w, std::uint32_t h) {
  const std::uint64_t pixels = std::uint64_t{w} * h;
  return static_cast<std::size_t>(3 * (pixels / 8) + 3 * (pixels % 8) / 8);
}

std::size_t round16(std::uint32_t n) {
  return (static_cast<std::size_t>(n) + 15) / 16 * 16;
}

// One compression, driven call by call. libjpeg reports a fatal error by
// calling error_exit, which must not return; it jumps back into the method
// that made the failing call. That method holds nothing that needs a
// destructor between its setjmp and the library call, so the jump skips no
// cleanup; the conversion work lives entirely outside these methods.
class Encoder {
 public:
  Encoder(std::uint32_t w, std::uint32_t h, bool planes_in) : w_(w), h_(h), planes_in_(planes_in) {
    out_.resize(std::max(output_reserve(w, h), kMinimumOutput));
  }
  ~Encoder() {
    if (created_) jpeg_destroy_compress(&cinfo_);
  }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  bool start() {
    cinfo_.err = jpeg_std_error(&error_.mgr);
    error_.mgr.error_exit = on_error;
    error_.mgr.output_message = [](j_common_ptr) {};
    if (setjmp(error_.jump)) return false;
    jpeg_create_compress(&cinfo_);
    created_ = true;
    destination_.mgr.init_destination = on_init;
    destination_.mgr.empty_output_buffer = on_full;
    destination_.mgr.term_destination = on_term;
    destination_.out = &out_;
    cinfo_.dest = &destination_.mgr;
    configure();
    jpeg_start_compress(&cinfo_, TRUE);
    return true;
  }

  bool write_rows(JSAMPARRAY rows, JDIMENSION count) {
    if (setjmp(error_.jump)) return false;
    jpeg_write_scanlines(&cinfo_, rows, count);
    return true;
  }

  // One block row: 16 luma rows, 8 rows of each chroma plane.
  bool write_planes(JSAMPIMAGE planes) {
    if (setjmp(error_.jump)) return false;
    jpeg_write_raw_data(&cinfo_, planes, kStripRows);
    return true;
  }

  bool finish() {
    if (setjmp(error_.jump)) return false;
    jpeg_finish_compress(&cinfo_);
    return true;
  }

  std::string error() const { return std::string("encode jpeg: ") + error_.message; }
  Bytes take() { return std::move(out_); }

 private:
  struct ErrorState {
    jpeg_error_mgr mgr;  // first, so that the library's pointer is ours
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX] = {};
  };
  struct Destination {
    jpeg_destination_mgr mgr;  // first, as above
    Bytes* out = nullptr;
  };

  // Every setting that binds is stated, even where it is the library's
  // default, because defaults differ between library versions (JFIF 1.01,
  // the DCT method of a build).
  void configure() {
    cinfo_.image_width = w_;
    cinfo_.image_height = h_;
    cinfo_.input_components = 3;
    cinfo_.in_color_space = planes_in_ ? JCS_YCbCr : JCS_RGB;
    jpeg_set_defaults(&cinfo_);
    jpeg_set_colorspace(&cinfo_, JCS_YCbCr);
    jpeg_set_quality(&cinfo_, kQuality, TRUE);
    cinfo_.raw_data_in = planes_in_ ? TRUE : FALSE;
    cinfo_.comp_info[0].h_samp_factor = 2;
    cinfo_.comp_info[0].v_samp_factor = 2;
    for (int c = 1; c < 3; ++c) {
      cinfo_.comp_info[c].h_samp_factor = 1;
      cinfo_.comp_info[c].v_samp_factor = 1;
    }
    cinfo_.dct_method = JDCT_ISLOW;
    cinfo_.arith_code = FALSE;
    cinfo_.optimize_coding = FALSE;
    cinfo_.restart_interval = 0;
    cinfo_.restart_in_rows = 0;
    cinfo_.smoothing_factor = 0;
    cinfo_.write_JFIF_header = TRUE;
    cinfo_.JFIF_major_version = 1;
    cinfo_.JFIF_minor_version = 2;
    cinfo_.density_unit = 0;
    cinfo_.X_density = 1;
    cinfo_.Y_density = 1;
    cinfo_.write_Adobe_marker = FALSE;
  }

  [[noreturn]] static void on_error(j_common_ptr cinfo) {
    auto* state = reinterpret_cast<ErrorState*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, state->message);
    std::longjmp(state->jump, 1);
  }

  static void on_init(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
    dest->mgr.next_output_byte = dest->out->data();
    dest->mgr.free_in_buffer = dest->out->size();
  }

  // Called only when the whole buffer is full.
  static boolean on_full(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
    const std::size_t used = dest->out->size();
    bool grown = true;
    try {
      dest->out->resize(used * 2);
    } catch (const std::bad_alloc&) {
      grown = false;
    }
    if (!grown) {
      cinfo->err->msg_code = JERR_OUT_OF_MEMORY;
      cinfo->err->msg_parm.i[0] = 0;
      (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
    }
    dest->mgr.next_output_byte = dest->out->data() + used;
    dest->mgr.free_in_buffer = dest->out->size() - used;
    return TRUE;
  }

  static void on_term(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
    dest->out->resize(dest->out->size() - dest->mgr.free_in_buffer);
  }

  std::uint32_t w_;
  std::uint32_t h_;
  bool planes_in_;
  bool created_ = false;
  jpeg_compress_struct cinfo_{};
  ErrorState error_{};
  Destination destination_{};
  Bytes out_;
};

// Where one block row of planes lives: 16 luma rows and 8 rows of each
// chroma plane, at the planes' strides.
struct Strip {
  std::uint8_t* y;
  std::uint8_t* cb;
  std::uint8_t* cr;
  std::size_t luma_stride;
};

// Reads image row `row` (w pixels) into planar RGB and repeats the last pixel
// out to the padded width, as the encoder does before averaging.
template <class ReadRow>
void read_padded(const ReadRow& read_row, std::uint32_t row, std::uint32_t w, std::size_t stride,
                 std::uint8_t* const rgb[3]) {
  read_row(row, rgb[0], rgb[1], rgb[2]);
  for (int c = 0; c < 3; ++c) std::fill(rgb[c] + w, rgb[c] + stride, rgb[c][w - 1]);
}

// Fills the block row that starts at image row `first` (w, h > 0). An odd
// last row is paired with itself, and the rows below the image repeat the
// last row made, which is what the encoder does at the bottom edge.
template <class ReadRow>
void convert_strip(const ReadRow& read_row, std::uint32_t w, std::uint32_t h, std::uint32_t first,
                   std::uint8_t* scratch, const Strip& out) {
  const std::size_t ls = out.luma_stride;
  const std::size_t cs = ls / 2;
  std::uint8_t* const top[3] = {scratch, scratch + ls, scratch + 2 * ls};
  std::uint8_t* const bottom[3] = {scratch + 3 * ls, scratch + 4 * ls, scratch + 5 * ls};
  const std::uint32_t rows = std::min(kStripRows, h - first);
  const std::uint32_t pairs = (rows + 1) / 2;
  for (std::uint32_t pair = 0; pair < pairs; ++pair) {
    const std::uint32_t row = first + 2 * pair;
    read_padded(read_row, row, w, ls, top);
    std::uint8_t* const* second = top;
    if (row + 1 < h) {
      read_padded(read_row, row + 1, w, ls, bottom);
      second = bottom;
    }
    yuyv::rgb_rows_to_ycc(top[0], top[1], top[2], second[0], second[1], second[2], ls,
                          out.y + std::size_t{2} * pair * ls,
                          out.y + (std::size_t{2} * pair + 1) * ls, out.cb + pair * cs,
                          out.cr + pair * cs);
  }
  for (std::uint32_t r = 2 * pairs; r < kStripRows; ++r) {
    std::memcpy(out.y + r * ls, out.y + (2 * pairs - 1) * ls, ls);
  }
  for (std::uint32_t r = pairs; r < kStripRows / 2; ++r) {
    std::memcpy(out.cb + r * cs, out.cb + (pairs - 1) * cs, cs);
    std::memcpy(out.cr + r * cs, out.cr + (pairs - 1) * cs, cs);
  }
}

// Row pointers of one block row for the encoder.
struct StripRows {
  JSAMPROW y[kStripRows];
  JSAMPROW cb[kStripRows / 2];
  JSAMPROW cr[kStripRows / 2];
  JSAMPARRAY planes[3] = {y, cb, cr};

  explicit StripRows(const Strip& s) {
    const std::size_t cs = s.luma_stride / 2;
    for (std::uint32_t r = 0; r < kStripRows; ++r) y[r] = s.y + r * s.luma_stride;
    for (std::uint32_t r = 0; r < kStripRows / 2; ++r) {
      cb[r] = s.cb + r * cs;
      cr[r] = s.cr + r * cs;
    }
  }
  StripRows(const StripRows&) = delete;  // planes points into this object
  StripRows& operator=(const StripRows&) = delete;
};

auto yuyv_rows(std::span<const std::uint8_t> yuyv, std::uint32_t w, std::uint32_t h) {
  const std::uint64_t total = static_cast<std::uint64_t>(w) * h;
  return [frame = yuyv.data(), total, w](std::uint32_t row, std::uint8_t* r, std::uint8_t* g,
                                         std::uint8_t* b) {
    yuyv::to_rgb_planes(frame, total, static_cast<std::uint64_t>(row) * w, w, r, g, b);
  };
}

auto rgb_rows(std::span<const std::uint8_t> rgb, std::uint32_t w) {
  return [image = rgb.data(), w](std::uint32_t row, std::uint8_t* r, std::uint8_t* g,
                                 std::uint8_t* b) {
    const std::uint8_t* src = image + static_cast<std::size_t>(row) * w * 3;
    for (std::size_t x = 0; x < w; ++x) {
      r[x] = src[3 * x];
      g[x] = src[3 * x + 1];
      b[x] = src[3 * x + 2];
    }
  };
}

YccPlanes plane_layout(std::uint32_t w, std::uint32_t h) {
  YccPlanes p;
  p.width = w;
  p.height = h;
  p.luma_stride = round16(w);
  p.luma_rows = round16(h);
  p.chroma_stride = p.luma_stride / 2;
  p.chroma_rows = p.luma_rows / 2;
  p.y.resize(p.luma_stride * p.luma_rows);
  p.cb.resize(p.chroma_stride * p.chroma_rows);
  p.cr.resize(p.chroma_stride * p.chroma_rows);
  return p;
}

Strip strip_at(YccPlanes& p, std::uint32_t first) {
  const std::size_t chroma_at = first / 2 * p.chroma_stride;
  return {p.y.data() + first * p.luma_stride, p.cb.data() + chroma_at, p.cr.data() + chroma_at,
          p.luma_stride};
}

// Converts the block rows in order, telling `converted` how many image rows
// are done after each.
template <class ReadRow, class Progress>
void convert_planes(const ReadRow& read_row, YccPlanes& p, const Progress& converted) {
  if (p.width == 0) return;  // nothing to convert; the encoder refuses the size
  Bytes scratch(6 * p.luma_stride);
  for (std::uint32_t first = 0; first < p.height; first += kStripRows) {
    convert_strip(read_row, p.width, p.height, first, scratch.data(), strip_at(p, first));
    converted(std::min(first + kStripRows, p.height));
  }
}

template <class ReadRow>
YccPlanes make_planes(const ReadRow& read_row, std::uint32_t w, std::uint32_t h) {
  YccPlanes p = plane_layout(w, h);
  convert_planes(read_row, p, [](std::uint32_t) {});
  return p;
}

bool write_block_row(Encoder& encoder, const YccPlanes& p, std::uint32_t first) {
  JSAMPROW y[kStripRows], cb[kStripRows / 2], cr[kStripRows / 2];
  JSAMPARRAY planes[3] = {y, cb, cr};
  for (std::uint32_t r = 0; r < kStripRows; ++r) {
    // The library takes non-const rows but only reads them.
    y[r] = const_cast<JSAMPROW>(p.y.data() + (first + r) * p.luma_stride);
  }
  for (std::uint32_t r = 0; r < kStripRows / 2; ++r) {
    cb[r] = const_cast<JSAMPROW>(p.cb.data() + (first / 2 + r) * p.chroma_stride);
    cr[r] = const_cast<JSAMPROW>(p.cr.data() + (first / 2 + r) * p.chroma_stride);
  }
  return encoder.write_planes(planes);
}

// A frame of 16-row strips one after another, in cache between conversion
// and encoder: the path for small frames, where a second thread costs more
// than it saves.
template <class ReadRow>
Result<Bytes> encode_by_strips(Encoder& encoder, const ReadRow& read_row, std::uint32_t w,
                               std::uint32_t h) {
  const std::size_t ls = round16(w);
  const std::size_t cs = ls / 2;
  Bytes buffer(kStripRows * ls + kStripRows * cs + 6 * ls);
  const Strip strip{buffer.data(), buffer.data() + kStripRows * ls,
                    buffer.data() + kStripRows * ls + kStripRows / 2 * cs, ls};
  std::uint8_t* scratch = buffer.data() + kStripRows * ls + kStripRows * cs;
  StripRows rows(strip);
  for (std::uint32_t first = 0; first < h; first += kStripRows) {
    convert_strip(read_row, w, h, first, scratch, strip);
    if (!encoder.write_planes(rows.planes)) return fail(encoder.error());
  }
  if (!encoder.finish()) return fail(encoder.error());
  return encoder.take();
}

// The conversion runs on the program's helper thread up to kRingStrips
// strips ahead of the encoder, through a ring of strip buffers small enough
// to stay in cache. Strips are claimed one at a time from a shared counter:
// when the strip the encoder needs next is not claimed yet (the helper got no
// processor, as on a busy machine, or is busy with another frame) the
// encoder's thread converts it itself, so the path is never slower than
// converting on one thread. The encoder only reads strips already finished
// and a strip's slot is reused only once it is encoded; the bytes are those
// of the one-thread path.
template <class ReadRow>
Result<Bytes> encode_pipelined(Encoder& encoder, const ReadRow& read_row, std::uint32_t w,
                               std::uint32_t h, Helper& helper) {
  const std::uint32_t strips = (h + kStripRows - 1) / kStripRows;
  const std::size_t ls = round16(w);
  const std::size_t cs = ls / 2;
  const std::size_t slot_bytes = kStripRows * ls + kStripRows * cs;
  // Slots, then one conversion scratch for each thread.
  Bytes ring(kRingStrips * slot_bytes + 2 * (6 * ls));
  std::uint8_t* const scratch[2] = {ring.data() + kRingStrips * slot_bytes,
                                    ring.data() + kRingStrips * slot_bytes + 6 * ls};
  const auto slot = [&](std::uint32_t strip) {
    std::uint8_t* at = ring.data() + strip % kRingStrips * slot_bytes;
    return Strip{at, at + kStripRows * ls, at + kStripRows * ls + kStripRows / 2 * cs, ls};
  };
  std::atomic<std::uint32_t> claimed{0};  // next strip nobody converts yet
  std::atomic<std::uint32_t> encoded{0};  // strips whose slot may be reused
  std::atomic<bool> stop{false};
  std::atomic<std::uint32_t> done[kRingStrips] = {};  // strip + 1 once converted in the slot
  const auto convert = [&](std::uint32_t k, std::uint8_t* scratch_of_thread) {
    convert_strip(read_row, w, h, k * kStripRows, scratch_of_thread, slot(k));
    done[k % kRingStrips].store(k + 1, std::memory_order_release);
    done[k % kRingStrips].notify_one();
  };
  auto lend = [&] {
    for (;;) {
      std::uint32_t k = claimed.load(std::memory_order_relaxed);
      if (k >= strips || stop.load(std::memory_order_relaxed)) return;
      const std::uint32_t free_until = encoded.load(std::memory_order_acquire) + kRingStrips;
      if (k >= free_until) {
        encoded.wait(free_until - kRingStrips, std::memory_order_acquire);
        continue;
      }
      if (claimed.compare_exchange_weak(k, k + 1, std::memory_order_acq_rel))
        convert(k, scratch[1]);
    }
  };
  const bool lent =
      helper.offer([](void* task) { (*static_cast<decltype(lend)*>(task))(); }, &lend);
  // On every way out: the helper stops after its strip and is given back
  // before the ring and the counters go.
  struct Release {
    std::atomic<bool>& stop;
    std::atomic<std::uint32_t>& encoded;
    std::uint32_t strips;
    Helper* helper;
    ~Release() {
      stop.store(true, std::memory_order_relaxed);
      encoded.store(strips, std::memory_order_release);
      encoded.notify_one();
      if (helper != nullptr) helper->reclaim();
    }
  } release{stop, encoded, strips, lent ? &helper : nullptr};

  for (std::uint32_t k = 0; k < strips; ++k) {
    std::uint32_t expected = k;
    if (claimed.compare_exchange_strong(expected, k + 1, std::memory_order_acq_rel)) {
      convert(k, scratch[0]);
    }
    std::atomic<std::uint32_t>& ready = done[k % kRingStrips];
    for (std::uint32_t d = ready.load(std::memory_order_acquire); d != k + 1;
         d = ready.load(std::memory_order_acquire)) {
      ready.wait(d, std::memory_order_acquire);
    }
    StripRows rows(slot(k));
    if (!encoder.write_planes(rows.planes)) return fail(encoder.error());
    encoded.store(k + 1, std::memory_order_release);
    encoded.notify_one();
  }
  if (!encoder.finish()) return fail(encoder.error());
  return encoder.take();
}

}  // namespace

Result<Bytes> yuyv_to_rgb(std::span<const std::uint8_t> yuyv, std::uint32_t w, std::uint32_t h) {
  if (auto ok = check_yuyv_length(yuyv.size(), w, h); !ok) return fail(std::move(ok.error()));
  const std::uint64_t total = static_cast<std::uint64_t>(w) * h;
  Bytes rgb(3 * total);
  // The conversion works on the frame as one run of pixels; chunks only
  // bound the planar scratch, and start on whole groups.
  constexpr std::size_t kChunk = 256;
  std::uint8_t r[kChunk], g[kChunk], b[kChunk];
  for (std::uint64_t first = 0; first < total; first += kChunk) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, total - first));
    yuyv::to_rgb_planes(yuyv.data(), total, first, n, r, g, b);
    std::uint8_t* out = rgb.data() + 3 * first;
    for (std::size_t i = 0; i < n; ++i) {
      out[3 * i] = r[i];
      out[3 * i + 1] = g[i];
      out[3 * i + 2] = b[i];
    }
  }
  return rgb;
}

Result<Bytes> encode_rgb_jpeg(std::span<const std::uint8_t> rgb, std::uint32_t w, std::uint32_t h) {
  if (auto ok = check_rgb_length(rgb.size(), w, h); !ok) return fail(std::move(ok.error()));
  Encoder encoder(w, h, false);
  if (!encoder.start()) return fail(encoder.error());
  JSAMPROW rows[kStripRows];
  const std::size_t row_bytes = static_cast<std::size_t>(w) * 3;
  for (std::uint32_t first = 0; first < h; first += kStripRows) {
    const std::uint32_t n = std::min(kStripRows, h - first);
    for (std::uint32_t i = 0; i < n; ++i) {
      // The library takes non-const rows but only reads them.
      rows[i] = const_cast<JSAMPROW>(rgb.data() + (first + i) * row_bytes);
    }
    if (!encoder.write_rows(rows, n)) return fail(encoder.error());
  }
  if (!encoder.finish()) return fail(encoder.error());
  return encoder.take();
}

Result<Bytes> encode_yuyv_jpeg(std::span<const std::uint8_t> yuyv, std::uint32_t w,
                               std::uint32_t h) {
  if (auto ok = check_yuyv_length(yuyv.size(), w, h); !ok) return fail(std::move(ok.error()));
  Encoder encoder(w, h, true);
  if (!encoder.start()) return fail(encoder.error());
  const auto read_row = yuyv_rows(yuyv, w, h);
  Helper* helper = h > kPipelineRows ? Helper::available() : nullptr;
  if (helper == nullptr) return encode_by_strips(encoder, read_row, w, h);
  return encode_pipelined(encoder, read_row, w, h, *helper);
}

Result<YccPlanes> yuyv_to_ycc_planes(std::span<const std::uint8_t> yuyv, std::uint32_t w,
                                     std::uint32_t h) {
  if (auto ok = check_yuyv_length(yuyv.size(), w, h); !ok) return fail(std::move(ok.error()));
  return make_planes(yuyv_rows(yuyv, w, h), w, h);
}

Result<YccPlanes> rgb_to_ycc_planes(std::span<const std::uint8_t> rgb, std::uint32_t w,
                                    std::uint32_t h) {
  if (auto ok = check_rgb_length(rgb.size(), w, h); !ok) return fail(std::move(ok.error()));
  return make_planes(rgb_rows(rgb, w), w, h);
}

Result<Bytes> encode_ycc_planes(const YccPlanes& p) {
  const bool fits = p.luma_stride >= round16(p.width) && p.luma_rows >= round16(p.height) &&
                    p.chroma_stride >= p.luma_stride / 2 && p.chroma_rows >= p.luma_rows / 2 &&
                    p.y.size() >= p.luma_stride * p.luma_rows &&
                    p.cb.size() >= p.chroma_stride * p.chroma_rows &&
                    p.cr.size() >= p.chroma_stride * p.chroma_rows;
  if (!fits) return fail("encode jpeg: planes smaller than the image");
  Encoder encoder(p.width, p.height, true);
  if (!encoder.start()) return fail(encoder.error());
  for (std::uint32_t first = 0; first < p.height; first += kStripRows) {
    if (!write_block_row(encoder, p, first)) return fail(encoder.error());
  }
  if (!encoder.finish()) return fail(encoder.error());
  return encoder.take();
}

}  // namespace ombrix::camera
