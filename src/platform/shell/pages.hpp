#pragma once
// How the page server picks the file for a request path of the application's
// scheme. Kept apart from the web view so that its fallbacks can be tested.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/context.hpp"

namespace ombrix::shell {

struct PageFile {
  std::string key;
  std::string bytes;
  std::string content_type;
};

// One trailing "/" and the leading "/" go, percent-escapes are decoded, the
// empty path means "index.html"; then the path itself, the path with ".html",
// the path with "/index.html" and "index.html" are tried in turn.
std::optional<PageFile> find_page(const Assets& assets, std::string_view path);

// The content type for a key, by its extension.
std::string content_type(std::string_view key);

}  // namespace ombrix::shell

namespace ombrix::shell {

// True for an address of the application's own origin: the only pages that a
// window may show, in any of its frames.
bool is_own_page(std::string_view uri);

// The content-security policy that every page file is served with: scripts
// only by the given hashes, style sheets and pictures only from the own
// origin (pictures also from the control API on loopback), requests only to
// loopback, and no frames, plug-ins, forms or inline handlers.
std::string content_policy(const std::vector<std::string>& script_hashes);

}  // namespace ombrix::shell
