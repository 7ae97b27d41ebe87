#include "screen/grab.hpp"

#include <vector>

#include "platform/process/process.hpp"
#include "screen/pipeline.hpp"

namespace ombrix::screen {
namespace {

unsigned byte_at(std::string_view bytes, std::size_t at) {
  return static_cast<unsigned char>(bytes[at]);
}

bool standalone_marker(unsigned code) {
  return code == 0x01 || (code >= 0xD0 && code <= 0xD7);
}

// The length of the complete JPEG that starts `bytes`, or 0 when there is
// none: segments are stepped over by their lengths, entropy-coded data up to
// the next marker that is neither a stuffed 0xFF nor a restart.
std::size_t jpeg_length(std::string_view bytes) {
  const std::size_t size = bytes.size();
  if (size < 4 || byte_at(bytes, 0) != 0xFF || byte_at(bytes, 1) != 0xD8) return 0;
  std::size_t at = 2;
  for (;;) {
    if (at >= size || byte_at(bytes, at) != 0xFF) return 0;
    while (at < size && byte_at(bytes, at) == 0xFF) ++at;  // fill bytes
    if (at >= size) return 0;
    const unsigned code = byte_at(bytes, at++);
    if (code == 0xD9) return at;
    if (standalone_marker(code)) continue;
    if (code == 0x00 || code == 0xD8 || at + 2 > size) return 0;
    const std::size_t length = (byte_at(bytes, at) << 8) | byte_at(bytes, at + 1);
    if (length < 2 || length > size - at) return 0;
    at += length;
    if (code != 0xDA) continue;
    for (;; ++at) {
      if (at + 1 >= size) return 0;
      if (byte_at(bytes, at) != 0xFF) continue;
      const unsigned next = byte_at(bytes, at + 1);
      if (next == 0x00 || standalone_marker(next)) {
        ++at;
        continue;
      }
      break;
    }
  }
}

// The time limit, not the pipeline, ended the run: `timeout` interrupted it,
// or killed it when the interrupt was not enough.
bool stopped_by_limit(const process::Exit& ended) {
  return ended.signal.has_value() || ended.code == process::TIMEOUT_EXPIRED;
}

std::string capture_failure(const process::Exit& ended) {
  std::string text = process::message_text(ended.err);
  if (text.empty() && stopped_by_limit(ended)) {
    text = "no picture arrived within " + std::to_string(GRAB_TIME_LIMIT_SECS) + " seconds";
  }
  return "gst-launch could not capture the screen: " + text;
}

}  // namespace

PipelineArgs grab_args(std::uint32_t node) {
  PipelineArgs built;
  built.path = temp_path("jpg");
  built.args = {"-q",
                "pipewiresrc",
                "path=" + std::to_string(node),
                "num-buffers=12",
                "!",
                "videoconvert",
                "!",
                "jpegenc",
                "quality=90",
                "!",
                "filesink",
                "buffer-mode=2",
                process::gst_property("location", built.path)};
  return built;
}

std::optional<std::string_view> last_jpeg(std::string_view bytes) {
  std::optional<std::string_view> last;
  while (const std::size_t length = jpeg_length(bytes)) {
    last = bytes.substr(0, length);
    bytes.remove_prefix(length);
  }
  return last;
}

CaptureSteps grab_steps() {
  CaptureSteps steps;
  steps.pipeline = grab_args;
  steps.secs = GRAB_TIME_LIMIT_SECS;
  steps.grace = GRAB_KILL_GRACE_SECS;
  steps.look_for_program = true;
  steps.quiet = GRAB_QUIET;
  steps.enough = [](std::string_view content) { return last_jpeg(content).has_value(); };
  // A still desktop sends a frame only when something changes, so the limit
  // may end a grab that already holds pictures: the file decides.
  steps.failure = [](const process::Exit& ended) -> std::optional<std::string> {
    if (ended.code == 0 || stopped_by_limit(ended)) return std::nullopt;
    return capture_failure(ended);
  };
  steps.what = "screen grab";
  steps.take = [](const process::Exit& ended, const std::string& content) -> Result<std::string> {
    if (const auto picture = last_jpeg(content)) return std::string(*picture);
    if (stopped_by_limit(ended)) return fail(capture_failure(ended));
    return fail("the screen grab did not produce a JPEG");
  };
  return steps;
}

boost::asio::awaitable<Result<Captured>> grab_screen(std::optional<std::string> restore_token,
                                                     portal::Limits limits) {
  co_return co_await capture(std::move(restore_token), grab_steps(), limits);
}

}  // namespace ombrix::screen
