#include <cstdlib>
#include <string_view>

#include "api/port.hpp"

namespace ombrix::api {

// OMBRIX_PORT is a plain decimal number: one optional "+", digits, nothing
// else, at most 65535. Anything else silently means the default.
std::uint16_t port() {
  constexpr std::uint16_t fallback = 7777;
  const char* raw = std::getenv("OMBRIX_PORT");
  if (raw == nullptr) return fallback;
  std::string_view text(raw);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return fallback;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fallback;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return fallback;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace ombrix::api
