/*
 * Tests the connection pages: html_escape on its edge cases, result_page against its complete
 * expected text, and LIVE_PAGE and MANUAL_PAGE by fragments each must contain. The first two are
 * exact comparisons, so any change to that markup or style must be mirrored here.
 */
#include <gtest/gtest.h>

#include <string>

#include "connect/pages.hpp"

namespace ombrix::connect {
namespace {

// Escaping '&' before the other characters is what turns "&lt;" into "&amp;lt;" instead of leaving
// it as an entity; quotes of both kinds pass through unchanged.
TEST(HtmlEscape, ReplacesAmpersandFirstAndLeavesQuotes) {
  struct Case {
    const char* text;
    const char* escaped;
  };
  for (const Case& c : {
           Case{"", ""},
           Case{"plain", "plain"},
           Case{"a<b>&c", "a&lt;b&gt;&amp;c"},
           Case{"&lt;", "&amp;lt;"},
           Case{R"("quoted" 'too')", R"("quoted" 'too')"},
       }) {
    EXPECT_EQ(html_escape(c.text), c.escaped) << c.text;
  }
}

TEST(ResultPage, IsTheFixedHeadHeadingAndParagraph) {
  // The head and style are fixed text; the message is escaped the way html_escape does it, so its
  // double quotes stay raw while <, > and & become entities.
  EXPECT_EQ(result_page("Could not connect", "name <x> & \"y\""),
            "<!doctype html><meta charset=utf-8><meta name=viewport "
            "content='width=device-width,initial-scale=1'><style>body{font:16px/1.5 "
            "system-ui,sans-serif;margin:0;padding:2rem;background:#0f1115;color:#e7e9ee}"
            "h1{font-size:1.3rem}</style><h1>Could not connect</h1><p>name &lt;x&gt; &amp; "
            "\"y\"</p>");
}

TEST(Pages, CarryTheirTitlesAndElements) {
  for (const char* part :
       {"<html lang=\"en\">", "<title>Ombrix — this phone as a camera</title>", "id=\"wrap\"",
        "id=\"v\" autoplay playsinline muted", "id=\"dot\"", "Starting camera…", ">Flip</button>",
        "id=\"err\" hidden", "viewport-fit=cover", "'&name=phone'", "0.55", "800000", "1500"}) {
    // Each fragment is searched for separately and named in the failure message, so a missing
    // piece is reported without diffing whole pages.
    EXPECT_NE(LIVE_PAGE.find(part), std::string_view::npos) << part;
  }
  for (const char* part :
       {"<title>Connect a phone to Ombrix</title>", "<h1>Connect a phone to Ombrix</h1>",
        "Android: IP Webcam", "iPhone: IP Camera Lite", "<code>http://192.168.1.50:8080</code>.",
        "Enter it below and tap Connect.", "id=\"f\"", "id=\"msg\"",
        "placeholder=\"a name (e.g. phone)\" value=\"phone\"", "inputmode=\"url\""}) {
    EXPECT_NE(MANUAL_PAGE.find(part), std::string_view::npos) << part;
  }
}

}  // namespace
}  // namespace ombrix::connect
