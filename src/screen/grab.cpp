#include "screen/grab.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/process/process.hpp"
#include "platform/text.hpp"
#include "screen/pipeline.hpp"
#include "screen/portal.hpp"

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

// The grab runs under `timeout`, which would report a missing gst-launch-1.0
// only as its own exit status; looking first keeps the advice to install it.
bool on_search_path(const std::string& name) {
  const char* variable = std::getenv("PATH");
  const std::string dirs = variable != nullptr ? variable : "/bin:/usr/bin";
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = dirs.find(':', begin);
    std::string dir =
        dirs.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
    if (end == std::string::npos) return false;
    begin = end + 1;
  }
}

std::string capture_failure(const process::Exit& ended) {
  std::string text = process::message_text(ended.err);
  const bool stopped = ended.signal.has_value() || ended.code == TIMEOUT_EXPIRED;
  if (text.empty() && stopped) {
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

boost::asio::awaitable<Result<std::string>> grab_frame(api::App& app, portal::Limits limits) {
  auto token = app.store.with([](api::Store& store) { return store.screenRestoreToken; });
  auto granted = co_await open_portal(std::move(token), limits);
  if (!granted) co_return fail(std::move(granted.error()));
  ScreenGrant grant = std::move(granted).value();

  const std::uint32_t node = grant.node;
  auto claimed = claim_output([node] { return grab_args(node); });
  if (!claimed) co_return fail(std::move(claimed.error()));
  TempFile file = std::move(claimed->file);
  if (!on_search_path(GST_LAUNCH))
    co_return fail(pipeline_spawn_error(text::os_error_text(ENOENT)));

  auto command = timed_command(GRAB_TIME_LIMIT_SECS, std::move(claimed->pipeline.args));
  auto ran = co_await process::run(std::move(command));
  grant.session.release();
  if (!ran) co_return fail(pipeline_spawn_error(ran.error()));
  if (ran->code != 0) co_return fail(capture_failure(*ran));

  auto content = file.read();
  file.remove();
  if (!content) co_return fail("read screen grab: " + content.error());
  const auto picture = last_jpeg(*content);
  if (!picture) co_return fail("the screen grab did not produce a JPEG");
  if (grant.restore_token) api::remember_screen_token(app, *grant.restore_token);
  co_return std::string(*picture);
}

}  // namespace ombrix::screen
