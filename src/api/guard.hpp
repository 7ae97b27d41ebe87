#pragma once
// Who may talk to the control API. It listens on loopback only, but a web page
// in any browser on this machine can still reach loopback: through a name that
// an attacker's DNS points at 127.0.0.1, or by plain cross-origin requests.
// Requests addressed to another host name, and requests from pages other than
// our own desktop page or a page served from loopback, are therefore refused.

#include <optional>
#include <string_view>

#include "platform/http/message.hpp"
#include "platform/origin.hpp"

namespace ombrix::api {

// The origin of the desktop page inside the main window: its scheme's own.
inline constexpr std::string_view APP_ORIGIN = shell::ORIGIN;

// Host or :authority naming 127.0.0.1, localhost or [::1], with any port or none.
bool loopback_authority(std::string_view authority);

// The desktop page's origin, or http://127.0.0.1 or http://localhost with any port or none.
bool trusted_origin(std::string_view origin);

// The control API's admission step: the 403 reply for a request that the
// guard refuses, none for one it lets through. The refusal carries "vary" but
// never an access-control-allow-* header.
std::optional<http::Reply> guard(const http::Request& request);

}  // namespace ombrix::api
