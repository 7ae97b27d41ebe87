#pragma once
// A capture program run until its output file goes quiet: a still desktop
// sends a frame only when something changes, so a grab that waited for all
// its frames would wait for its time limit.

#include "platform/asio.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/process.hpp"
#include "platform/result.hpp"

namespace ombrix::screen {

// Runs `command` (a `timeout` command line, see timed_command) as
// process::run does. Once the file at `path` holds what `enough` accepts and
// has kept its size for `quiet`, `timeout` is told that its time is up
// (SIGALRM, as when its limit passes), so the run ends exactly as at the
// limit: the command is interrupted and has its grace to finish.
boost::asio::awaitable<Result<process::Exit>> run_until_quiet(
    std::vector<std::string> command, std::string path, std::chrono::milliseconds quiet,
    std::function<bool(std::string_view content)> enough);

}  // namespace ombrix::screen
