// UTF-8 and white space by Unicode's definitions, and the system's
// descriptions of its error numbers.

#include "platform/text.hpp"

#include <cstring>
#include <string>

namespace ombrix::text {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

bool continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// Length of the well-formed sequence that starts at `at`, or of its longest
// well-formed prefix (at least 1) negated when the sequence breaks off: that
// prefix is one "maximal subpart" and becomes a single U+FFFD.
long sequence_at(std::string_view s, std::size_t at) {
  auto lead = static_cast<unsigned char>(s[at]);
  if (lead < 0x80) return 1;
  std::size_t need = 0;
  unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    // Continuation bytes, the overlong two-byte leads 0xC0 and 0xC1, and 0xF5 or above start no
    // sequence, so the single byte is one maximal subpart.
    return -1;
  }
  // got counts the bytes read so far, lead included, and only the second byte is held to the
  // narrowed range: for E0 80, 0x80 is below 0xA0, so -1 comes back and 80 is judged again on its
  // own.
  std::size_t got = 1;
  while (got <= need) {
    // Running out of input also ends the prefix: E2 82 at the very end yields -2, one replacement
    // for both bytes.
    if (at + got >= s.size()) return -static_cast<long>(got);
    auto c = static_cast<unsigned char>(s[at + got]);
    bool fits = got == 1 ? (c >= low && c <= high) : continuation(c);
    if (!fits) return -static_cast<long>(got);
    ++got;
  }
  return static_cast<long>(got);
}

// Unicode's White_Space property.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::optional<char32_t> next_code_point(std::string_view bytes, std::size_t& at) {
  const long length = sequence_at(bytes, at);
  if (length <= 0) return std::nullopt;
  auto byte = [&](long i) {
    return static_cast<char32_t>(
        static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]));
  };
  // The lead keeps 7 - length payload bits and each further byte adds six: C3 A9 gives (0xC3 &
  // 0x1F) << 6 | (0xA9 & 0x3F) = 0xC0 | 0x29 = 0xE9.
  char32_t code = length == 1 ? byte(0) : byte(0) & (0x7F >> length);
  for (long i = 1; i < length; ++i) code = (code << 6) | (byte(i) & 0x3F);
  at += static_cast<std::size_t>(length);
  return code;
}

bool valid_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();)
    if (!next_code_point(bytes, at)) return false;
  return true;
}

// Picks one to four bytes by the value's size; each trailing byte carries six bits behind 10, the
// lead the rest: U+20AC gives E2 82 AC.
void append_utf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    long length = sequence_at(bytes, at);
    if (length > 0) {
      out.append(bytes.substr(at, static_cast<std::size_t>(length)));
      at += static_cast<std::size_t>(length);
    } else {
      // -length is the broken prefix's size, at least 1, so the loop always advances.
      out.append(REPLACEMENT);
      at += static_cast<std::size_t>(-length);
    }
  }
  return out;
}

// A malformed byte ends either scan, so it stays inside the result.
std::string_view trim_white_space(std::string_view utf8) {
  std::size_t begin = 0;
  while (begin < utf8.size()) {
    std::size_t next = begin;
    auto code = next_code_point(utf8, next);
    if (!code || !white_space(*code)) break;
    begin = next;
  }
  std::size_t end = utf8.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && continuation(static_cast<unsigned char>(utf8[start]))) --start;
    std::size_t next = start;
    auto code = next_code_point(utf8, next);
    if (!code || next != end || !white_space(*code)) break;
    end = start;
  }
  return utf8.substr(begin, end - begin);
}

std::string os_error_text(int code) {
  // strerrordesc_np gives glibc's untranslated description, or null for a number it does not know.
  const char* description = ::strerrordesc_np(code);
  std::string text = description != nullptr ? description : "Unknown error " + std::to_string(code);
  return text + " (os error " + std::to_string(code) + ")";
}

bool has_space_or_control(std::string_view bytes) {
  for (unsigned char c : bytes) {
    // Works on bytes, so bytes of multi-byte UTF-8, all 0x80 or above, never match; the <=
    // includes the space 0x20 itself.
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace ombrix::text
