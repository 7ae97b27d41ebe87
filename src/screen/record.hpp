#pragma once
// A few seconds of the desktop as a WebM or MP4 file.

#include "platform/asio.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/portal/screencast.hpp"
#include "platform/result.hpp"
#include "screen/capture.hpp"
#include "screen/files.hpp"

namespace ombrix::screen {

struct VideoFormat {
  std::string_view name;
  std::string_view extension;
  std::string_view content_type;
  std::string_view encoder;
  std::string_view muxer;
};

inline constexpr VideoFormat WEBM{"webm", "webm", "video/webm", "vp8enc", "webmmux"};
inline constexpr VideoFormat MP4{"mp4", "mp4", "video/mp4", "x264enc", "mp4mux"};

inline constexpr std::uint32_t DEFAULT_RECORD_SECS = 5;
inline constexpr std::uint32_t MAX_RECORD_SECS = 120;

// Below this many bytes the muxer wrote its header and nothing else.
inline constexpr std::size_t SMALLEST_RECORDING = 64;

// The format a request names in any letter case; none or "" means WebM.
Result<VideoFormat> video_format(const std::optional<std::string>& asked);

// The recording's length: 5 when not given, at least 1, at most 120.
std::uint32_t record_secs(std::optional<std::uint32_t> asked);

// gst-launch-1.0's arguments for recording `node` in `format` into a fresh path.
PipelineArgs record_args(const VideoFormat& format, std::uint32_t node);

// The message for a recording's run that did not end well; none for the
// interrupt after the asked length or an end of its own.
std::optional<std::string> recording_failure(const process::Exit& ended);

// Whether `content` is a whole file of `format` that holds at least one frame.
bool recording_holds_frames(const VideoFormat& format, std::string_view content);

// How a recording of `secs` seconds in `format` runs its pipeline and reads
// what it wrote.
CaptureSteps record_steps(const VideoFormat& format, std::uint32_t secs);

struct Recording {
  std::string bytes;
  std::string content_type;
  std::optional<std::string> restore_token;  // handed back by the portal
};

// `secs` seconds of the screen in the asked format; `restore_token` is
// offered to the portal.
boost::asio::awaitable<Result<Recording>> record_screen(std::optional<std::string> restore_token,
                                                        std::optional<std::uint32_t> secs,
                                                        std::optional<std::string> format,
                                                        portal::Limits limits = {});

}  // namespace ombrix::screen
