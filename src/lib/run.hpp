#pragma once

namespace ombrix::lib {

// Loads the settings and the store, builds the shared App, builds the desktop
// application around it and runs its event loop; never returns.
[[noreturn]] void run();

}  // namespace ombrix::lib
