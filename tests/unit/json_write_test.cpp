// The two writers: exact bytes of replies and of the files' pretty form.

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/records_json.hpp"
#include "platform/json/read.hpp"
#include "platform/json/write.hpp"

namespace {

using ombrix::api::Settings;
using ombrix::api::Source;
using ombrix::api::Store;
using ombrix::json::to_ordered;
using ombrix::json::write_compact;
using ombrix::json::write_pretty;

// How one control character must be written: the five short escapes, else
// \u00 with lowercase hexadecimal digits.
std::string escaped_control(unsigned char c) {
  switch (c) {
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    default: {
      char text[8];
      std::snprintf(text, sizeof text, "\\u%04x", c);
      return text;
    }
  }
}

// Covers every byte from 0x00 to 0x1F with both writers, compact on a plain json and pretty on an
// ordered_json; a lone string has no layout, so both forms must give the same bytes.
TEST(JsonWrite, EveryControlCharacterIsEscaped) {
  for (unsigned c = 0; c < 0x20; ++c) {
    // The string holds exactly one byte, so at c == 0 it is a one-byte string containing NUL, not
    // an empty string.
    const std::string raw(1, static_cast<char>(c));
    // Streaming c into the failure message names the byte that went wrong.
    EXPECT_EQ(write_compact(nlohmann::json(raw)), "\"" + escaped_control(c) + "\"") << c;
    EXPECT_EQ(write_pretty(nlohmann::ordered_json(raw)), "\"" + escaped_control(c) + "\"") << c;
  }
}

// Only the quote and the backslash are escaped above the control range; the slash and 0x7F stay
// raw, and valid UTF-8 sequences of two, three and four bytes pass through unchanged.
TEST(JsonWrite, StringsOutsideTheControlRange) {
  struct Case {
    std::string raw;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"/", R"("/")"},
      {"\x7F", "\"\x7F\""},
      {"\xC3\xA9", "\"\xC3\xA9\""},
      {"\xE2\x80\x94 any UVC camera", "\"\xE2\x80\x94 any UVC camera\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      // Bytes from outside that are not UTF-8 come out replaced, never thrown.
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},
  };
  // Each case must come out identical through compact on both json kinds and through pretty, so
  // neither the object type nor the writer changes how strings are written.
  for (const auto& c : cases) {
    EXPECT_EQ(write_compact(nlohmann::json(c.raw)), c.written) << c.raw;
    EXPECT_EQ(write_compact(nlohmann::ordered_json(c.raw)), c.written) << c.raw;
    EXPECT_EQ(write_pretty(nlohmann::ordered_json(c.raw)), c.written) << c.raw;
  }
}

// A plain nlohmann::json keeps object keys in a std::map compared bytewise as unsigned char, so
// "B" (0x42) sorts before "b" (0x62), and the key whose first byte is 0xC3 sorts after every ASCII
// key, "sources" included.
TEST(JsonWrite, FreeObjectsSortKeysByByteAtEveryLevel) {
  nlohmann::json reply;
  // The ordered record becomes part of a plain json here, so its keys are sorted too; "name"
  // before "url" happens to match its field order either way.
  reply["sources"] = nlohmann::json::array({to_ordered(Source{"cam", "http://x"})});
  // The nested object under "a" is sorted as well, which puts "B" ahead of "y" two levels down.
  reply["b"] = {{"z", 1}, {"a", {{"y", true}, {"B", nullptr}}}};
  reply["\xC3\xA9"] = 1;
  reply["B"] = "x";
  EXPECT_EQ(write_compact(reply),
            "{\"B\":\"x\",\"b\":{\"a\":{\"B\":null,\"y\":true},\"z\":1},"
            "\"sources\":[{\"name\":\"cam\",\"url\":\"http://x\"}],\"\xC3\xA9\":1}");
  EXPECT_EQ(write_compact(nlohmann::json{{"error", "x"}}), R"({"error":"x"})");
  // In an error reply the newline and the quotes are escaped, while the multibyte UTF-8 at the end
  // is copied as is.
  EXPECT_EQ(write_compact(nlohmann::json{{"error", "a\n\"b\" \xE2\x80\x94"}}),
            "{\"error\":\"a\\n\\\"b\\\" \xE2\x80\x94\"}");
}

// to_ordered writes the record's fields in their declared order, not sorted; the defaults are an
// empty device, 1920 by 1080, and both flags false.
TEST(JsonWrite, RecordsKeepFieldOrder) {
  EXPECT_EQ(
      write_compact(to_ordered(Settings{})),
      R"({"device":"","width":1920,"height":1080,"focusOnStart":false,"startMinimised":false})");
  // 4294967295 is the largest 32-bit unsigned value and must come out as plain digits, with no
  // sign and no exponent.
  EXPECT_EQ(
      write_compact(to_ordered(Settings{"net:cam", 4294967295u, 0, true, false})),
      R"({"device":"net:cam","width":4294967295,"height":0,"focusOnStart":true,"startMinimised":false})");
  // A default Store writes its token as null, while an empty token on the next case writes "", so
  // the two stay distinguishable; sources keep their insertion order, b before a.
  EXPECT_EQ(write_compact(to_ordered(Store{})), R"({"screenRestoreToken":null,"sources":[]})");
  EXPECT_EQ(
      write_compact(to_ordered(Store{"", {{"b", "2"}, {"a", "1"}}})),
      R"({"screenRestoreToken":"","sources":[{"name":"b","url":"2"},{"name":"a","url":"1"}]})");
}

// Pretty form: a two-space indent per level, ": " after each key, an empty array kept as "[]" on
// one line, and no newline after the closing brace.
TEST(JsonWrite, PrettyFormOfTheFiles) {
  struct Case {
    nlohmann::ordered_json value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {to_ordered(Settings{}),
       "{\n"
       "  \"device\": \"\",\n"
       "  \"width\": 1920,\n"
       "  \"height\": 1080,\n"
       "  \"focusOnStart\": false,\n"
       "  \"startMinimised\": false\n"
       "}"},
      {to_ordered(Store{}),
       "{\n"
       "  \"screenRestoreToken\": null,\n"
       "  \"sources\": []\n"
       "}"},
      {to_ordered(Store{"tok", {{"cam", "rtsp://h/s"}}}),
       "{\n"
       "  \"screenRestoreToken\": \"tok\",\n"
       "  \"sources\": [\n"
       "    {\n"
       "      \"name\": \"cam\",\n"
       "      \"url\": \"rtsp://h/s\"\n"
       "    }\n"
       "  ]\n"
       "}"},
      {to_ordered(Store{"", {{"a", "http://a"}, {"b\"\t\x01", "\xC3\xA9/\\"}}}),
       "{\n"
       "  \"screenRestoreToken\": \"\",\n"
       "  \"sources\": [\n"
       "    {\n"
       "      \"name\": \"a\",\n"
       "      \"url\": \"http://a\"\n"
       "    },\n"
       "    {\n"
       "      \"name\": \"b\\\"\\t\\u0001\",\n"
       "      \"url\": \"\xC3\xA9/\\\\\"\n"
       "    }\n"
       "  ]\n"
       "}"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_pretty(c.value), c.text);
}

// Round trip: a string with every byte from 1 to 0x7F, then NUL and two UTF-8 sequences, must read
// back into records equal to the originals, through pretty for Store and compact for Settings.
TEST(JsonWrite, WrittenRecordsReadBackEqual) {
  std::string every_byte;
  for (int c = 1; c < 0x80; ++c) every_byte += static_cast<char>(c);
  // The explicit length 7 is needed because the literal begins with \0; without it the constructor
  // would stop at that byte and append nothing.
  every_byte += std::string("\0\xC3\xA9\xF0\x9F\x98\x80", 7);
  const Store store{every_byte, {{every_byte, ""}, {"", every_byte}}};
  // Width 0 and height 4294967295 test both ends of the unsigned range on the way back.
  const Settings settings{every_byte, 0, 4294967295u, true, true};

  const auto store_back = ombrix::json::read_document<Store>(write_pretty(to_ordered(store)));
  // ASSERT rather than EXPECT, because dereferencing a failed result on the next line would not be
  // valid.
  ASSERT_TRUE(store_back.ok()) << store_back.error().description;
  EXPECT_EQ(*store_back, store);
  const auto settings_back =
      ombrix::json::read_document<Settings>(write_compact(to_ordered(settings)));
  ASSERT_TRUE(settings_back.ok()) << settings_back.error().description;
  EXPECT_EQ(*settings_back, settings);
}

}  // namespace
