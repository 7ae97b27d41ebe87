#pragma once
// The commands the page may call through the shell: devices, controls,
// api_port, autofocus, set_control, get_settings and save_settings.

#include "platform/shell/invoke.hpp"

namespace ombrix::lib {

// Answers the call and returns true, or returns false for a name that is none
// of the seven. `autofocus` answers later, from its task on the runtime.
bool invoke_handler(shell::Invoke& call);

}  // namespace ombrix::lib
