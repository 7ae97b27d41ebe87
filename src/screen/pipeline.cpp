/*
 * Prefixes a pipeline's arguments with gst-launch-1.0 and wraps them in a bounded command.
 */
#include "screen/pipeline.hpp"

#include "platform/process/process.hpp"

namespace ombrix::screen {

std::vector<std::string> timed_command(unsigned secs, unsigned grace,
                                       std::vector<std::string> gst_args) {
  // The program name must come first, ahead of the pipeline arguments.
  gst_args.insert(gst_args.begin(), GST_LAUNCH);
  return process::bounded_command(secs, grace, std::move(gst_args));
}

}  // namespace ombrix::screen
