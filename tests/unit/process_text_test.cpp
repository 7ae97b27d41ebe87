// Texts made from child processes' output and for their arguments.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "platform/process/process.hpp"
#include "platform/text.hpp"

namespace ombrix::process {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(MessageText, DecodesLossilyOneReplacementPerMaximalSubpart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + R + "b"},
      {"\x80\x80", R + R},                  // stray continuation bytes
      {"\xC0\xAF", R + R},                  // overlong lead bytes never start a sequence
      {"\xE0\x80\xAF", R + R + R},          // overlong three-byte form
      {"\xED\xA0\x80", R + R + R},          // a surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // past U+10FFFF
      {"\xE2\x82"
       "x",
       R + "x"},            // cut short: one replacement
      {"\xF0\x9F\x98", R},  // cut short at the end
      {"\xF0\x9F\x98\xC3\xA9", R + "\xC3\xA9"},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
  };
  for (const auto& c : cases) EXPECT_EQ(message_text(c.in), c.out) << c.in;
}

TEST(MessageText, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {" \t\r\n\v\fERROR: x\n\n", "ERROR: x"},
      {"\xC2\xA0\xE3\x80\x80line one\nline two\xE2\x80\xA8\xC2\x85", "line one\nline two"},
      {"\xE2\x80\x8B"
       "x\xE2\x80\x8B",
       "\xE2\x80\x8B"
       "x\xE2\x80\x8B"},  // zero width space is not white space
      {"  inner  space  ", "inner  space"},
      {"\n\t \xE2\x80\x80", ""},
      {"", ""},
      {"\xFF \n", R},  // decoded first, then trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(message_text(c.in), c.out) << c.in;
}

TEST(GstProperty, WrapsTheValueTheWayGstreamerSerialisesItThenQuotesThat) {
  struct Case {
    std::string value, argument;
  } cases[] = {
      {"rtsp://127.0.0.1:8554/cam?a b\"c",
       R"(location="\"rtsp://127.0.0.1:8554/cam\\?a\\ b\\\"c\"")"},
      {"", R"(location="\"\"")"},
      {"NULL", R"(location="\"NULL\"")"},
      {"\\", R"(location="\"\\\\\"")"},
      {"a\tb\n\x7F\xC3\xA9", R"(location="\"a\\011b\\012\\177\\303\\251\"")"},
      {"/tmp/ombrix-rtsp-1-0/f%03d.jpg", R"(location="\"/tmp/ombrix-rtsp-1-0/f\\%03d.jpg\"")"},
  };
  for (const auto& c : cases) EXPECT_EQ(gst_property("location", c.value), c.argument) << c.value;
}

TEST(TempDir, IsTmpdirElseTmp) {
  const char* saved = std::getenv("TMPDIR");
  std::string keep = saved ? saved : "";
  ::setenv("TMPDIR", "/some/where", 1);
  EXPECT_EQ(temp_dir(), "/some/where");
  ::setenv("TMPDIR", "", 1);
  EXPECT_EQ(temp_dir(), "/tmp");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(temp_dir(), "/tmp");
  if (saved) ::setenv("TMPDIR", keep.c_str(), 1);
}

TEST(OsErrorText, IsTheDescriptionAndTheNumber) {
  EXPECT_EQ(text::os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(text::os_error_text(111), "Connection refused (os error 111)");
}

}  // namespace
}  // namespace ombrix::process
