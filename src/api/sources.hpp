#pragma once
// The registered network cameras: validation, registration and look-up.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "api/app.hpp"
#include "api/reply.hpp"

namespace ombrix::api {

// What a registered source may hold, so that state.json stays far inside
// what the program reads back: a camera URL is never longer than 2 KiB.
inline constexpr std::size_t MAX_URL_BYTES = 2048;
inline constexpr std::size_t MAX_SOURCE_NAME_BYTES = 64;
inline constexpr std::size_t MAX_SOURCES = 64;

// Trims name and URL (Unicode white space at both ends), checks them, and
// registers the source at the end of the list, replacing one of the same name
// (a new name past MAX_SOURCES is refused).
// Gives the list right after the change, or why nothing was registered or saved.
Result<std::vector<Source>> add_source(App& app, std::string_view name, std::string_view url);

// The URL of the source of exactly that name.
ApiResult<std::string> find_source(App& app, const std::string& name);

}  // namespace ombrix::api
