#include "screen/record.hpp"

#include <glib.h>

#include <algorithm>
#include <vector>

#include "platform/process/process.hpp"
#include "screen/pipeline.hpp"

namespace ombrix::screen {
namespace {

bool cased(gunichar c) {
  return g_unichar_isupper(c) || g_unichar_islower(c) || g_unichar_istitle(c);
}

bool case_ignorable(gunichar c) {
  switch (g_unichar_type(c)) {
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
    case G_UNICODE_FORMAT:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_MODIFIER_SYMBOL:
      return true;
    default:
      break;
  }
  constexpr gunichar inside_words[] = {'\'',   '.',    ':',    0x00B7, 0x0387, 0x055F,
                                       0x05F4, 0x2018, 0x2019, 0x2024, 0x2027, 0xFE13,
                                       0xFE52, 0xFE55, 0xFF07, 0xFF0E, 0xFF1A};
  return std::find(std::begin(inside_words), std::end(inside_words), c) != std::end(inside_words);
}

// A capital sigma that ends a word becomes the final form.
bool final_sigma(const std::vector<gunichar>& text, std::size_t at) {
  std::size_t before = at;
  while (before > 0 && case_ignorable(text[before - 1])) --before;
  if (before == 0 || !cased(text[before - 1])) return false;
  std::size_t after = at + 1;
  while (after < text.size() && case_ignorable(text[after])) ++after;
  return after == text.size() || !cased(text[after]);
}

void append_utf8(std::string& out, gunichar c) {
  char bytes[6];
  out.append(bytes, static_cast<std::size_t>(g_unichar_to_utf8(c, bytes)));
}

// Full Unicode lower-casing, the same in every locale: the simple mappings,
// the dotted capital I that becomes two characters, and the final sigma. So
// a refusal echoes what was asked in the form it was compared in.
std::string lower_case(const std::string& text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    std::string ascii = text;
    for (char& c : ascii) c = g_ascii_tolower(c);
    return ascii;
  }
  std::vector<gunichar> chars;
  for (const char* p = text.data(); p < text.data() + text.size(); p = g_utf8_next_char(p)) {
    chars.push_back(g_utf8_get_char(p));
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < chars.size(); ++at) {
    const gunichar c = chars[at];
    if (c == 0x0130) {
      append_utf8(out, 'i');
      append_utf8(out, 0x0307);
    } else if (c == 0x03A3) {
      append_utf8(out, final_sigma(chars, at) ? 0x03C2 : 0x03C3);
    } else {
      append_utf8(out, g_unichar_tolower(c));
    }
  }
  return out;
}

}  // namespace

Result<VideoFormat> video_format(const std::optional<std::string>& asked) {
  const std::string name = lower_case(asked.value_or("webm"));
  if (name.empty() || name == WEBM.name) return WEBM;
  if (name == MP4.name) return MP4;
  return fail("unknown video format '" + name + "' (use webm or mp4)");
}

std::uint32_t record_secs(std::optional<std::uint32_t> asked) {
  return std::clamp<std::uint32_t>(asked.value_or(DEFAULT_RECORD_SECS), 1, MAX_RECORD_SECS);
}

PipelineArgs record_args(const VideoFormat& format, std::uint32_t node) {
  PipelineArgs built;
  built.path = temp_path(format.extension);
  auto& args = built.args;
  args = {"-q",
          "-e",
          "pipewiresrc",
          "path=" + std::to_string(node),
          "!",
          "videorate",
          "!",
          "video/x-raw,framerate=15/1",
          "!",
          "videoconvert",
          "!"};
  // From RGB input x264enc would pick 4:4:4, a profile browsers refuse.
  if (format.name == MP4.name) args.insert(args.end(), {"video/x-raw,format=I420", "!"});
  args.insert(args.end(), {std::string(format.encoder), "!", std::string(format.muxer), "!",
                           "filesink", process::gst_property("location", built.path)});
  return built;
}

std::optional<std::string> recording_failure(const process::Exit& ended) {
  // `timeout` interrupting the pipeline after the asked length is the usual end.
  if (ended.code == 0 || ended.code == process::TIMEOUT_EXPIRED) return std::nullopt;
  std::string said = process::message_text(ended.err);
  std::string why;
  if (process::killed_by_timeout(ended)) {
    why = "the pipeline did not finish the file within " + std::to_string(RECORD_KILL_GRACE_SECS) +
          " seconds of the stop and was killed";
  } else if (said.empty()) {
    why = ended.signal
              ? "gst-launch-1.0 was ended by signal " + std::to_string(*ended.signal)
              : "gst-launch-1.0 exited with status " + std::to_string(ended.code.value_or(-1));
  }
  if (said.empty()) return "screen recording failed: " + why;
  if (why.empty()) return "screen recording failed: " + said;
  return "screen recording failed: " + why + ": " + said;
}

CaptureSteps record_steps(const VideoFormat& format, std::uint32_t secs) {
  CaptureSteps steps;
  steps.pipeline = [format](std::uint32_t node) { return record_args(format, node); };
  steps.secs = secs;
  steps.grace = RECORD_KILL_GRACE_SECS;
  steps.failure = recording_failure;
  steps.what = "recording";
  steps.take = [](const process::Exit&, std::string content) -> Result<std::string> {
    if (content.size() < SMALLEST_RECORDING) {
      return fail("the recording came out empty — the screen stream produced no frames");
    }
    return content;
  };
  return steps;
}

boost::asio::awaitable<Result<Recording>> record_screen(std::optional<std::string> restore_token,
                                                        std::optional<std::uint32_t> secs,
                                                        std::optional<std::string> format,
                                                        portal::Limits limits) {
  auto chosen = video_format(format);
  if (!chosen) co_return fail(std::move(chosen.error()));
  const VideoFormat video = chosen.value();
  CaptureSteps steps = record_steps(video, record_secs(secs));
  auto captured = co_await capture(std::move(restore_token), std::move(steps), limits);
  if (!captured) co_return fail(std::move(captured.error()));
  co_return Recording{std::move(captured->bytes), std::string(video.content_type),
                      std::move(captured->restore_token)};
}

}  // namespace ombrix::screen
