#pragma once
// Text that comes from outside: bytes that may not be UTF-8, white space by
// Unicode's definition, and the system's descriptions of its error numbers.

#include <string>
#include <string_view>

namespace ombrix::text {

// The bytes as UTF-8, every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The text without Unicode White_Space characters at either end; a byte that
// is not part of well-formed UTF-8 is never taken for white space.
std::string_view trim_white_space(std::string_view utf8);

// The system's description of an error number and the number:
// "No such file or directory (os error 2)".
std::string os_error_text(int code);

}  // namespace ombrix::text
