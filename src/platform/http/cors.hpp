#pragma once
// The cross-origin layer: every origin that gets past the guard may read every
// reply, use any method and send any header; nothing else is granted.

#include <string_view>

#include "platform/http/message.hpp"

namespace ombrix::http {

// The request headers a reply depends on, as caches must learn them.
inline constexpr std::string_view CORS_VARY =
    "origin, access-control-request-method, access-control-request-headers";

// The answer to any OPTIONS request: 200, no body, the four cross-origin headers.
Reply preflight_reply();

// Appends "vary" after any the reply has and sets "access-control-allow-origin" to "*".
void add_cors(Reply& reply);

}  // namespace ombrix::http
