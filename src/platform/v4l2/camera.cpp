// Opening a camera, negotiating its format and streaming through mmap buffers.

#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

#include "platform/text.hpp"
#include "platform/v4l2/internal.hpp"

namespace ombrix::v4l2 {
namespace {

// Buffers asked of the driver; REQBUFS may grant another count, and start_stream maps however many
// are granted.
constexpr std::uint32_t kBufferCount = 4;

// The formats we read when the one asked for is not offered, best first.
constexpr PixelFormat kFallbacks[] = {PixelFormat::MJPEG, PixelFormat::YUYV, PixelFormat::NV12,
                                      PixelFormat::RAWRGB, PixelFormat::RAWBGR};

// Sum of width and height differences, in 64 bits so adding two 32-bit differences cannot wrap;
// 1280x720 against 1920x1080 gives 640 + 360 = 1000.
std::uint64_t distance(const Size& a, const Size& b) {
  // Subtracts the smaller from the larger, so the unsigned difference never wraps.
  auto delta = [](std::uint32_t x, std::uint32_t y) -> std::uint64_t {
    return x > y ? x - y : y - x;
  };
  return delta(a.width, b.width) + delta(a.height, b.height);
}

// Closest by |dw| + |dh|; among equals the larger picture wins, then the first offered.
bool closer(const Size& candidate, const Size& best, const Size& wanted) {
  // With 1280x720 wanted, 1280x800 (distance 80) beats 1024x768 (distance 304).
  std::uint64_t a = distance(candidate, wanted), b = distance(best, wanted);
  if (a != b) return a < b;
  // Strict > keeps the current best on equal area, which is the earlier offered size.
  return std::uint64_t{candidate.width} * candidate.height >
         std::uint64_t{best.width} * best.height;
}

// The value of min + k*step nearest to `wanted`, within [min, max].
std::uint32_t on_grid(std::uint32_t wanted, std::uint32_t min, std::uint32_t max,
                      std::uint32_t step) {
  // A range whose max is below its min collapses to min.
  if (max < min) max = min;
  std::uint32_t value = std::clamp(wanted, min, max);
  // A step of 0 or 1 allows every value in range; step 0 would also divide by zero below.
  if (step <= 1) return value;
  // Adding half a step before dividing rounds to the nearest grid point: wanted 650, min 16, step
  // 32 gives (634 + 16) / 32 = 20 steps, so 16 + 640 = 656.
  std::uint64_t steps = (std::uint64_t{value} - min + step / 2) / step;
  // Rounding up can pass max when max is off the grid; with max 650, 656 steps back to 624, and
  // never below min because at least one step was taken.
  std::uint64_t snapped = min + steps * step;
  while (snapped > max) snapped -= step;
  return static_cast<std::uint32_t>(snapped);
}

// Keeps the driver's own fourcc for later ioctls next to the library's format.
struct Offered {
  std::uint32_t fourcc;
  PixelFormat format;
};

// Asks index 0, 1, … until the driver answers with an error, which ends the list; fourccs that
// format_of_fourcc does not know are skipped.
std::vector<Offered> offered_formats(Camera::State& camera) {
  std::vector<Offered> offered;
  for (std::uint32_t index = 0;; ++index) {
    v4l2_fmtdesc description{};
    description.index = index;
    description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (camera.control(VIDIOC_ENUM_FMT, &description) != 0) break;
    if (auto format = format_of_fourcc(description.pixelformat))
      offered.push_back({description.pixelformat, *format});
  }
  return offered;
}

// The exact format wins, then the fallbacks in kFallbacks order; among entries of one format the
// first offered is taken.
std::optional<Offered> choose_format(const std::vector<Offered>& offered, PixelFormat wanted) {
  auto find = [&](PixelFormat format) -> std::optional<Offered> {
    for (const Offered& entry : offered)
      if (entry.format == format) return entry;
    return std::nullopt;
  };
  if (auto exact = find(wanted)) return exact;
  for (PixelFormat fallback : kFallbacks)
    if (auto entry = find(fallback)) return entry;
  return std::nullopt;
}

// The offered size closest to the request; the request itself when the
// driver does not enumerate sizes (S_FMT then adjusts it).
Size choose_size(Camera::State& camera, std::uint32_t fourcc, const Size& wanted) {
  std::optional<Size> best;
  for (std::uint32_t index = 0;; ++index) {
    v4l2_frmsizeenum sizes{};
    sizes.index = index;
    sizes.pixel_format = fourcc;
    // A failing first call leaves `best` empty, so the request is returned unchanged.
    if (camera.control(VIDIOC_ENUM_FRAMESIZES, &sizes) != 0) break;
    Size candidate;
    if (sizes.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
      candidate = {sizes.discrete.width, sizes.discrete.height};
    } else {
      const auto& range = sizes.stepwise;
      // A continuous range allows any value, so its step counts as 1.
      std::uint32_t step_w = sizes.type == V4L2_FRMSIZE_TYPE_CONTINUOUS ? 1 : range.step_width;
      std::uint32_t step_h = sizes.type == V4L2_FRMSIZE_TYPE_CONTINUOUS ? 1 : range.step_height;
      // A range gives exactly one candidate: the request snapped onto the range in each dimension.
      candidate = {on_grid(wanted.width, range.min_width, range.max_width, step_w),
                   on_grid(wanted.height, range.min_height, range.max_height, step_h)};
    }
    if (!best || closer(candidate, *best, wanted)) best = candidate;
    // A stepwise or continuous answer describes the whole range at index 0, so no further indices
    // are asked.
    if (sizes.type != V4L2_FRMSIZE_TYPE_DISCRETE) break;
  }
  return best.value_or(wanted);
}

// The frame interval closest to the wanted rate; 1/fps when none is enumerated.
v4l2_fract choose_interval(Camera::State& camera, std::uint32_t fps) {
  // A rate of 0 is taken as 30 frames per second.
  if (fps == 0) fps = 30;
  // The exact wished interval 1/fps is the answer when the driver enumerates nothing usable.
  v4l2_fract best{1, fps};
  // Infinity lets the first usable interval always win.
  double best_gap = std::numeric_limits<double>::infinity();
  auto consider = [&](v4l2_fract interval) {
    // A zero part would make the rate a division by zero, so such an interval is skipped.
    if (interval.numerator == 0 || interval.denominator == 0) return;
    // Intervals are seconds per frame, so the rate is denominator / numerator: 1001/30000 gives
    // 29.97.
    double rate = double(interval.denominator) / interval.numerator;
    double gap = rate > fps ? rate - fps : fps - rate;
    // Strict < keeps the first of equally close intervals.
    if (gap < best_gap) {
      best_gap = gap;
      best = interval;
    }
  };
  for (std::uint32_t index = 0;; ++index) {
    v4l2_frmivalenum intervals{};
    intervals.index = index;
    // Intervals depend on format and size, so this reads the ones negotiate stored after S_FMT; it
    // must run after them.
    intervals.pixel_format = camera.fourcc;
    intervals.width = camera.size.width;
    intervals.height = camera.size.height;
    if (camera.control(VIDIOC_ENUM_FRAMEINTERVALS, &intervals) != 0) break;
    if (intervals.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
      consider(intervals.discrete);
      continue;
    }
    // A range of intervals: 1/fps clamped into it is as close as it gets.
    const auto& range = intervals.stepwise;
    // Compared in seconds per frame, zero denominators read as 1: for 60 fps and a range of 1/30
    // to 1, 0.0167 is below 0.0333, so range.min, 30 fps, is taken.
    double wanted = 1.0 / fps;
    double low = double(range.min.numerator) / std::max<std::uint32_t>(range.min.denominator, 1);
    double high = double(range.max.numerator) / std::max<std::uint32_t>(range.max.denominator, 1);
    if (wanted < low)
      consider(range.min);
    else if (wanted > high)
      consider(range.max);
    else
      consider(v4l2_fract{1, fps});
    // A range is reported once, at index 0, so the loop ends after it.
    break;
  }
  return best;
}

// Picks format and size, writes them with S_FMT, keeps what the driver answered and only then asks
// for a rate, since choose_interval reads the stored size and fourcc.
Status<> negotiate(Camera::State& camera, const FormatRequest& request) {
  auto offered = offered_formats(camera);
  auto chosen = choose_format(offered, request.format);
  if (!chosen)
    return fail(camera.path +
                " offers none of the pixel formats MJPEG, YUYV, NV12, RAWRGB or RAWBGR");
  Size size = choose_size(camera, chosen->fourcc, request.size);

  v4l2_format format{};
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  format.fmt.pix.width = size.width;
  format.fmt.pix.height = size.height;
  format.fmt.pix.pixelformat = chosen->fourcc;
  // FIELD_ANY leaves the choice of interlacing to the driver.
  format.fmt.pix.field = V4L2_FIELD_ANY;
  if (int error = camera.control(VIDIOC_S_FMT, &format))
    return fail(os_error("VIDIOC_S_FMT", error));
  // S_FMT rewrites `format` with the driver's choice, which can differ from the one asked for.
  auto answered = format_of_fourcc(format.fmt.pix.pixelformat);
  if (!answered)
    return fail(camera.path + " chose the pixel format " + fourcc_text(format.fmt.pix.pixelformat) +
                ", which this library cannot read");
  // The answered size is stored, not the requested one; frames are labelled with it.
  camera.size = {format.fmt.pix.width, format.fmt.pix.height};
  camera.fourcc = format.fmt.pix.pixelformat;
  camera.format = *answered;

  // The rate is a wish: many drivers refuse or ignore S_PARM, and the frames come anyway.
  v4l2_streamparm parameters{};
  parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  parameters.parm.capture.timeperframe = choose_interval(camera, request.fps);
  // The result is not checked, so a refused rate still leaves the camera open.
  camera.control(VIDIOC_S_PARM, &parameters);
  return Done{};
}

Status<> open_path(Camera::State& camera, const std::string& path, const FormatRequest& request) {
  Seam& through = seam();
  // O_NONBLOCK makes DQBUF answer EAGAIN instead of blocking; dequeue does its waiting in poll.
  int raw = through.open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) return fail(os_error("cannot open " + path, errno));
  camera.seam = &through;
  camera.path = path;
  camera.fd = Descriptor(through, raw);

  v4l2_capability capability{};
  if (int error = camera.control(VIDIOC_QUERYCAP, &capability))
    return fail(os_error("VIDIOC_QUERYCAP on " + path, error));
  // With DEVICE_CAPS set, `capabilities` covers the whole device and `device_caps` this node, so
  // the node's own bits are checked.
  std::uint32_t caps = (capability.capabilities & V4L2_CAP_DEVICE_CAPS) ? capability.device_caps
                                                                        : capability.capabilities;
  if (!(caps & V4L2_CAP_VIDEO_CAPTURE)) return fail(path + " is not a video capture device");
  if (!(caps & V4L2_CAP_STREAMING)) return fail(path + " cannot stream video");
  return negotiate(camera, request);
}

// One or more digits and nothing else, within 32 bits.
std::optional<std::uint32_t> plain_number(std::string_view digits) {
  // Anything but plain digits within 32 bits, including a leading plus, gives nullopt, so the
  // caller treats the text as a path.
  auto number = text::parse_decimal(digits, 0xffffffffu, text::Plus::refused);
  if (!number) return std::nullopt;
  return static_cast<std::uint32_t>(*number);
}

std::string gone_message() {
  return "the camera is gone (No such device)";
}

}  // namespace

// Repeats the ioctl while a signal interrupts it; returns 0 or the errno value, so callers get the
// error number without reading errno again.
int Camera::State::control(unsigned long request, void* argument) {
  for (;;) {
    if (seam->ioctl(fd.get(), request, argument) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// A count of 0 frees the driver's buffers; otherwise the driver's granted count is returned, which
// may differ from the one asked for.
Result<std::uint32_t, int> Camera::State::request_buffers(std::uint32_t count) {
  v4l2_requestbuffers request{};
  request.count = count;
  request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  request.memory = V4L2_MEMORY_MMAP;
  if (int error = control(VIDIOC_REQBUFS, &request)) return fail(error);
  return request.count;
}

v4l2_buffer capture_buffer(std::uint32_t index) {
  v4l2_buffer buffer{};
  buffer.index = index;
  buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  buffer.memory = V4L2_MEMORY_MMAP;
  return buffer;
}

Camera::Camera(std::unique_ptr<State> state) : state_(std::move(state)) {}
Camera::Camera(Camera&&) noexcept = default;
// The camera being replaced stops its stream first; errors are swallowed because the operator is
// noexcept, and `other` is left without state.
Camera& Camera::operator=(Camera&& other) noexcept {
  if (this != &other) {
    if (state_) {
      try {
        stop_stream();
      } catch (...) {
      }
    }
    state_ = std::move(other.state_);
  }
  return *this;
}

// A moved-from camera has no state and nothing to stop.
Camera::~Camera() {
  if (!state_) return;
  try {
    stop_stream();
  } catch (...) {
    // Closing must not throw; the mappings and the descriptor go below regardless.
  }
  // Unmaps even when stop_stream threw before it reached its own clear.
  state_->buffers.clear();
}

Result<Camera> Camera::open(std::uint32_t index, const FormatRequest& request) {
  // Index 2 gives "/dev/video2", which is not a plain number, so the text overload opens it as a
  // path and the recursion ends there.
  const std::string path = "/dev/video" + std::to_string(index);
  return open(std::string_view(path), request);
}

// A text that is a plain number is that index; a path under /dev that begins
// with /dev/video is opened as it stands; anything else names no camera.
Result<Camera> Camera::open(std::string_view index, const FormatRequest& request) {
  if (auto number = plain_number(index)) return open(*number, request);
  std::string text(index);
  // A text with "/.." or an embedded NUL names no camera, so "/dev/video/../sda" is refused even
  // though its prefix matches.
  if (text.starts_with("/dev/video") && text.find("/..") == std::string::npos &&
      text.find('\0') == std::string::npos) {
    auto state = std::make_unique<State>();
    if (auto opened = open_path(*state, text, request); !opened)
      return fail(std::move(opened.error()));
    return Camera(std::move(state));
  }
  return fail("no camera is named by \"" + text + "\"");
}

// Both accessors return the driver's answered values and need a camera that was not moved from.
Size Camera::size() const {
  return state_->size;
}
PixelFormat Camera::format() const {
  return state_->format;
}

// Already streaming is a success; otherwise buffers are requested, each is queried and mapped, all
// are queued, and only then is STREAMON sent, so the driver starts with every buffer free to fill.
Status<> Camera::start_stream() {
  State& camera = *state_;
  if (camera.streaming) return Done{};
  auto granted = camera.request_buffers(kBufferCount);
  if (!granted) return fail(os_error("VIDIOC_REQBUFS", granted.error()));

  // Whatever fails below gives the buffers back before answering.
  auto release = [&](std::string reason) -> Status<> {
    // Forgets the kept buffer, unmaps everything and frees the driver's buffers; a failing REQBUFS
    // 0 is ignored so the first reason is what the caller sees.
    camera.kept.reset();
    camera.buffers.clear();
    (void)camera.request_buffers(0);
    return fail(std::move(reason));
  };
  if (*granted == 0) return release("the camera granted no capture buffers");

  for (std::uint32_t index = 0; index < *granted; ++index) {
    v4l2_buffer buffer = capture_buffer(index);
    if (int error = camera.control(VIDIOC_QUERYBUF, &buffer))
      return release(os_error("VIDIOC_QUERYBUF", error));
    // buffer.m.offset is the driver's token for this buffer when mapping the device descriptor,
    // and `length` its size.
    void* address = camera.seam->mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED,
                                      camera.fd.get(), buffer.m.offset);
    if (address == MAP_FAILED) return release(os_error("mmap of a capture buffer", errno));
    // Mapped in order 0 to granted - 1, so buffers[i] is the driver's buffer i; take_frame and
    // keep_frame index by that.
    camera.buffers.emplace_back(*camera.seam, address, buffer.length);
  }
  for (std::uint32_t index = 0; index < *granted; ++index) {
    v4l2_buffer buffer = capture_buffer(index);
    if (int error = camera.control(VIDIOC_QBUF, &buffer))
      return release(os_error("VIDIOC_QBUF", error));
  }
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (int error = camera.control(VIDIOC_STREAMON, &type))
    return release(os_error("VIDIOC_STREAMON", error));
  // Set only after STREAMON succeeded, so a failed start leaves the camera not streaming.
  camera.streaming = true;
  return Done{};
}

// Cleanup runs even when STREAMOFF fails; its error is reported only after the buffers are gone.
Status<> Camera::stop_stream() {
  State& camera = *state_;
  if (!camera.streaming && camera.buffers.empty()) return Done{};
  int error = 0;
  if (camera.streaming) {
    // Cleared before STREAMOFF, so a failed STREAMOFF still leaves the camera marked as stopped
    // and no later call sends it again.
    camera.streaming = false;
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    error = camera.control(VIDIOC_STREAMOFF, &type);
  }
  // The kept index means nothing once the buffers are freed.
  camera.kept.reset();
  camera.buffers.clear();
  (void)camera.request_buffers(0);
  if (error != 0) return fail(os_error("VIDIOC_STREAMOFF", error));
  return Done{};
}

// Waits in poll for a readable descriptor, then dequeues; interrupted polls and empty wake-ups go
// round again with the time still left.
Result<v4l2_buffer> Camera::State::dequeue(std::chrono::steady_clock::time_point deadline,
                                           std::int64_t limit_ms) {
  using Clock = std::chrono::steady_clock;
  const auto timeout = [&] {
    return "no frame arrived within " + std::to_string(limit_ms) + " ms";
  };
  for (;;) {
    // Rounding up makes 0.3 ms left wait 1 ms instead of 0; the clamp keeps the value in poll's
    // int, and a past deadline gives 0, which returns at once.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    int wait = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
    pollfd watch{fd.get(), POLLIN, 0};
    int ready = seam->poll(&watch, 1, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("poll", errno));
    }
    if (ready == 0) return fail(timeout());

    v4l2_buffer buffer = capture_buffer();
    if (int error = control(VIDIOC_DQBUF, &buffer)) {
      // ENODEV is the device vanishing, reported with the same text requeue uses.
      if (error == ENODEV) return fail(gone_message());
      if (error != EAGAIN) return fail(os_error("VIDIOC_DQBUF", error));
      // Ready without a frame: an error condition if poll said so, else a spurious wake-up.
      if (watch.revents & (POLLERR | POLLHUP | POLLNVAL))
        return fail("the camera reported an error while waiting for a frame");
      if (Clock::now() >= deadline) return fail(timeout());
      continue;
    }
    // The index is checked before it is used on `buffers`.
    if (buffer.index >= buffers.size())
      return fail("the camera returned an unknown buffer " + std::to_string(buffer.index));
    // The damaged buffer goes back to the driver first, so a retry still has every buffer in the
    // queue.
    if (buffer.flags & V4L2_BUF_FLAG_ERROR) {
      if (auto back = requeue(buffer); !back) return fail(std::move(back.error()));
      return fail("the camera delivered a damaged frame");
    }
    return buffer;
  }
}

// `buffer` must describe a dequeued buffer; the driver may fill in fields during QBUF.
Status<> Camera::State::requeue(v4l2_buffer& buffer) {
  if (int error = control(VIDIOC_QBUF, &buffer)) {
    if (error == ENODEV) return fail(gone_message());
    return fail(os_error("VIDIOC_QBUF", error));
  }
  return Done{};
}

// Copies the bytes out and requeues at once, so the Frame owns its data and the buffer is free for
// the driver again.
Result<Frame> Camera::take_frame(std::chrono::milliseconds limit) {
  State& camera = *state_;
  if (!camera.streaming) return fail("the camera is not streaming");
  auto buffer = camera.dequeue(std::chrono::steady_clock::now() + limit, limit.count());
  if (!buffer) return fail(std::move(buffer.error()));
  Frame frame;
  const Mapping& memory = camera.buffers[buffer->index];
  // bytesused beyond the mapping is capped: a 614400-byte mapping reporting 700000 yields 614400
  // bytes.
  std::size_t used = std::min<std::size_t>(buffer->bytesused, memory.size());
  frame.bytes.assign(memory.data(), memory.data() + used);
  frame.size = camera.size;
  frame.format = camera.format;
  // When the requeue fails, the copied frame is dropped and the error returned.
  if (auto back = camera.requeue(*buffer); !back) return fail(std::move(back.error()));
  return frame;
}

// Hands out a view into the mapping without copying; the buffer stays out of the driver's queue,
// and the view is valid only until the next keep_frame or stop_stream.
Result<FrameView> Camera::keep_frame(std::chrono::milliseconds limit) {
  State& camera = *state_;
  if (!camera.streaming) return fail("the camera is not streaming");
  auto buffer = camera.dequeue(std::chrono::steady_clock::now() + limit, limit.count());
  if (!buffer) return fail(std::move(buffer.error()));
  // The frame kept before goes back only now that a newer one is here; should
  // that fail, it stays kept, and the newer buffer stays out until the stream
  // stops.
  if (camera.kept) {
    v4l2_buffer before = capture_buffer(*camera.kept);
    if (auto back = camera.requeue(before); !back) return fail(std::move(back.error()));
  }
  // Only one buffer is kept at a time, so with four buffers three stay with the driver.
  camera.kept = buffer->index;
  const Mapping& memory = camera.buffers[buffer->index];
  std::size_t used = std::min<std::size_t>(buffer->bytesused, memory.size());
  return FrameView{{memory.data(), used}, camera.size, camera.format};
}

}  // namespace ombrix::v4l2
