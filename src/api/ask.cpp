/*
 * Builds an Ask from the request's query string. Each of the keys device, width and height is
 * taken at most once, and width and height are parsed as unsigned 32-bit decimals. Any fault
 * becomes the plain-text query rejection reply.
 */
#include "api/ask.hpp"

#include "platform/http/decode.hpp"
#include "platform/text.hpp"

namespace ombrix::api {
namespace {

// One optional "+", then decimal digits, at most 4294967295.
Result<std::uint32_t> parse_u32(const std::string& digits) {
  auto value = text::parse_decimal(digits, 0xffffffffu, text::Plus::allowed);
  if (!value) return fail(std::string(text::fault_text(value.error())));
  return static_cast<std::uint32_t>(*value);
}

}  // namespace

Result<Ask, http::Reply> decode_ask(const http::Request& request) {
  Ask ask;
  // No query at all yields an Ask with every field empty.
  if (!request.query) return ask;
  bool seen_device = false;
  for (auto& [key, value] : http::parse_form(*request.query)) {
    // Points at the field a numeric key fills, so width and height share one parse and one
    // duplicate check.
    std::optional<std::uint32_t>* number = key == "width"    ? &ask.width
                                           : key == "height" ? &ask.height
                                                             : nullptr;
    if (key == "device") {
      if (seen_device) return fail(http::query_rejection("duplicate field `device`"));
      seen_device = true;
      auto device = http::take_text(key, std::move(value));
      if (!device) return fail(http::query_rejection(device.error()));
      ask.device = std::move(device).value();
    } else if (number != nullptr) {
      // A value already present means the key came twice: for example, width=1&width=2 is
      // rejected.
      if (number->has_value()) return fail(http::query_rejection("duplicate field `" + key + "`"));
      auto parsed = parse_u32(value);
      if (!parsed) return fail(http::query_rejection(key + ": " + parsed.error()));
      *number = parsed.value();
    }
  }
  return ask;
}

}  // namespace ombrix::api
