#include <iterator>

#include "platform/process/process.hpp"

namespace ombrix::process {

std::vector<std::string> bounded_command(unsigned secs, unsigned grace,
                                         std::vector<std::string> argv) {
  std::vector<std::string> command{"timeout", "-k",  std::to_string(grace),
                                   "-s",      "INT", std::to_string(secs)};
  command.insert(command.end(), std::make_move_iterator(argv.begin()),
                 std::make_move_iterator(argv.end()));
  return command;
}

}  // namespace ombrix::process
