#pragma once
// Text that comes from outside: bytes that may not be UTF-8, white space and
// letter case by Unicode's definitions, decimal and hexadecimal numbers, and
// the system's descriptions of its error numbers. Every layer reads such text
// through these functions, so that one rule holds wherever the text comes in.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace ombrix::text {

// The code point of the well-formed UTF-8 sequence at `at`, which then moves
// past it; none, and `at` unchanged, for an ill-formed sequence (overlong
// forms, surrogates and values past U+10FFFF are ill-formed).
std::optional<char32_t> next_code_point(std::string_view bytes, std::size_t& at);

// Whether every byte belongs to a well-formed UTF-8 sequence.
bool valid_utf8(std::string_view bytes);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t code_point);

// The bytes as UTF-8, every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The text without Unicode White_Space characters at either end; a byte that
// is not part of well-formed UTF-8 is never taken for white space.
std::string_view trim_white_space(std::string_view utf8);

// True when the bytes hold a space or an ASCII control character (below 0x20,
// or 0x7F): what may never reach a request line or a header.
bool has_space_or_control(std::string_view bytes);

// Full Unicode lower-casing, the same in every locale: the simple mappings,
// the dotted capital I that becomes "i" and a combining dot, and the capital
// sigma that takes its final form at the end of a word. Bytes that are not
// well-formed UTF-8 stay as they are.
std::string lower_case(std::string_view utf8);

// How a decimal number may be written: digits alone, or with one leading "+".
enum class Plus { refused, allowed };

enum class DecimalFault { empty, invalid_digit, too_large };

// One or more ASCII digits (leading zeros allowed, any number of them), after
// one optional "+" where `plus` allows it, with a value of at most `max`. No
// blank or other sign is allowed. The faults are found reading from the left.
Result<std::uint64_t, DecimalFault> parse_decimal(std::string_view text, std::uint64_t max,
                                                  Plus plus);

// "cannot parse integer from empty string", "invalid digit found in string"
// or "number too large to fit in target type".
std::string_view fault_text(DecimalFault fault);

// The value of a hexadecimal digit of either case, or -1.
int hex_digit_value(char c);

// What a "+" stands for in percent-encoded text: itself (a URL's path), or a
// blank (a form's fields).
enum class PlusSign { kept, blank };

// The bytes that %XX escapes (either case) stand for, the other characters as
// they are; a "%" not followed by two hex digits stays as it is, as browsers
// send it. The result is bytes, not yet tested as text.
std::string percent_decode(std::string_view text, PlusSign plus = PlusSign::kept);

// The system's description of an error number and the number:
// "No such file or directory (os error 2)".
std::string os_error_text(int code);

}  // namespace ombrix::text
