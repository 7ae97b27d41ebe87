#pragma once

#include <cstdint>

namespace ombrix::api {

// The control-plane port from OMBRIX_PORT (7777 unless it names another),
// read anew on every call.
std::uint16_t port();

}  // namespace ombrix::api
