#include "screen/pipeline.hpp"

#include "platform/process/process.hpp"

namespace ombrix::screen {

std::vector<std::string> timed_command(unsigned secs, std::vector<std::string> gst_args) {
  gst_args.insert(gst_args.begin(), GST_LAUNCH);
  return process::bounded_command(secs, KILL_GRACE_SECS, std::move(gst_args));
}

}  // namespace ombrix::screen
