#include "screen/record.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/process/process.hpp"
#include "platform/text.hpp"
#include "screen/pipeline.hpp"

namespace ombrix::screen {
namespace {

// One element of a Matroska file: its ID with the length marker kept, and
// where its content begins and ends (an unknown size reaches its parent's end).
struct Element {
  std::uint32_t id = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
};

// A variable-length number at `at`: its length from the leading zero bits,
// none for a first byte of 0 or a number that runs past `end`.
std::optional<std::pair<std::uint64_t, std::size_t>> ebml_number(std::string_view bytes,
                                                                 std::size_t at, std::size_t end,
                                                                 bool keep_marker) {
  if (at >= end) return std::nullopt;
  const auto first = static_cast<unsigned char>(bytes[at]);
  if (first == 0) return std::nullopt;
  std::size_t length = 1;
  while ((first & (0x80u >> (length - 1))) == 0) ++length;
  if (length > end - at) return std::nullopt;
  std::uint64_t value = keep_marker ? first : first & (0xFFu >> length);
  for (std::size_t i = 1; i < length; ++i)
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return std::pair{value, length};
}

std::optional<Element> ebml_element(std::string_view bytes, std::size_t at, std::size_t end) {
  const auto id = ebml_number(bytes, at, end, true);
  if (!id || id->second > 4) return std::nullopt;
  const auto size = ebml_number(bytes, at + id->second, end, false);
  if (!size) return std::nullopt;
  const std::size_t begin = at + id->second + size->second;
  const std::uint64_t unknown = (std::uint64_t{1} << (7 * size->second)) - 1;
  if (size->first == unknown) return Element{static_cast<std::uint32_t>(id->first), begin, end};
  if (size->first > end - begin) return std::nullopt;
  return Element{static_cast<std::uint32_t>(id->first), begin,
                 begin + static_cast<std::size_t>(size->first)};
}

constexpr std::uint32_t EBML_HEADER = 0x1A45DFA3, SEGMENT = 0x18538067, CLUSTER = 0x1F43B675,
                        SIMPLE_BLOCK = 0xA3, BLOCK_GROUP = 0xA0;

// A WebM file whose elements are whole, with a cluster that holds a frame.
bool webm_holds_frames(std::string_view bytes) {
  const auto header = ebml_element(bytes, 0, bytes.size());
  if (!header || header->id != EBML_HEADER) return false;
  const auto segment = ebml_element(bytes, header->end, bytes.size());
  if (!segment || segment->id != SEGMENT) return false;
  bool framed = false;
  for (std::size_t at = segment->begin; at < segment->end;) {
    const auto child = ebml_element(bytes, at, segment->end);
    if (!child) return false;
    if (child->id == CLUSTER) {
      for (std::size_t in = child->begin; in < child->end;) {
        const auto part = ebml_element(bytes, in, child->end);
        if (!part) return false;
        framed = framed || part->id == SIMPLE_BLOCK || part->id == BLOCK_GROUP;
        in = part->end;
      }
    }
    at = child->end;
  }
  return framed;
}

// An MP4 file whose top-level boxes fill it exactly, with its index and
// sample data that is not empty.
bool mp4_holds_frames(std::string_view bytes) {
  bool index = false;
  bool samples = false;
  for (std::size_t at = 0; at < bytes.size();) {
    if (bytes.size() - at < 8) return false;
    auto read = [&](std::size_t from, std::size_t count) {
      std::uint64_t value = 0;
      for (std::size_t i = 0; i < count; ++i)
        value = value << 8 | static_cast<unsigned char>(bytes[from + i]);
      return value;
    };
    std::uint64_t size = read(at, 4);
    const std::string_view type = bytes.substr(at + 4, 4);
    std::size_t header = 8;
    if (size == 1) {
      if (bytes.size() - at < 16) return false;
      size = read(at + 8, 8);
      header = 16;
    } else if (size == 0) {
      size = bytes.size() - at;
    }
    if (size < header || size > bytes.size() - at) return false;
    index = index || type == "moov";
    samples = samples || (type == "mdat" && size > header);
    at += static_cast<std::size_t>(size);
  }
  return index && samples;
}

}  // namespace

bool recording_holds_frames(const VideoFormat& format, std::string_view content) {
  return format.name == MP4.name ? mp4_holds_frames(content) : webm_holds_frames(content);
}

Result<VideoFormat> video_format(const std::optional<std::string>& asked) {
  // Full lower-casing, so a refusal echoes what was asked in the form it was
  // compared in.
  const std::string name = text::lower_case(asked.value_or("webm"));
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
  // An interrupt that reaches gst-launch-1.0 before its first frame reached
  // the muxer (its start took the asked time) still ends it well, with a file
  // that is a header and no frame, one that no player opens.
  steps.take = [format](const process::Exit&, std::string content) -> Result<std::string> {
    if (content.size() < SMALLEST_RECORDING || !recording_holds_frames(format, content)) {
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
