#pragma once

namespace ombrix::lib {

// Loads the settings and the store, builds the shared App and serves the
// control API until the process is killed.
int run();

}  // namespace ombrix::lib
