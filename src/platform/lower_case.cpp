// Full Unicode lower-casing. GLib's tables give the simple mappings; the two
// rules that apply in every locale beyond them (the dotted capital I and the
// final sigma) are written here, so that they follow Unicode's definitions
// whatever GLib's own lower-casing does with them.

#include <glib.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/text.hpp"

namespace ombrix::text {
namespace {

constexpr char32_t CAPITAL_SIGMA = 0x03A3;
constexpr char32_t SMALL_SIGMA = 0x03C3;
constexpr char32_t FINAL_SIGMA = 0x03C2;
constexpr char32_t DOTTED_CAPITAL_I = 0x0130;
constexpr char32_t COMBINING_DOT_ABOVE = 0x0307;

// A character of the text, or a byte outside well-formed UTF-8 (none).
using Unit = std::optional<char32_t>;

bool cased(Unit c) {
  return c && (g_unichar_isupper(*c) || g_unichar_islower(*c) || g_unichar_istitle(*c));
}

bool case_ignorable(Unit c) {
  if (!c) return false;
  switch (g_unichar_type(*c)) {
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
    case G_UNICODE_FORMAT:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_MODIFIER_SYMBOL:
      return true;
    default:
      break;
  }
  constexpr char32_t inside_words[] = {'\'',   '.',    ':',    0x00B7, 0x0387, 0x055F,
                                       0x05F4, 0x2018, 0x2019, 0x2024, 0x2027, 0xFE13,
                                       0xFE52, 0xFE55, 0xFF07, 0xFF0E, 0xFF1A};
  return std::find(std::begin(inside_words), std::end(inside_words), *c) != std::end(inside_words);
}

// A capital sigma that ends a word becomes the final form.
bool final_sigma(const std::vector<Unit>& text, std::size_t at) {
  std::size_t before = at;
  while (before > 0 && case_ignorable(text[before - 1])) --before;
  if (before == 0 || !cased(text[before - 1])) return false;
  std::size_t after = at + 1;
  while (after < text.size() && case_ignorable(text[after])) ++after;
  return after == text.size() || !cased(text[after]);
}

}  // namespace

std::string lower_case(std::string_view utf8) {
  std::vector<Unit> units;
  std::vector<char> bytes;  // the byte of each unit that is not a character
  for (std::size_t at = 0; at < utf8.size();) {
    units.push_back(next_code_point(utf8, at));
    bytes.push_back(units.back() ? '\0' : utf8[at++]);
  }
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t at = 0; at < units.size(); ++at) {
    const Unit c = units[at];
    if (!c) {
      out += bytes[at];
    } else if (*c == DOTTED_CAPITAL_I) {
      out += 'i';
      append_utf8(out, COMBINING_DOT_ABOVE);
    } else if (*c == CAPITAL_SIGMA) {
      append_utf8(out, final_sigma(units, at) ? FINAL_SIGMA : SMALL_SIGMA);
    } else {
      append_utf8(out, g_unichar_tolower(*c));
    }
  }
  return out;
}

}  // namespace ombrix::text
