#pragma once
// How the page server picks the file for a request path of the application's
// scheme. Kept apart from the web view so that its fallbacks can be tested.

#include <optional>
#include <string>
#include <string_view>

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
