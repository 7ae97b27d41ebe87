/*
 * Checks request Content-Type values, decodes urlencoded form bodies into key/value pairs, picks
 * named fields out of those pairs, and builds the fixed plain-text rejection replies.
 * json_content_type first rejects control and non-ASCII bytes, then checks the parameters, then
 * the media type. parse_form percent-decodes every pair without testing it as text. pick_fields
 * then matches the pairs to rules, runs take_text only on the values it keeps, and finally reports
 * the first required rule left empty.
 */
#include "platform/http/decode.hpp"

#include "platform/text.hpp"

namespace ombrix::http {
namespace {

// Letters, digits and the listed symbols make up the HTTP token characters.
bool tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool token(std::string_view text) {
  // An empty token fails, so "/json" or "=x" is rejected.
  if (text.empty()) return false;
  for (char c : text) {
    if (!tchar(c)) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool quoted_string(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    // A backslash makes the byte after it a quoted pair, so an escaped quote does not end the
    // string.
    if (text[i] == '\\')
      ++i;  // a quoted pair
    else if (text[i] == '"')
      return false;
  }
  return true;
}

// `; name=value` pairs after the media type; empty ones are let pass.
bool parameters(std::string_view text) {
  while (!text.empty()) {
    std::size_t end = text.find(';');
    std::string_view item = trim(text.substr(0, end));
    // The rest after this ';', or empty once the last item is taken.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (item.empty()) continue;
    std::size_t eq = item.find('=');
    if (eq == std::string_view::npos || !token(item.substr(0, eq))) return false;
    std::string_view value = item.substr(eq + 1);
    // An empty value is neither a token nor quoted, so "charset=" fails.
    if (!token(value) && !quoted_string(value)) return false;
  }
  return true;
}

std::string form_decode(std::string_view text) {
  return text::percent_decode(text, text::PlusSign::blank);
}

}  // namespace

bool json_content_type(std::string_view value) {
  for (char c : value) {
    // Control bytes other than tab fail here, and so do bytes outside ASCII, whether char is
    // signed or not.
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  value = trim(value);
  std::size_t semicolon = value.find(';');
  std::string_view media = trim(value.substr(0, semicolon));
  // Bad parameters refuse the value even when the media type is fine.
  if (semicolon != std::string_view::npos && !parameters(value.substr(semicolon + 1))) {
    return false;
  }
  std::size_t slash = media.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = media.substr(0, slash);
  std::string_view subtype = media.substr(slash + 1);
  if (!token(type) || !token(subtype) || !iequals(type, "application")) return false;
  if (iequals(subtype, "json")) return true;
  std::size_t plus = subtype.rfind('+');
  // Taking the last '+' lets "vnd.api+json" pass; plus > 0 refuses "+json", whose part before the
  // plus would be empty.
  return plus != std::string_view::npos && plus > 0 && iequals(subtype.substr(plus + 1), "json");
}

Reply unsupported_media_reply() {
  return text_reply(415, "Expected request with `Content-Type: application/json`");
}

Reply body_too_long_reply() {
  return text_reply(413, "Failed to buffer the request body: length limit exceeded");
}

Reply body_unreadable_reply(std::string_view reason) {
  return text_reply(400, "Failed to buffer the request body: " + std::string(reason));
}

Reply json_rejection(const json::Fault& fault) {
  if (fault.kind == json::Fault::Kind::syntax) {
    return text_reply(400, "Failed to parse the request body as JSON: " + fault.description);
  }
  return text_reply(
      422, "Failed to deserialize the JSON body into the target type: " + fault.description);
}

FormPairs parse_form(std::string_view text) {
  FormPairs pairs;
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view item = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (item.empty()) continue;
    std::size_t eq = item.find('=');
    // With no '=', substr(0, npos) takes the whole item as the key: "flag" gives ("flag", "").
    std::string key = form_decode(item.substr(0, eq));
    std::string value =
        eq == std::string_view::npos ? std::string() : form_decode(item.substr(eq + 1));
    pairs.emplace_back(std::move(key), std::move(value));
  }
  return pairs;
}

Result<std::string, std::string> take_text(std::string_view key, std::string value) {
  if (!text::valid_utf8(value)) return fail("invalid UTF-8 in field `" + std::string(key) + "`");
  return value;
}

Result<std::vector<std::optional<std::string>>, std::string> pick_fields(
    FormPairs pairs, std::initializer_list<FieldRule> rules) {
  std::vector<std::optional<std::string>> values(rules.size());
  for (auto& pair : pairs) {
    const std::string& key = pair.first;
    // This ends at the first rule with this key, or at rules.size() when no rule has it.
    std::size_t index = 0;
    for (const FieldRule& rule : rules) {
      if (rule.key == key) break;
      ++index;
    }
    if (index == rules.size()) continue;
    // The duplicate check comes before take_text, so a repeated key fails as a duplicate even if
    // its value is not UTF-8.
    if (values[index]) return fail("duplicate field `" + key + "`");
    auto taken = take_text(key, std::move(pair.second));
    if (!taken) return fail(std::move(taken.error()));
    values[index] = std::move(taken).value();
  }
  std::size_t index = 0;
  // Rules are checked in their given order, so only the first missing required key is named.
  for (const FieldRule& rule : rules) {
    if (rule.required && !values[index])
      return fail("missing field `" + std::string(rule.key) + "`");
    ++index;
  }
  return values;
}

bool form_content_type(std::string_view value) {
  // Everything before the first ';' is compared case-insensitively, and the parameters are not
  // checked.
  std::string_view media = trim(value.substr(0, value.find(';')));
  return iequals(media, "application/x-www-form-urlencoded");
}

Reply unsupported_form_reply() {
  return text_reply(415,
                    "Form requests must have `Content-Type: application/x-www-form-urlencoded`");
}

Reply form_rejection(std::string_view description) {
  return text_reply(422, "Failed to deserialize form body: " + std::string(description));
}

Reply query_rejection(std::string_view description) {
  return text_reply(400, "Failed to deserialize query string: " + std::string(description));
}

}  // namespace ombrix::http
