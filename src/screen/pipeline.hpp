#pragma once
// How the screen's capture programs are started.

#include <string>
#include <vector>

namespace ombrix::screen {

inline constexpr const char* GST_LAUNCH = "gst-launch-1.0";

// A grab that ignores the interrupt (its source never delivers) is killed
// this many seconds later: it has nothing left to finish.
inline constexpr unsigned GRAB_KILL_GRACE_SECS = 2;

// A recording's encoder and muxer finish the file after the interrupt; at
// 3840x2160 that drain was measured at 4.5 s, and a loaded machine stretches
// it, so the kill waits far longer.
inline constexpr unsigned RECORD_KILL_GRACE_SECS = 30;

// "timeout --foreground -k <grace> -s INT <secs> gst-launch-1.0 <args>...".
std::vector<std::string> timed_command(unsigned secs, unsigned grace,
                                       std::vector<std::string> gst_args);

}  // namespace ombrix::screen
