#pragma once
// One capture of the screen, the sequence that a grab and a recording share:
// the portal's grant, a fresh output file, the capture program under a time
// limit, the file's content, and the restore token to keep once it worked.

#include "platform/asio.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/portal/screencast.hpp"
#include "platform/process/process.hpp"
#include "platform/result.hpp"
#include "screen/files.hpp"

namespace ombrix::screen {

// What a capture gives: its bytes, and a restore token that the portal
// handed back, for the caller to keep now that the capture has worked.
struct Captured {
  std::string bytes;
  std::optional<std::string> restore_token;
};

// Where a grab and a recording differ.
struct CaptureSteps {
  // gst-launch-1.0's arguments and output path for the granted node.
  std::function<PipelineArgs(std::uint32_t node)> pipeline;
  // After this many seconds the pipeline is interrupted, and `grace`
  // seconds later killed if it has not ended.
  unsigned secs = 0;
  unsigned grace = 0;
  // Looks for gst-launch-1.0 on the search path before the run: `timeout`
  // would report a missing one only as its own exit status.
  bool look_for_program = false;
  // The message for a run that ended so badly that the file is not looked
  // at; none when the file decides.
  std::function<std::optional<std::string>(const process::Exit&)> failure;
  // A run that may end before its limit: once the file holds what `enough`
  // accepts and has not grown for `quiet`, `timeout` is told that its time
  // is up, and the run ends exactly as at the limit. Zero: it runs on.
  std::chrono::milliseconds quiet{0};
  std::function<bool(std::string_view content)> enough;
  // Names the file in "read <what>: <system error>".
  std::string_view what;
  // The bytes to give from the file's whole content, or the message; the
  // end of the run tells a file cut short from one finished.
  std::function<Result<std::string>(const process::Exit& ended, std::string content)> take;
};

// Offers `restore_token` to the portal and runs the steps; the output file
// is gone afterwards, whatever the outcome.
boost::asio::awaitable<Result<Captured>> capture(std::optional<std::string> restore_token,
                                                 CaptureSteps steps, portal::Limits limits);

}  // namespace ombrix::screen
