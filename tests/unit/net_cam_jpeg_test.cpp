// Cutting and measuring the JPEG in what a network camera sent.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "camera/jpeg.hpp"
#include "net_cam/net_cam.hpp"

namespace ombrix::net_cam {
namespace {

using namespace std::string_literals;

Bytes bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

TEST(FindBytes, FirstPositionOrNone) {
  struct Case {
    std::string run, pattern;
    std::optional<std::size_t> at;
  } cases[] = {
      {"abcabc", "bc", 1},
      {"abcabc", "abc", 0},
      {"aaab", "aab", 1},  // a partial match first, then the real one
      {"abc", "c", 2},
      {"abc", "abcd", std::nullopt},  // longer than the run
      {"", "a", std::nullopt},
      {"abc", "d", std::nullopt},
      {"ab\r\n\r", "\r\n\r\n", std::nullopt},
      {std::string("a\0b", 3), std::string("\0b", 2), 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(find_bytes(bytes(c.run), bytes(c.pattern)), c.at) << c.run << " / " << c.pattern;
}

// Two-byte patterns are searched many positions at a time: every length and
// every place of the first match, at and across the blocks' edges, in a run
// full of the pattern's first byte and of near misses, gives the answer of
// comparing at each position from the left.
TEST(FindBytes, TwoBytePatternsAgreeWithThePlainSearch) {
  const Bytes pattern{0xFF, 0xD9};
  auto plain = [&](const Bytes& run) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i + 1 < run.size(); ++i)
      if (run[i] == 0xFF && run[i + 1] == 0xD9) return i;
    return std::nullopt;
  };
  for (std::size_t length = 0; length <= 100; ++length) {
    // FF 00 and D9 D9 everywhere: neither byte alone is a match.
    Bytes run(length);
    for (std::size_t i = 0; i < length; ++i)
      run[i] = (i % 3 == 0) ? 0xFF : (i % 3 == 1 ? 0x00 : 0xD9);
    ASSERT_EQ(find_bytes(run, pattern), plain(run)) << length;
    for (std::size_t at = 0; at + 1 < length; ++at) {
      Bytes placed = run;
      placed[at] = 0xFF;
      placed[at + 1] = 0xD9;
      ASSERT_EQ(find_bytes(placed, pattern), plain(placed)) << length << " at " << at;
    }
  }
  // A match whose first byte ends one block and whose second begins the next.
  Bytes edge(64, 0x00);
  edge[31] = 0xFF;
  edge[32] = 0xD9;
  EXPECT_EQ(find_bytes(edge, pattern), 31u);
  // A first byte as the run's last byte is no match.
  Bytes tail(48, 0x00);
  tail.back() = 0xFF;
  EXPECT_EQ(find_bytes(tail, pattern), std::nullopt);
}

TEST(CutJpeg, FromTheFirstStartToTheFirstEndAfterIt) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"\xFF\xD8\xFF\xD9", "\xFF\xD8\xFF\xD9"},
      {"junk\xFF\xD8"
       "body\xFF\xD9tail\xFF\xD9",
       "\xFF\xD8"
       "body\xFF\xD9"},
      {"\xFF\xD9 before \xFF\xD8 x \xFF\xD9", "\xFF\xD8 x \xFF\xD9"},  // an end before any start
      {"\xFF\xD8 thumb \xFF\xD8 in \xFF\xD9 out \xFF\xD9", "\xFF\xD8 thumb \xFF\xD8 in \xFF\xD9"},
      {"\xFF\xFF\xD8\xFF\xD9", "\xFF\xD8\xFF\xD9"},
      {"\xFF\xD8\xD9", std::nullopt},  // D9 without its FF
      {"\xFF\xD8 no end", std::nullopt},
      {"no start \xFF\xD9", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto cut = cut_jpeg(bytes(c.in));
    if (c.out)
      EXPECT_EQ(cut, bytes(*c.out)) << c.in;
    else
      EXPECT_EQ(cut, std::nullopt) << c.in;
  }
}

// Whatever pieces a body arrives in, the scanner's answer is cut_jpeg's on
// the whole body, and it never looks back past what it already searched.
TEST(FirstJpeg, MatchesCutJpegForEveryWayOfSplittingTheBody) {
  std::mt19937 random(7);
  const std::string bodies[] = {
      "--b\r\n\r\n\xFF\xD8 one \xFF\xD9--b\r\n\xFF\xD8 two \xFF\xD9",
      "\xFF\xFF\xD8\xFF\xFF\xD9",
      "x\xFF\xD8\xD9\xFF\xD8\xFF\xD9",
      "\xFF\xD8\xFF\xD8\xFF\xFF\xD9",
      "no picture \xFF\xD9 at all \xFF",
  };
  for (const auto& text : bodies) {
    Bytes body = bytes(text);
    auto whole = cut_jpeg(body);
    for (int round = 0; round < 200; ++round) {
      FirstJpeg scanner;
      std::optional<FirstJpeg::Span> found;
      std::size_t have = 0;
      while (!found && have < body.size()) {
        have = std::min(body.size(), have + 1 + random() % 3);
        found = scanner.scan(ByteView(body).first(have));
      }
      if (!whole) {
        EXPECT_FALSE(found) << text;
        continue;
      }
      ASSERT_TRUE(found) << text;
      EXPECT_EQ(Bytes(body.begin() + static_cast<long>(found->begin),
                      body.begin() + static_cast<long>(found->end)),
                *whole)
          << text;
    }
  }
}

// SOI, then segments, each "FF <marker> <length hi> <length lo> ..."
std::string segment(std::uint8_t marker, std::string payload) {
  std::size_t length = payload.size() + 2;
  std::string out = {'\xFF', static_cast<char>(marker), static_cast<char>(length >> 8),
                     static_cast<char>(length & 0xFF)};
  return out + payload;
}
std::string frame_header(std::uint16_t width, std::uint16_t height) {
  return std::string("\x08", 1) + static_cast<char>(height >> 8) + static_cast<char>(height) +
         static_cast<char>(width >> 8) + static_cast<char>(width) +
         std::string("\x01\x01\x11\x00", 4);
}
const std::string SOI = "\xFF\xD8";
const std::string EOI = "\xFF\xD9";
const std::string PAD = std::string(12, '\0');

TEST(JpegSize, ReadsTheFirstStartOfFrameByTheMarkerWalk) {
  struct Case {
    std::string name, jpeg;
    std::uint32_t width, height;
  } cases[] = {
      {"baseline", SOI + segment(0xE0, "JFIF") + segment(0xC0, frame_header(640, 480)) + PAD + EOI,
       640, 480},
      {"progressive", SOI + segment(0xC2, frame_header(1920, 1080)) + PAD + EOI, 1920, 1080},
      {"tables are not frames",
       SOI + segment(0xC4, frame_header(1, 1)) + segment(0xC8, frame_header(2, 2)) +
           segment(0xCC, frame_header(3, 3)) + segment(0xCF, frame_header(4, 5)) + PAD + EOI,
       4, 5},
      {"markers without length",
       SOI + "\xFF\x01\xFF\xD0\xFF\xD7" + segment(0xC1, frame_header(7, 9)) + PAD + EOI, 7, 9},
      {"bytes between segments", SOI + "abc" + segment(0xC0, frame_header(33, 44)) + PAD + EOI, 33,
       44},
      {"the length jumps over a frame-like payload",
       SOI + segment(0xE1, "\xFF\xC0" + frame_header(5, 5)) + segment(0xC0, frame_header(6, 8)) +
           PAD + EOI,
       6, 8},
      {"frame just before the last 9 bytes", SOI + "\xFF\xC0\x00\x11\x08\x01\x02\x03\x04x"s, 0x0304,
       0x0102},
      {"frame within the last 9 bytes", SOI + "\xFF\xC0\x00\x11\x08\x01\x02"s + EOI, 0, 0},
      {"no frame at all", SOI + segment(0xE0, std::string(40, 'x')) + EOI, 0, 0},
      {"just the markers", SOI + EOI, 0, 0},
  };
  for (const auto& c : cases) {
    auto sized = jpeg_size(bytes(c.jpeg));
    ASSERT_TRUE(sized.ok()) << c.name << ": " << sized.error();
    EXPECT_EQ(sized->jpeg, bytes(c.jpeg)) << c.name;
    EXPECT_EQ(sized->width, c.width) << c.name;
    EXPECT_EQ(sized->height, c.height) << c.name;
  }
}

TEST(JpegSize, RefusesWhatDoesNotBeginLikeAJpeg) {
  for (std::string bad :
       {""s, "\xFF\xD8\xFF"s, "\xFF\xD9\xFF\xD8"s, "\x00\xD8\xFF\xD9"s, "GIF89a"s}) {
    auto sized = jpeg_size(bytes(bad));
    ASSERT_FALSE(sized.ok()) << bad;
    EXPECT_EQ(sized.error(), "the source did not return a JPEG frame");
  }
}

TEST(JpegSize, MeasuresARealEncodedPicture) {
  Bytes rgb(3 * 96 * 54, 0x80);
  auto encoded = camera::encode_rgb_jpeg(rgb, 96, 54);
  ASSERT_TRUE(encoded.ok()) << encoded.error();
  auto sized = jpeg_size(*encoded);
  ASSERT_TRUE(sized.ok());
  EXPECT_EQ(sized->width, 96u);
  EXPECT_EQ(sized->height, 54u);
}

TEST(JpgEntry, KeepsFilesWhoseExtensionIsExactlyJpg) {
  namespace fs = std::filesystem;
  struct Case {
    std::string name;
    bool kept;
  } cases[] = {
      {"f000.jpg", true}, {"f1000.jpg", true}, {"..jpg", true},      {"a.b.jpg", true},
      {".jpg", false},    {"f000.JPG", false}, {"f000.jpeg", false}, {"f000.jpg.tmp", false},
      {"jpg", false},     {"f000.", false},    {"f000.jpg ", false},
  };
  fs::path dir = "/some/dir";
  for (const auto& c : cases) {
    auto kept = jpg_entry(ListedEntry(fs::directory_entry(dir / c.name)));
    if (c.kept)
      EXPECT_EQ(kept, dir / c.name) << c.name;
    else
      EXPECT_EQ(kept, std::nullopt) << c.name;
  }
  EXPECT_EQ(jpg_entry(ListedEntry(fail(std::make_error_code(std::errc::io_error)))), std::nullopt);
}

}  // namespace
}  // namespace ombrix::net_cam
