// The device listing against the simulated camera's /dev and sysfs.

#include <gtest/gtest.h>

#include "platform/v4l2/v4l2.hpp"
#include "simcam/simcam.hpp"
#include "support/case_name.hpp"

namespace ombrix::v4l2 {
namespace {

using ombrix::testing::ByName;

// The number and path of one listed entry, the two fields the listing cases compare.
struct Listed {
  std::uint32_t number;
  std::string path;
};

// Calls value() without checking, so callers assert ok() first.
std::vector<Listed> listed(const Result<std::vector<DeviceEntry>>& result) {
  std::vector<Listed> out;
  for (const DeviceEntry& entry : result.value()) out.push_back({entry.number, entry.path});
  return out;
}

struct ListingCase {
  const char* name;
  const char* dev;  // the JSON array of /dev entries
  std::vector<std::uint32_t> numbers;
  std::vector<std::string> paths;
  const char* failure;  // a part of the reason, or nullptr for success
};

class Listing : public ::testing::TestWithParam<ListingCase> {};

// Uses a simulation with no devices and the given /dev entries. It then checks either enumerate's
// numbers and paths in order, or that its error contains the expected part.
TEST_P(Listing, FollowsDirectoryOrderAndNamingRules) {
  const ListingCase& c = GetParam();
  simcam::Simulation sim(std::string(R"({"devices": [], "dev": )") + c.dev + "}");
  simcam::ScopedSeam install(sim);
  auto result = enumerate();
  if (c.failure) {
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_NE(result.error().find(c.failure), std::string::npos) << result.error();
    return;
  }
  ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
  std::vector<std::uint32_t> numbers;
  std::vector<std::string> paths;
  for (const Listed& entry : listed(result)) {
    numbers.push_back(entry.number);
    paths.push_back(entry.path);
  }
  EXPECT_EQ(numbers, c.numbers) << c.name;
  EXPECT_EQ(paths, c.paths) << c.name;
}

// Only names starting with lowercase "video" count. All digits after that prefix are read in order
// with other characters skipped, so "video1a2" is 12. A number past 32 bits drops only that entry,
// and unreadable entries are skipped. A kept name with no digit, or any name that is not UTF-8,
// fails the whole listing.
INSTANTIATE_TEST_SUITE_P(
    Cases, Listing,
    ::testing::Values(ListingCase{"directory order, not sorted",
                                  R"(["video2", "null", "video0", "video12"])",
                                  {2, 0, 12},
                                  {"/dev/video2", "/dev/video0", "/dev/video12"},
                                  nullptr},
                      ListingCase{
                          "no video entries", R"(["null", "tty0", "vide0"])", {}, {}, nullptr},
                      ListingCase{"case matters and the prefix must lead",
                                  R"(["Video1", "myvideo2", "video3"])",
                                  {3},
                                  {"/dev/video3"},
                                  nullptr},
                      ListingCase{"all digits in order, leading zeros dropped",
                                  R"(["video012", "video1a2"])",
                                  {12, 12},
                                  {"/dev/video012", "/dev/video1a2"},
                                  nullptr},
                      ListingCase{"an unreadable entry is skipped",
                                  R"(["video1", {"unreadable": true}, "video4"])",
                                  {1, 4},
                                  {"/dev/video1", "/dev/video4"},
                                  nullptr},
                      ListingCase{"digits beyond 32 bits leave the entry out",
                                  R"(["video4294967295", "video4294967296", "video1"])",
                                  {4294967295u, 1},
                                  {"/dev/video4294967295", "/dev/video1"},
                                  nullptr},
                      ListingCase{"a kept name without a digit fails the listing",
                                  R"(["video0", "videoabc"])",
                                  {},
                                  {},
                                  "videoabc holds no device number"},
                      ListingCase{"a name that is not UTF-8 fails the listing, video or not",
                                  R"(["video0", {"hex": "6e756cff"}])",
                                  {},
                                  {},
                                  "not UTF-8"},
                      ListingCase{"an overlong UTF-8 sequence is not UTF-8",
                                  R"([{"hex": "766964656fc0b0"}])",
                                  {},
                                  {},
                                  "not UTF-8"}),
    ByName{});

// Names are trimmed of white space at both ends, non-ASCII spaces included, while the space inside
// "Wide Angle" stays. A device with no name gives nullopt, and a name of only a newline gives an
// empty string, not nullopt.
TEST(ListingNames, TrimmedFromSysfsOrNone) {
  simcam::Simulation sim(R"({"devices": [
      {"number": 0, "name": "HD Webcam\n"},
      {"number": 1, "name": " \t Side Cam  \r\n"},
      {"number": 2},
      {"number": 3, "name": "\u00a0Wide\u3000Angle\u2003"},
      {"number": 4, "name": "\n"}]})");
  simcam::ScopedSeam install(sim);
  auto result = enumerate();
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_EQ(result->size(), 5u);
  EXPECT_EQ((*result)[0].name, "HD Webcam");
  EXPECT_EQ((*result)[1].name, "Side Cam");
  EXPECT_EQ((*result)[2].name, std::nullopt);
  EXPECT_EQ((*result)[3].name, "Wide\u3000Angle");
  EXPECT_EQ((*result)[4].name, "");
  // Reading the names leaves no descriptor behind.
  EXPECT_EQ(sim.counters().open_descriptors, 0);
}

// A device whose /dev node is absent is left out despite having a name; the remaining entry keeps
// its own number 1, path and name.
TEST(ListingNames, NodeMissingFromDevIsNotListed) {
  simcam::Simulation sim(R"({"devices": [{"number": 0, "node": false, "name": "Gone"},
                                         {"number": 1, "name": "Here"}]})");
  simcam::ScopedSeam install(sim);
  auto result = enumerate();
  ASSERT_TRUE(result.ok());
  ASSERT_EQ(result->size(), 1u);
  EXPECT_EQ((*result)[0].path, "/dev/video1");
  EXPECT_EQ((*result)[0].name, "Here");
}

}  // namespace
}  // namespace ombrix::v4l2
