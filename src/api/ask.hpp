#pragma once
// Reading an `Ask` from the query string.

#include "api/bodies.hpp"
#include "platform/http/message.hpp"
#include "platform/result.hpp"

namespace ombrix::api {

// Decodes the query string (form-urlencoded); a malformed number or a repeated
// key gives the router's plain-text query rejection. Other keys are ignored.
Result<Ask, http::Reply> decode_ask(const http::Request& request);

}  // namespace ombrix::api
