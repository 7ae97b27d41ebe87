#pragma once
// The two JSON writers: compact for replies, two-space pretty for the files.
// Strings are UTF-8 with only the quotation mark, the backslash and control
// characters escaped; bytes that are not valid UTF-8 (a path from the
// environment, say) come out as U+FFFD instead of failing.

#include <nlohmann/json.hpp>
#include <string>

namespace ombrix::json {

// No blanks between tokens, no line feed at the end. Free objects (nlohmann::json)
// have their keys sorted by byte value; ordered ones keep their member order.
std::string write_compact(const nlohmann::json& value);
std::string write_compact(const nlohmann::ordered_json& value);

// Two spaces per level, one member or element per line, "[]" and "{}" for
// empty containers, no line feed after the last closing bracket.
std::string write_pretty(const nlohmann::ordered_json& value);

}  // namespace ombrix::json
