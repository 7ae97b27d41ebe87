#pragma once
// Turning request input into typed values, and the plain-text replies given
// when that fails. The handler never runs for a request its input rejects.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/message.hpp"
#include "platform/json/read.hpp"
#include "platform/result.hpp"

namespace ombrix::http {

// The most a JSON-body route reads; one byte more is refused.
inline constexpr std::size_t BODY_LIMIT = 2 * 1024 * 1024;

// application/json or application/<anything>+json, parameters allowed, in
// visible ASCII. Tested before the body is read.
bool json_content_type(std::string_view value);

Reply unsupported_media_reply();                       // 415
Reply body_too_long_reply();                           // 413
Reply body_unreadable_reply(std::string_view reason);  // 400

// 400 for a body that is not JSON, 422 for JSON that does not fit the record.
Reply json_rejection(const json::Fault& fault);

template <class T>
Result<T, Reply> decode_json(Request& request) {
  auto read = json::read_first_value<T>(request.body);
  if (!read) return fail(json_rejection(read.error()));
  return std::move(read).value();
}

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded: pairs split by "&", key from value by the
// first "=", "+" as a blank and %XX escapes decoded. Keys and values are the
// decoded bytes, not yet tested as text: a pair that no record reads is
// ignored whatever it holds, so only the values taken are tested (take_text).
FormPairs parse_form(std::string_view text);

// A value that a record takes as text must be UTF-8; fails with
// "invalid UTF-8 in field `k`".
Result<std::string, std::string> take_text(std::string_view key, std::string value);

// The values of `keys` among form pairs, in the order of `keys`; other keys
// are ignored. Fails with "duplicate field `k`" for a key given twice,
// "invalid UTF-8 in field `k`" for a value taken that is not text, and
// "missing field `k`" for the first required key that is absent.
struct FieldRule {
  std::string_view key;
  bool required;
};
Result<std::vector<std::optional<std::string>>, std::string> pick_fields(
    FormPairs pairs, std::initializer_list<FieldRule> rules);

// application/x-www-form-urlencoded, parameters allowed.
bool form_content_type(std::string_view value);

Reply unsupported_form_reply();                      // 415
Reply form_rejection(std::string_view description);  // 422

// 400 for a query string that does not fit the route's query record.
Reply query_rejection(std::string_view description);

}  // namespace ombrix::http
