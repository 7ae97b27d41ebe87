#pragma once
// Child processes awaited on the runtime: started by bare name through the
// search path, no shell, standard input inherited, standard output and
// standard error captured whole. The wait blocks no runtime thread.

#include "platform/asio.hpp"

#include <boost/asio/awaitable.hpp>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace ombrix::process {

struct Exit {
  std::optional<int> code;    // the exit status, when the process exited
  std::optional<int> signal;  // the signal that ended it, otherwise
  std::string out;
  std::string err;
};

// The child of one `run`, for a caller that signals it while it runs (to end
// it early). A signal reaches the child only until it is reaped, so never a
// process that took its id afterwards.
class Running {
 public:
  // False when the child has not started yet or has been reaped.
  bool signal(int sig);

  // For `run`: the child's id from its start until it is reaped, which
  // happens with the lock held.
  std::mutex lock;
  pid_t pid = -1;
};

// Runs argv[0] (looked up on PATH) with argv as its arguments. A failure to
// start gives the system's text, e.g. "No such file or directory (os error 2)".
// `running`, when given, reaches the child while it runs.
boost::asio::awaitable<Result<Exit>> run(std::vector<std::string> argv,
                                         std::shared_ptr<Running> running = nullptr);

// What `timeout` exits with when it had to interrupt its command.
inline constexpr int TIMEOUT_EXPIRED = 124;
// `timeout -k` killed its command, which outlived its grace: `timeout`
// answers 128 + SIGKILL, or ends itself by the same signal.
inline bool killed_by_timeout(const Exit& ended) {
  return ended.signal == SIGKILL || ended.code == 128 + SIGKILL;
}

// "timeout --foreground -k <grace> -s INT <secs> <argv>...": the interrupt
// after `secs` lets the command finish what it writes; the kill `grace`
// seconds later ends one that ignores the interrupt.
std::vector<std::string> bounded_command(unsigned secs, unsigned grace,
                                         std::vector<std::string> argv);

// Captured standard error made fit for a message: decoded as UTF-8 (invalid
// sequences become U+FFFD) and stripped of white space at both ends.
std::string message_text(std::string_view captured);

// One property assignment for gst-launch-1.0, `name=<value>`, quoted so that
// the value reaches the property unchanged whatever it holds (gst-launch joins
// its arguments and parses them again).
std::string gst_property(std::string_view name, std::string_view value);

// The system temporary directory: TMPDIR, else "/tmp".
std::string temp_dir();

}  // namespace ombrix::process
