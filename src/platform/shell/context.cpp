/*
 * Turns version strings and absolute addresses into SemVer and Url records. The helpers read a
 * string_view from its front: each one either consumes what it matched and returns true, or
 * returns false. When they return false, the parsers stop and report the whole input in quotes.
 */
#include "platform/shell/context.hpp"

#include <charconv>

namespace ombrix::shell {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A decimal number without a leading zero (a lone "0" is fine); moves `text` past it.
bool take_number(std::string_view& text, std::uint64_t& out) {
  std::size_t length = 0;
  while (length < text.size() && is_digit(text[length])) ++length;
  // "0" passes, but "01" or "007" fails.
  if (length == 0 || (length > 1 && text[0] == '0')) return false;
  // Numbers above the uint64 range make from_chars report out of range, so they fail too.
  if (std::from_chars(text.data(), text.data() + length, out).ec != std::errc{}) return false;
  text.remove_prefix(length);
  return true;
}

bool take_char(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

// Dot-separated identifiers of letters, digits and "-", none empty.
bool valid_tags(std::string_view tags) {
  if (tags.empty()) return false;
  std::size_t run = 0;
  for (char c : tags) {
    if (c == '.') {
      if (run == 0) return false;
      run = 0;
    } else if (is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-') {
      ++run;
    } else {
      return false;
    }
  }
  // A trailing dot, as in "rc.", leaves run at zero and fails, as does a doubled dot.
  return run > 0;
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  const std::string whole(text);
  SemVer version;
  if (!take_number(text, version.major) || !take_char(text, '.') ||
      !take_number(text, version.minor) || !take_char(text, '.') ||
      !take_number(text, version.patch)) {
    return fail("\"" + whole + "\" is not a version of the form MAJOR.MINOR.PATCH");
  }
  std::string_view pre;
  std::string_view build;
  if (take_char(text, '-')) {
    // The pre-release tags end at the first "+", if there is one. For "1.2.3-rc.1+b7", pre is
    // "rc.1" and "+b7" is left for the build step.
    pre = text.substr(0, text.find('+'));
    text.remove_prefix(pre.size());
    if (!valid_tags(pre)) return fail("\"" + whole + "\" has malformed pre-release tags");
  }
  if (take_char(text, '+')) {
    build = text;
    text = {};
    if (!valid_tags(build)) return fail("\"" + whole + "\" has malformed build tags");
  }
  if (!text.empty()) return fail("\"" + whole + "\" has text after its version");
  version.pre = pre;
  version.build = build;
  return version;
}

Result<Url> parse_url(std::string_view text) {
  const std::string whole(text);
  const std::size_t colon = text.find("://");
  // Zero means an empty scheme, as in "://host".
  if (colon == 0 || colon == std::string_view::npos) {
    return fail("\"" + whole + "\" is not an absolute address");
  }
  Url url;
  url.scheme = text.substr(0, colon);
  text.remove_prefix(colon + 3);
  const std::size_t slash = text.find('/');
  std::string_view authority = text.substr(0, slash);
  url.path = slash == std::string_view::npos ? "/" : std::string(text.substr(slash));
  // The port follows the last colon. For "localhost:5173", the host is "localhost" and the port is
  // 5173.
  const std::size_t port_at = authority.rfind(':');
  if (port_at != std::string_view::npos) {
    std::string_view digits = authority.substr(port_at + 1);
    std::uint16_t port = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // This rejects an empty port ("host:"), a port that does not start with a digit, trailing
    // non-digits ("80x") and values above 65535.
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) {
      return fail("\"" + whole + "\" has a malformed port");
    }
    url.port = port;
    authority = authority.substr(0, port_at);
  }
  if (authority.empty()) return fail("\"" + whole + "\" names no host");
  url.host = authority;
  return url;
}

}  // namespace ombrix::shell
