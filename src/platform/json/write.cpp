/*
 * Turns JSON values into text, either on one line or indented by two spaces, with bad UTF-8
 * handled the same way in each writer.
 */
#include "platform/json/write.hpp"

namespace ombrix::json {

namespace {

constexpr auto replace_invalid = nlohmann::json::error_handler_t::replace;

}  // namespace

std::string write_compact(const nlohmann::json& value) {
  // An indent of -1 selects the single-line form, and false leaves non-ASCII characters unescaped.
  return value.dump(-1, ' ', false, replace_invalid);
}

std::string write_compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, replace_invalid);
}

std::string write_pretty(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, replace_invalid);
}

}  // namespace ombrix::json
