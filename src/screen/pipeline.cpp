#include "screen/pipeline.hpp"

namespace ombrix::screen {

std::vector<std::string> timed_command(unsigned secs, std::vector<std::string> gst_args) {
  std::vector<std::string> command{"timeout", "-k",  std::to_string(KILL_GRACE_SECS),
                                   "-s",      "INT", std::to_string(secs),
                                   GST_LAUNCH};
  command.insert(command.end(), std::make_move_iterator(gst_args.begin()),
                 std::make_move_iterator(gst_args.end()));
  return command;
}

}  // namespace ombrix::screen
