// Numbers written as text: decimal values with or without a "+", hexadecimal
// digits, and the percent escapes made of them.

#include "platform/text.hpp"

namespace ombrix::text {

// Digits only, after one optional "+" when allowed, so a space, a sign alone or empty text fails;
// with max 255, "255" passes (25 ≤ (255-5)/10 = 25) but "256" fails (25 > (255-6)/10 = 24).
Result<std::uint64_t, DecimalFault> parse_decimal(std::string_view text, std::uint64_t max,
                                                  Plus plus) {
  if (plus == Plus::allowed && text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return fail(DecimalFault::empty);
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail(DecimalFault::invalid_digit);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before it is taken, so no `max` can wrap the value.
    if (digit > max || value > (max - digit) / 10) return fail(DecimalFault::too_large);
    value = value * 10 + digit;
  }
  return value;
}

// too_large breaks out of the switch to the last return, which also covers any value outside the
// three named faults.
std::string_view fault_text(DecimalFault fault) {
  switch (fault) {
    case DecimalFault::empty:
      return "cannot parse integer from empty string";
    case DecimalFault::invalid_digit:
      return "invalid digit found in string";
    case DecimalFault::too_large:
      break;
  }
  return "number too large to fit in target type";
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Escapes are decoded before '+' is looked at, so "%2B" gives '+'; a bare '+' becomes a space only
// under PlusSign::blank.
std::string percent_decode(std::string_view text, PlusSign plus) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A '%' without two hex digits after it, as in "%4" at the end or "%zz", is copied as it is.
    const int high = c == '%' && i + 2 < text.size() ? hex_digit_value(text[i + 1]) : -1;
    const int low = high >= 0 ? hex_digit_value(text[i + 2]) : -1;
    if (low >= 0) {
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else if (c == '+' && plus == PlusSign::blank) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace ombrix::text
