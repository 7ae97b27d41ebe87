#include "screen/record.hpp"

#include <algorithm>

#include "platform/process/process.hpp"
#include "platform/text.hpp"

namespace ombrix::screen {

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

boost::asio::awaitable<Result<Recording>> record_screen(std::optional<std::string> restore_token,
                                                        std::optional<std::uint32_t> secs,
                                                        std::optional<std::string> format,
                                                        portal::Limits limits) {
  auto chosen = video_format(format);
  if (!chosen) co_return fail(std::move(chosen.error()));
  const VideoFormat video = chosen.value();

  CaptureSteps steps;
  steps.pipeline = [video](std::uint32_t node) { return record_args(video, node); };
  steps.secs = record_secs(secs);
  steps.failure = [](const process::Exit& ended) -> std::optional<std::string> {
    // `timeout` interrupting the pipeline after the asked length is the usual end.
    if (ended.code == 0 || ended.code == process::TIMEOUT_EXPIRED) return std::nullopt;
    return "screen recording failed: " + process::message_text(ended.err);
  };
  steps.what = "recording";
  steps.take = [](std::string content) -> Result<std::string> {
    if (content.size() < SMALLEST_RECORDING) {
      return fail("the recording came out empty — the screen stream produced no frames");
    }
    return content;
  };
  auto captured = co_await capture(std::move(restore_token), std::move(steps), limits);
  if (!captured) co_return fail(std::move(captured.error()));
  co_return Recording{std::move(captured->bytes), std::string(video.content_type),
                      std::move(captured->restore_token)};
}

}  // namespace ombrix::screen
