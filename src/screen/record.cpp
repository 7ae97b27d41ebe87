#include "screen/record.hpp"

#include <algorithm>

#include "platform/process/process.hpp"
#include "platform/text.hpp"
#include "screen/pipeline.hpp"
#include "screen/portal.hpp"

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

boost::asio::awaitable<Result<Recording>> record(api::App& app, std::optional<std::uint32_t> secs,
                                                 std::optional<std::string> format,
                                                 portal::Limits limits) {
  auto chosen = video_format(format);
  if (!chosen) co_return fail(std::move(chosen.error()));
  const VideoFormat video = chosen.value();
  auto token = app.store.with([](api::Store& store) { return store.screenRestoreToken; });
  const std::uint32_t length = record_secs(secs);

  auto granted = co_await open_portal(std::move(token), limits);
  if (!granted) co_return fail(std::move(granted.error()));
  ScreenGrant grant = std::move(granted).value();

  const std::uint32_t node = grant.node;
  auto claimed = claim_output([video, node] { return record_args(video, node); });
  if (!claimed) co_return fail(std::move(claimed.error()));
  TempFile file = std::move(claimed->file);

  auto command = timed_command(length, std::move(claimed->pipeline.args));
  auto ran = co_await process::run(std::move(command));
  grant.session.release();
  if (!ran) co_return fail(pipeline_spawn_error(ran.error()));
  // `timeout` interrupting the pipeline after the asked length is the usual end.
  if (ran->code != 0 && ran->code != TIMEOUT_EXPIRED) {
    co_return fail("screen recording failed: " + process::message_text(ran->err));
  }

  auto content = file.read();
  file.remove();
  if (!content) co_return fail("read recording: " + content.error());
  if (content->size() < SMALLEST_RECORDING) {
    co_return fail("the recording came out empty — the screen stream produced no frames");
  }
  if (grant.restore_token) api::remember_screen_token(app, *grant.restore_token);
  co_return Recording{std::move(content).value(), std::string(video.content_type)};
}

}  // namespace ombrix::screen
