#pragma once
// The page files and the window icon as the build embeds them (the
// definitions are generated from ui/ and icons/ by tools/embed_page.cpp).

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace ombrix::lib::embedded {

struct File {
  std::string_view key;                   // the path below the page directory, from "/"
  std::span<const unsigned char> brotli;  // the file compressed with Brotli
  std::size_t plain_size;
};

// The page, its script, its style sheet and the page-bridge module.
extern const std::array<File, 4> FILES;
// "'sha256-…'" of the page script, then of the page-bridge module.
extern const std::array<std::string_view, 2> SCRIPT_HASHES;
// The 32 x 32 default window icon, RGBA, rows top to bottom.
extern const std::span<const unsigned char, 4096> ICON_RGBA;

}  // namespace ombrix::lib::embedded
