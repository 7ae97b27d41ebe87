#pragma once
// The pairing link drawn as a QR code, for the desktop page to show.

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace ombrix::connect {

// The text as a QR code at error correction level M (smallest version, mask
// by penalty), drawn as one-line SVG at least 240 pixels wide with a quiet
// zone of four modules. The failure text is the encoder's own.
Result<std::string> qr_svg(std::string_view text);

}  // namespace ombrix::connect
