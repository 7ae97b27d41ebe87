#pragma once
// Which device a request means, and the list of every device a client may name.

#include <optional>
#include <string>

#include "api/app.hpp"
#include "api/reply.hpp"

namespace ombrix::api {

// The request's device, else the settings' device, else the first camera.
ApiResult<std::string> resolve_device(App& app, const std::optional<std::string>& requested);

}  // namespace ombrix::api
