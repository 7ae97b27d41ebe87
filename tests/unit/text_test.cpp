/*
 * Tests for the text helpers: reading decimals under a bound and a plus-sign rule, hex digit
 * values, percent decoding, UTF-8 checks, code-point decoding and encoding, and lower-casing. The
 * decimal test runs every input through four reader settings. It compares each result with the
 * expected one as printed text, so a number and a fault land on one scale and a mismatch prints
 * readably. The other tests are tables looped over, or cases parameterized through gtest with
 * ByName as the name generator. No test keeps state that another one reads.
 */
#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "support/case_name.hpp"

namespace ombrix::text {
namespace {

using ombrix::testing::ByName;

// The largest 32-bit unsigned value, held as 64 bits so it can serve both as a reader's bound and
// as an expected result beside 65535.
constexpr std::uint64_t U32 = 0xffffffffu;

// Each way the program reads a decimal number, named by what reads it.
struct Variant {
  // Printed with any failed expectation, so the message names the reader whose rule broke.
  const char* readers;
  // The table shows what refusing a plus means: "+0" and "+8080" give invalid_digit where the
  // allowing readers give 0 and 8080.
  Plus plus;
  // The bound is inclusive: under 65535, "65535" reads as 65535 and "65536" gives too_large.
  std::uint64_t max;
};
// The four settings cross both plus rules with both bounds, and each table column differs from its
// neighbour in exactly one of them.
constexpr Variant OMBRIX_PORT{"OMBRIX_PORT", Plus::allowed, 65535};
constexpr Variant INDEX{"width, height and camera index", Plus::allowed, U32};
constexpr Variant DIGITS{"library index and /dev digits", Plus::refused, U32};
constexpr Variant URL_PORT{"camera URL port", Plus::refused, 65535};

using Outcome = std::variant<std::uint64_t, DecimalFault>;
// Short aliases that keep each row of the case table on one line.
constexpr auto EMPTY = DecimalFault::empty;
constexpr auto DIGIT = DecimalFault::invalid_digit;
constexpr auto LARGE = DecimalFault::too_large;

// Gives the number's decimal text, or else the fault's text from fault_text, so both alternatives
// compare and print the same way.
std::string shown(const Outcome& outcome) {
  if (auto* value = std::get_if<std::uint64_t>(&outcome)) return std::to_string(*value);
  return std::string(fault_text(std::get<DecimalFault>(outcome)));
}

// Rows worth tracing: "+" alone is empty to readers that allow the sign but an invalid digit to
// the others. A run of leading zeros never counts toward the bound, so 28 characters still read as
// 7. Signs, spaces, hex and exponent forms, an embedded NUL, and non-ASCII digits are all invalid
// digits.
TEST(Decimal, EveryReaderKeepsItsOwnRules) {
  struct Case {
    std::string text;
    Outcome port, index, digits, url_port;  // by OMBRIX_PORT, INDEX, DIGITS, URL_PORT
  } cases[] = {
      {"", EMPTY, EMPTY, EMPTY, EMPTY},
      {"+", EMPTY, EMPTY, DIGIT, DIGIT},
      {"++1", DIGIT, DIGIT, DIGIT, DIGIT},
      {"+0", 0u, 0u, DIGIT, DIGIT},
      {"+8080", 8080u, 8080u, DIGIT, DIGIT},
      {"0", 0u, 0u, 0u, 0u},
      {"000080", 80u, 80u, 80u, 80u},
      {"0000000000000000000000000007", 7u, 7u, 7u, 7u},
      {"65535", 65535u, 65535u, 65535u, 65535u},
      {"65536", LARGE, 65536u, 65536u, LARGE},
      {"4294967295", LARGE, U32, U32, LARGE},
      {"4294967296", LARGE, LARGE, LARGE, LARGE},
      {"18446744073709551616", LARGE, LARGE, LARGE, LARGE},
      // Read from the left: the value outgrows the bound before the letter.
      {"9999999999x", LARGE, LARGE, LARGE, LARGE},
      {"12x", DIGIT, DIGIT, DIGIT, DIGIT},
      {"-1", DIGIT, DIGIT, DIGIT, DIGIT},
      {"-0", DIGIT, DIGIT, DIGIT, DIGIT},
      {" 1", DIGIT, DIGIT, DIGIT, DIGIT},
      {"1 ", DIGIT, DIGIT, DIGIT, DIGIT},
      {"0x10", DIGIT, DIGIT, DIGIT, DIGIT},
      {"1e3", DIGIT, DIGIT, DIGIT, DIGIT},
      {std::string("1\0", 2), DIGIT, DIGIT, DIGIT, DIGIT},
      {"\xd9\xa1", DIGIT, DIGIT, DIGIT, DIGIT},      // ARABIC-INDIC DIGIT ONE
      {"\xef\xbc\x91", DIGIT, DIGIT, DIGIT, DIGIT},  // FULLWIDTH DIGIT ONE
  };
  // Pairs each reader with its column, so one loop checks all four for every row.
  for (const auto& c : cases) {
    const std::pair<Variant, Outcome> expected[] = {
        {OMBRIX_PORT, c.port}, {INDEX, c.index}, {DIGITS, c.digits}, {URL_PORT, c.url_port}};
    for (const auto& [variant, outcome] : expected) {
      auto read = parse_decimal(c.text, variant.max, variant.plus);
      // parse_decimal yields either a value or an error(); both are folded into Outcome to compare
      // with the table.
      const Outcome got = read ? Outcome(*read) : Outcome(read.error());
      EXPECT_EQ(shown(got), shown(outcome)) << variant.readers << " reading \"" << c.text << "\"";
    }
  }
}

// At the limits of the 64-bit type, UINT64_MAX as the bound reads its own text and refuses one
// more. A bound of zero still accepts "000", because leading zeros add nothing, but "1" is too
// large.
TEST(Decimal, BoundsAtTheEdgesOfTheType) {
  EXPECT_EQ(*parse_decimal("18446744073709551615", UINT64_MAX, Plus::refused), UINT64_MAX);
  EXPECT_FALSE(parse_decimal("18446744073709551616", UINT64_MAX, Plus::refused));
  EXPECT_EQ(*parse_decimal("000", 0, Plus::refused), 0u);
  EXPECT_EQ(parse_decimal("1", 0, Plus::refused).error(), LARGE);
}

// All 22 hex digit characters map to 0 through 15 regardless of case, and anything else maps to
// -1.
TEST(HexDigit, BothCasesAndNothingElse) {
  const std::string digits = "0123456789abcdefABCDEF";
  const int values[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                        11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
  for (std::size_t i = 0; i < digits.size(); ++i) EXPECT_EQ(hex_digit_value(digits[i]), values[i]);
  // The probes sit just outside the digit and letter ranges, plus x, space, NUL and a high byte.
  // The explicit length 11 keeps the embedded NUL, and int(c) prints the failing byte.
  for (char c : std::string("gG/:@`xX \0\xff", 11)) EXPECT_EQ(hex_digit_value(c), -1) << int(c);
}

// A URL's path keeps its "+"; a form's field reads it as a blank, while an
// escaped "+" is a "+" in both. A broken escape stays as it was sent.
TEST(PercentDecode, EscapesAsBytesAndBrokenOnesAsSent) {
  struct Case {
    std::string_view text;
    // Result with the default plus handling, where an unescaped '+' stays as sent.
    std::string kept;
    // Result with PlusSign::blank, where an unescaped '+' becomes a space: "a+b%2Bc%2b" gives "a
    // b+c+".
    std::string blank;
  };
  // "%zz%4g%%41" shows that a broken escape keeps its '%' and scanning resumes right after it, so
  // the third '%' is copied and the escape that follows still decodes. "%+1" shows that the '+'
  // after a broken '%' still follows the plus rule. "%2541" is decoded once only. Hex digits may
  // be in either case, and decoded bytes need not be text.
  const Case cases[] = {
      {"", "", ""},
      {"plain", "plain", "plain"},
      {"a+b%2Bc%2b", "a+b+c+", "a b+c+"},
      {"net%3Aphone%201", "net:phone 1", "net:phone 1"},
      {"%e2%80%94%E2%80%94", "\xe2\x80\x94\xe2\x80\x94", "\xe2\x80\x94\xe2\x80\x94"},
      {"%ff%00", std::string("\xff\0", 2), std::string("\xff\0", 2)},
      {"100%", "100%", "100%"},
      {"%4", "%4", "%4"},
      {"%zz%4g%%41", "%zz%4g%A", "%zz%4g%A"},
      {"%+1", "%+1", "% 1"},
      {"%2541", "%41", "%41"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percent_decode(c.text), c.kept) << c.text;
    EXPECT_EQ(percent_decode(c.text, PlusSign::blank), c.blank) << c.text;
  }
}

// Each row pairs a byte string with the verdict expected from valid_utf8. The rows cover both
// sides of every change in sequence length, the surrogate range, the top code point, and
// truncation at the end or in the middle.
TEST(Utf8, WellFormedOnlyAsUnicodeDefinesIt) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\x7f", true},
      {"\xc2\x80", true},           // U+0080, the first two-byte form
      {"\xdf\xbf", true},           // U+07FF
      {"\xe0\xa0\x80", true},       // U+0800
      {"\xed\x9f\xbf", true},       // U+D7FF, just below the surrogates
      {"\xee\x80\x80", true},       // U+E000, just above them
      {"\xef\xbf\xbf", true},       // U+FFFF
      {"\xf0\x90\x80\x80", true},   // U+10000
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\x80", false},              // a continuation alone
      {"\xc0\x80", false},          // overlong NUL
      {"\xc1\xbf", false},          // overlong
      {"\xe0\x9f\xbf", false},      // overlong three-byte form
      {"\xf0\x8f\xbf\xbf", false},  // overlong four-byte form
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xed\xbf\xbf", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xff", false},
      {"\xc3", false},  // cut short at the end
      {"\xe2\x82", false},
      {"\xf0\x9f\x98", false},
      {"\xc3(", false},  // a continuation missing in the middle
      {"a\xe2\x82\xac"
       "b",
       true},
  };
  // PrintToString shows the bytes escaped, so invalid bytes don't garble the failure output.
  for (const auto& c : cases)
    EXPECT_EQ(valid_utf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
}

// Encoding each code point and decoding it back must give the same value and consume exactly the
// bytes written. The list covers 0 and both sides of each boundary in encoded length.
TEST(Utf8, CodePointsDecodeAndEncodeBackToTheSameBytes) {
  for (char32_t code : {0x0u, 0x41u, 0x7fu, 0x80u, 0x7ffu, 0x800u, 0xd7ffu, 0xe000u, 0xfffdu,
                        0xffffu, 0x10000u, 0x1f600u, 0x10ffffu}) {
    std::string bytes;
    append_utf8(bytes, code);
    std::size_t at = 0;
    // next_code_point advances at past the sequence it reads; the next check relies on that.
    EXPECT_EQ(next_code_point(bytes, at), code);
    EXPECT_EQ(at, bytes.size());
  }
  // Offset 1 points at a two-byte lead byte whose follower '(' is no continuation, so decoding
  // must fail and leave the position unmoved.
  std::size_t at = 1;
  EXPECT_EQ(next_code_point("a\xc3(", at), std::nullopt);
  EXPECT_EQ(at, 1u) << "an ill-formed sequence leaves the position where it was";
}

// One lower-casing case: name feeds the generated test name, text is the input and lower the
// expected output.
struct LowerCase {
  const char* name;
  std::string text;
  std::string lower;
};

class LowerCaseText : public ::testing::TestWithParam<LowerCase> {};

// The cases show that bytes which are no character, including an overlong sequence, pass through
// unchanged while letters beside them are still mapped. They also show that the output may be
// longer or shorter than the input.
TEST_P(LowerCaseText, MapsCapitalsAndKeepsTheRest) {
  EXPECT_EQ(lower_case(GetParam().text), GetParam().lower);
}

// ByName{} is the name generator passed to gtest for these instances.
INSTANTIATE_TEST_SUITE_P(
    Texts, LowerCaseText,
    ::testing::Values(
        LowerCase{"ascii", "WhiteBalance 42_-", "whitebalance 42_-"},
        LowerCase{"latin1", "\xc3\x80\xc3\x96\xc3\x97\xc3\x9e", "\xc3\xa0\xc3\xb6\xc3\x97\xc3\xbe"},
        LowerCase{"latin_extended", "\xc5\xb8\xc4\x80\xc5\x81\xc5\xbd",
                  "\xc3\xbf\xc4\x81\xc5\x82\xc5\xbe"},
        LowerCase{"dotted_capital_i", "\xc4\xb0", "i\xcc\x87"},
        LowerCase{"greek", "\xce\xa3\xce\x86\xce\xa9", "\xcf\x83\xce\xac\xcf\x89"},
        LowerCase{"cyrillic", "\xd0\x96\xd0\x81\xd1\xa0", "\xd0\xb6\xd1\x91\xd1\xa1"},
        LowerCase{"kelvin_sign", "\xe2\x84\xaa", "k"},
        LowerCase{"angstrom_sign", "\xe2\x84\xab", "\xc3\xa5"},
        LowerCase{"bytes_that_are_no_character", "A\xff\xc3Z", "a\xff\xc3z"},
        LowerCase{"overlong_sequence", "\xc0\x81", "\xc0\x81"},
        LowerCase{"outside_the_first_plane", "\xf0\x9f\x98\x80X", "\xf0\x9f\x98\x80x"},
        // Beyond Europe's scripts: Armenian, Georgian capitals, a title-case
        // digraph, fullwidth Latin, Deseret outside the first plane.
        LowerCase{"armenian", "\xd4\xb1", "\xd5\xa1"},
        LowerCase{"georgian", "\xe1\xb2\x90", "\xe1\x83\x90"},
        LowerCase{"title_case_digraph", "\xc7\x85", "\xc7\x86"},
        LowerCase{"fullwidth_latin", "\xef\xbc\xa1", "\xef\xbd\x81"},
        LowerCase{"deseret", "\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},
        // The final sigma: at a word's end, not at its start or alone, and
        // seen through characters that case ignores but not through a byte
        // that is no character.
        LowerCase{"final_sigma_at_a_word_end", "\xce\x9f\xce\x94\xce\x9f\xce\xa3 \xce\xa3\xce\x91",
                  "\xce\xbf\xce\xb4\xce\xbf\xcf\x82 \xcf\x83\xce\xb1"},
        LowerCase{"sigma_alone", "\xce\xa3", "\xcf\x83"},
        LowerCase{"final_sigma_before_punctuation", "\xce\x91\xce\xa3.", "\xce\xb1\xcf\x82."},
        LowerCase{"sigma_through_a_case_ignorable", "\xce\x91\xce\xa3'\xce\x91",
                  "\xce\xb1\xcf\x83'\xce\xb1"},
        LowerCase{"final_sigma_after_a_case_ignorable", "\xce\x91'\xce\xa3", "\xce\xb1'\xcf\x82"},
        LowerCase{"sigma_after_a_byte_that_is_no_character", "\xce\x91\xff\xce\xa3",
                  "\xce\xb1\xff\xcf\x83"},
        LowerCase{"final_sigma_before_a_byte_that_is_no_character", "\xce\x91\xce\xa3\xff",
                  "\xce\xb1\xcf\x82\xff"}),
    ByName{});

}  // namespace
}  // namespace ombrix::text
