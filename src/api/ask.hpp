#pragma once
// How a request names its device: the query of the frame and controls routes
// and the body of the focus route.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/http/message.hpp"
#include "platform/json/read.hpp"
#include "platform/result.hpp"

namespace ombrix::api {

struct Ask {
  std::optional<std::string> device;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
};

// Decodes the query string (form-urlencoded); a malformed number or a repeated
// key gives the router's plain-text query rejection. Other keys are ignored.
Result<Ask, http::Reply> decode_ask(const http::Request& request);

}  // namespace ombrix::api

namespace ombrix::json {
template <>
struct Fields<api::Ask> {
  static constexpr auto list = std::tuple{
      field("device", &api::Ask::device),
      field("width", &api::Ask::width),
      field("height", &api::Ask::height),
  };
};
}  // namespace ombrix::json
