#pragma once
// The page files embedded in the program, Brotli-compressed, with the hashes
// of their scripts. Every get decompresses afresh; nothing is cached.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace ombrix::lib {

struct EmbeddedAssets {
  // Key (the file's path below the page directory, from "/") to its Brotli stream.
  std::map<std::string_view, std::span<const unsigned char>> files;
  // "'sha256-…'" of the page script, then of the page-bridge module.
  std::vector<std::string_view> script_hashes;
  // Inline-script hashes per page; the page has no inline script.
  std::map<std::string, std::vector<std::string>> page_hashes;

  // The file's plain bytes, or none for a key the table lacks.
  std::optional<std::string> get(std::string_view key) const;
  // The page's script hashes: the two scripts', then the page's own.
  std::vector<std::string> hashes_for(std::string_view page) const;
};

// The four files that the build embedded.
EmbeddedAssets embedded_assets();

// A whole Brotli stream.
Result<std::string> brotli_decompress(std::span<const unsigned char> stream);

}  // namespace ombrix::lib
