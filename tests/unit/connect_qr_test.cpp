// The QR code's SVG: its sizes by version, its fixed parts, and a real decoder
// reading the link back from a rendering of it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "connect/qr.hpp"
#include "support/process.hpp"

namespace ombrix::connect {
namespace {

// Takes the width attribute from the first <svg ...> tag; with no match it returns an empty
// string, which then fails the size comparison.
std::string size_of(const std::string& svg) {
  std::smatch match;
  if (!std::regex_search(svg, match, std::regex(R"re(<svg [^>]*width="(\d+)")re"))) return "";
  return match[1];
}

// Each picture has a four-module margin and a module size that shrinks as versions grow: version 1
// is 21 modules, so (21+8)×9 = 261 and the first module starts at 4×9 = 36; 15 letters need
// version 2, (25+8)×8 = 264; 62 letters give version 4, (33+8)×6 = 246; 63 give version 5,
// (37+8)×6 = 270.
TEST(QrSvg, PictureSizeFollowsTheVersion) {
  // Lowercase letters need byte mode: 14 bytes fill version 1 at level M, 62 version 4.
  struct Case {
    std::size_t letters;
    const char* size;
    const char* first_square;
  };
  for (const Case& c : {
           Case{1, "261", "M36 36h9v9H36V36"},
           Case{14, "261", "M36 36h9v9H36V36"},
           Case{15, "264", "M32 32h8v8H32V32"},
           Case{62, "246", "M24 24h6v6H24V24"},
           Case{63, "270", "M24 24h6v6H24V24"},
       }) {
    auto svg = qr_svg(std::string(c.letters, 'a'));
    ASSERT_TRUE(svg) << svg.error();
    EXPECT_EQ(size_of(*svg), c.size) << c.letters;
    std::string s = c.size;
    std::string head =
        R"(<?xml version="1.0" standalone="yes"?><svg xmlns="http://www.w3.org/2000/svg" version="1.1" width=")" +
        s + R"(" height=")" + s + R"(" viewBox="0 0 )" + s + " " + s +
        R"(" shape-rendering="crispEdges"><rect x="0" y="0" width=")" + s + R"(" height=")" + s +
        R"(" fill="#ffffff"/><path fill="#000000" d=")" + c.first_square;
    // The whole prefix up to the first square of the path must match byte for byte, with the size
    // repeated in width, height, viewBox and the white background rectangle.
    EXPECT_EQ(svg->substr(0, head.size()), head) << c.letters;
    EXPECT_EQ(svg->substr(svg->size() - 9), R"("/></svg>)");
    EXPECT_EQ(svg->find('\n'), std::string::npos);
  }
}

TEST(QrSvg, TextTooLongForVersion40IsRefused) {
  // 3000 one-byte characters exceed what even the largest version holds, so an error text comes
  // back instead of a picture.
  auto svg = qr_svg(std::string(3000, 'a'));
  ASSERT_FALSE(svg);
  EXPECT_FALSE(svg.error().empty());
}

TEST(QrSvg, SameTextSameBytes) {
  const std::string link = "https://192.168.1.50:40123/?t=00112233445566778899aabbccddeeff";
  auto first = qr_svg(link);
  auto second = qr_svg(link);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
}

TEST(QrSvg, ARealDecoderReadsTheLinkBack) {
  const std::string link = "https://10.77.0.2:45678/?t=0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  auto svg = qr_svg(link);
  ASSERT_TRUE(svg);
  // Naming the directory after the process id keeps simultaneous runs of the suite from sharing
  // files.
  auto dir = std::filesystem::temp_directory_path() / ("ombrix-qr-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "code.svg") << *svg;
  auto rendered = ombrix::testing::run(
      {"rsvg-convert", "-o", (dir / "code.png").string(), (dir / "code.svg").string()});
  ASSERT_EQ(rendered.exit_code, 0) << rendered.err;
  auto decoded = ombrix::testing::run({"zbarimg", "--quiet", "--raw", (dir / "code.png").string()});
  // The directory is removed before the decode is asserted, so a failed decode still cleans up;
  // zbarimg with --raw prints the data followed by a newline.
  std::filesystem::remove_all(dir);
  ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
  EXPECT_EQ(decoded.out, link + "\n");
}

}  // namespace
}  // namespace ombrix::connect
