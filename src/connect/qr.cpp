/*
 * Encodes text with libqrencode and draws the module matrix as SVG: one white square covering the
 * whole image, and one black path with a square subpath per dark module.
 */
#include "connect/qr.hpp"

#include <qrencode.h>

#include <cerrno>
#include <memory>

#include "platform/text.hpp"

namespace ombrix::connect {
namespace {

struct CodeDeleter {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

void append(std::string& out, unsigned value) {
  out += std::to_string(value);
}

}  // namespace

Result<std::string> qr_svg(std::string_view text) {
  std::string copy(text);  // the encoder wants a terminated string
  // Cleared first so that a value left over from an earlier call is not read as this encoder's
  // failure.
  errno = 0;
  // Version 0 lets the encoder pick the smallest that holds the text; it
  // splits the text into modes and scores all eight masks itself.
  std::unique_ptr<QRcode, CodeDeleter> code(
      QRcode_encodeString(copy.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!code) {
    if (errno == ERANGE) return fail(std::string("data too long"));
    return fail(errno != 0 ? text::os_error_text(errno) : std::string("encoding failed"));
  }
  const unsigned n = static_cast<unsigned>(code->width);
  const unsigned w = n + 8;
  // n is the modules per side, and w adds four quiet modules on each side. u is the pixels per
  // module, rounded up so the image reaches 240, and s is the image side. For n = 21: w = 29, u =
  // 9, s = 261.
  const unsigned u = std::max(1U, (240 + w - 1) / w);
  const unsigned s = w * u;

  std::string svg;
  svg.reserve(256 + n * n * 14);
  svg +=
      R"(<?xml version="1.0" standalone="yes"?><svg xmlns="http://www.w3.org/2000/svg" version="1.1" width=")";
  append(svg, s);
  svg += R"(" height=")";
  append(svg, s);
  svg += R"(" viewBox="0 0 )";
  append(svg, s);
  svg += ' ';
  append(svg, s);
  svg += R"(" shape-rendering="crispEdges"><rect x="0" y="0" width=")";
  append(svg, s);
  svg += R"(" height=")";
  append(svg, s);
  svg += R"(" fill="#ffffff"/><path fill="#000000" d=")";
  for (unsigned r = 0; r < n; ++r) {
    for (unsigned c = 0; c < n; ++c) {
      // Only the low bit of each byte marks a dark module.
      if ((code->data[r * n + c] & 1) == 0) continue;
      // Each square starts at its module's corner shifted by the quiet zone, steps by u with
      // relative h and v, and closes with absolute H and V.
      std::string x = std::to_string((c + 4) * u);
      std::string y = std::to_string((r + 4) * u);
      svg += 'M';
      svg += x;
      svg += ' ';
      svg += y;
      svg += 'h';
      append(svg, u);
      svg += 'v';
      append(svg, u);
      svg += 'H';
      svg += x;
      svg += 'V';
      svg += y;
    }
  }
  svg += R"("/></svg>)";
  return svg;
}

}  // namespace ombrix::connect
