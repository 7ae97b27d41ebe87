#pragma once
// The registered network cameras: validation, registration and look-up.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "api/app.hpp"
#include "api/reply.hpp"

namespace ombrix::api {

// Who registers a source: this computer (the control API, the command line)
// or a phone on the local network, whose camera may not be this computer.
enum class Registrar { local, network };

// What a registered source may hold, so that state.json stays far inside
// what the program reads back: a camera URL is never longer than 2 KiB (far
// more than any camera's address needs).
inline constexpr std::size_t MAX_URL_BYTES = 2048;
inline constexpr std::size_t MAX_SOURCE_NAME_BYTES = 64;
inline constexpr std::size_t MAX_SOURCES = 64;

// Trims name and URL (Unicode white space at both ends), checks them, and
// registers the source at the end of the list, replacing one of the same name
// (a new name past MAX_SOURCES is refused). The URL must be at most
// MAX_URL_BYTES with no space or control character; from the network it may
// not name a loopback, link-local or unspecified address. Gives the list right
// after the change, or why nothing was registered or saved.
Result<std::vector<Source>> add_source(App& app, std::string_view name, std::string_view url,
                                       Registrar from = Registrar::local);

// The URL of the source of exactly that name.
ApiResult<std::string> find_source(App& app, const std::string& name);

}  // namespace ombrix::api
