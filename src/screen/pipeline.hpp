#pragma once
// How the screen's capture programs are started.

#include <string>
#include <vector>

namespace ombrix::screen {

inline constexpr const char* GST_LAUNCH = "gst-launch-1.0";

// A pipeline that ignores the interrupt (its source never delivers) is
// killed this many seconds later.
inline constexpr unsigned KILL_GRACE_SECS = 2;

// "timeout -k <grace> -s INT <secs> gst-launch-1.0 <args>...".
std::vector<std::string> timed_command(unsigned secs, std::vector<std::string> gst_args);

}  // namespace ombrix::screen
