/*
 * Decides whether the control API answers a request, from its Host, Origin and Sec-Fetch-Site
 * headers. guard walks the headers once, in order, and refuses at the first Host that is non-empty
 * and not loopback, or at the first Origin that trusted_origin rejects. An accepted Origin is
 * remembered, so Sec-Fetch-Site is weighed only for requests that sent none. Each refusal is a 403
 * JSON body whose message goes through append_json_string, so text echoed from a header still
 * makes valid JSON.
 */
#include "api/guard.hpp"

#include "platform/http/cors.hpp"

namespace ombrix::api {

using http::iequals;
namespace {

// Empty text counts as all digits, so a bare trailing colon such as "localhost:" passes
// loopback_authority; trusted_origin rejects an empty port itself.
bool all_digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

// Header bytes above ASCII are not known to be UTF-8; as \u00XX they keep the
// body valid JSON whatever a client sent.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    // Read as unsigned so that bytes above 0x7f compare as 128–255 and index hex within its
    // sixteen entries.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c >= 0x80) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

http::Reply refusal(std::string_view message) {
  http::Reply reply;
  reply.status = 403;
  reply.add_header("content-type", "application/json");
  reply.add_header("vary", http::CORS_VARY);
  reply.body = "{\"error\":";
  append_json_string(reply.body, message);
  reply.body += '}';
  return reply;
}

http::Reply refused_page(std::string_view origin) {
  std::string message = "Ombrix does not answer web pages from ";
  message.append(origin);
  message += '.';
  return refusal(message);
}

}  // namespace

bool loopback_authority(std::string_view authority) {
  std::string_view host;
  std::string_view rest;
  // A bracketed IPv6 host keeps its brackets, so "[::1]:8080" splits into "[::1]" and ":8080";
  // otherwise the first colon splits it, and with no colon the port part is empty.
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    rest = authority.substr(close + 1);
  } else {
    std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  // Only that the port is digits is checked, not its value.
  if (!rest.empty() && (rest.front() != ':' || !all_digits(rest.substr(1)))) return false;
  return iequals(host, "127.0.0.1") || iequals(host, "localhost") || iequals(host, "[::1]");
}

bool trusted_origin(std::string_view origin) {
  if (iequals(origin, APP_ORIGIN)) return true;
  constexpr std::string_view scheme = "http://";
  if (!starts_with_ci(origin, scheme)) return false;
  std::string_view rest = origin.substr(scheme.size());
  std::size_t colon = rest.find(':');
  std::string_view host = rest.substr(0, colon);
  if (colon != std::string_view::npos) {
    std::string_view port = rest.substr(colon + 1);
    if (port.empty() || !all_digits(port)) return false;
  }
  return iequals(host, "127.0.0.1") || iequals(host, "localhost");
}

std::optional<http::Reply> guard(const http::Request& request) {
  const http::Headers& headers = request.headers;
  std::optional<std::string_view> origin;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    auto [name, value] = headers[i];
    // An empty Host names no host at all, like a missing one.
    if (iequals(name, "host") && !value.empty() && !loopback_authority(value)) {
      return refusal("Ombrix only answers requests addressed to 127.0.0.1 or localhost.");
    }
    if (iequals(name, "origin")) {
      if (!trusted_origin(value)) return refused_page(value);
      origin = value;
    }
  }
  // A page elsewhere can make the browser send a GET without an Origin (an
  // image, a link); the browser still says where it comes from. Agents and
  // scripts send no such header.
  auto site = headers.get("sec-fetch-site");
  // same-origin, none or a missing header pass, and so does a cross-site request that carried an
  // accepted Origin.
  if (site && !origin && (iequals(*site, "cross-site") || iequals(*site, "same-site"))) {
    return refusal("Ombrix does not answer web pages from other sites.");
  }
  return std::nullopt;
}

}  // namespace ombrix::api
