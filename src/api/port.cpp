#include <cstdlib>
#include <string_view>

#include "api/port.hpp"
#include "platform/text.hpp"

namespace ombrix::api {

// OMBRIX_PORT is a plain decimal number: one optional "+", digits, nothing
// else, at most 65535. Anything else silently means the default.
std::uint16_t port() {
  constexpr std::uint16_t fallback = 7777;
  const char* raw = std::getenv("OMBRIX_PORT");
  if (raw == nullptr) return fallback;
  auto value = text::parse_decimal(raw, 65535, text::Plus::allowed);
  return value ? static_cast<std::uint16_t>(*value) : fallback;
}

}  // namespace ombrix::api
