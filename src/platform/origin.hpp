#pragma once
// The application's own scheme and the origin its pages therefore have. Kept
// free of GTK and WebKit, so that the control API's guard can admit exactly
// this origin without linking the shell.

#include <string_view>

namespace ombrix::shell {

inline constexpr std::string_view SCHEME = "ombrix";
inline constexpr std::string_view ORIGIN = "ombrix://localhost";

}  // namespace ombrix::shell
