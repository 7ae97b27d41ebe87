/*
 * Picks the page file for a request path of the application's scheme, and supplies the origin test
 * and the content-security policy that pages are served under. find_page normalizes the path, asks
 * the assets for up to four keys in turn and takes the first that exists, with its type chosen by
 * suffix.
 */
#include "platform/shell/pages.hpp"

#include "platform/origin.hpp"
#include "platform/text.hpp"

namespace ombrix::shell {
namespace {

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

}  // namespace

std::string content_type(std::string_view key) {
  if (ends_with(key, ".html")) return "text/html";
  if (ends_with(key, ".js")) return "text/javascript";
  if (ends_with(key, ".css")) return "text/css";
  if (ends_with(key, ".png")) return "image/png";
  if (ends_with(key, ".svg")) return "image/svg+xml";
  if (ends_with(key, ".json")) return "application/json";
  return "application/octet-stream";
}

std::optional<PageFile> find_page(const Assets& assets, std::string_view path) {
  if (ends_with(path, "/")) path.remove_suffix(1);
  if (path.starts_with("/")) path.remove_prefix(1);
  std::string name = text::percent_decode(path);
  if (name.empty()) name = "index.html";
  // For "/docs/" the slashes go, leaving "docs", and the keys "/docs", "/docs.html",
  // "/docs/index.html" and "/index.html" are tried in that order, so a path with no file of its
  // own still gets the index page; nullopt comes only when even "/index.html" is missing.
  for (const std::string& candidate :
       {name, name + ".html", name + "/index.html", std::string("index.html")}) {
    const std::string key = "/" + candidate;
    if (auto bytes = assets.get(key)) return PageFile{key, std::move(*bytes), content_type(key)};
  }
  return std::nullopt;
}

}  // namespace ombrix::shell

namespace ombrix::shell {

bool is_own_page(std::string_view uri) {
  const std::string origin(ORIGIN);
  // Requiring the exact origin or the origin followed by "/" keeps out an address whose host
  // merely begins with the same text.
  return uri == origin || uri.starts_with(origin + "/");
}

std::string content_policy(const std::vector<std::string>& script_hashes) {
  // What a script of those hashes loads (the page script's import of the
  // bridge module) may run too.
  std::string scripts;
  for (const std::string& hash : script_hashes) scripts += " " + hash;
  scripts = scripts.empty() ? " 'none'" : scripts + " 'strict-dynamic'";
  return "default-src 'none'; script-src" + scripts +
         "; style-src 'self'; img-src 'self' http://127.0.0.1:*; connect-src http://127.0.0.1:*; "
         "base-uri 'none'; form-action 'none'; frame-src 'none'; frame-ancestors 'none'; "
         "object-src 'none'";
}

}  // namespace ombrix::shell
