// Texts around child processes: what their standard error says, the system's
// error descriptions, and arguments gst-launch-1.0 cannot misread.

#include "platform/text.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/process/process.hpp"

namespace ombrix::process {
namespace {

bool plain_in_gst_string(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '+' || c == '-' || c == '/' || c == ':' || c == '.';
}

}  // namespace

std::string message_text(std::string_view captured) {
  return std::string(text::trim_white_space(text::utf8_lossy(captured)));
}

// gst-launch-1.0 escapes only plain spaces outside double quotes before it
// joins and re-parses its arguments, and its lexer splits on any white space.
// So the value is first written the way GStreamer serialises a string (which
// its deserialiser undoes exactly, "NULL" and inner quotes included), and that
// text is then quoted once more for the lexer. The result is printable ASCII
// with no raw white space, one token whatever the value holds.
std::string gst_property(std::string_view name, std::string_view value) {
  std::string wrapped = "\"";
  for (unsigned char c : value) {
    if (plain_in_gst_string(c)) {
      wrapped += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char octal[5];
      std::snprintf(octal, sizeof octal, "\\%03o", c);
      wrapped += octal;
    } else {
      wrapped += '\\';
      wrapped += static_cast<char>(c);
    }
  }
  wrapped += '"';

  std::string out(name);
  out += "=\"";
  for (char c : wrapped) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string temp_dir() {
  const char* named = std::getenv("TMPDIR");
  if (named != nullptr && *named != '\0') return named;
  return "/tmp";
}

}  // namespace ombrix::process
