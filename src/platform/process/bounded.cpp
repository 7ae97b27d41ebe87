#include <iterator>

#include "platform/process/process.hpp"

namespace ombrix::process {

std::vector<std::string> bounded_command(unsigned secs, unsigned grace,
                                         std::vector<std::string> argv) {
  // --foreground: otherwise `timeout` sends the interrupt to the command and
  // then once more to its own process group, and a second interrupt ends
  // gst-launch-1.0 in the middle of finishing its file.
  std::vector<std::string> command{
      "timeout", "--foreground", "-k", std::to_string(grace), "-s", "INT", std::to_string(secs)};
  command.insert(command.end(), std::make_move_iterator(argv.begin()),
                 std::make_move_iterator(argv.end()));
  return command;
}

}  // namespace ombrix::process
