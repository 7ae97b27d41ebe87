// The list of USB cameras: what is listed, what is left out, the order, and
// the failures that give the empty list.

#include <gtest/gtest.h>

#include <stdexcept>

#include "camera/access.hpp"
#include "camera/listing.hpp"
#include "simcam/simcam.hpp"
#include "support/case_name.hpp"
#include "support/forwarding_seam.hpp"

namespace ombrix::camera {
namespace {

using ombrix::testing::ByName;

// Control lists for a camera with an absolute focus control and for one whose single control is
// not focus.
constexpr const char* kFocus = R"("controls": [{"id": "0x009a090a", "max": 250}])";
constexpr const char* kNoFocus = R"("controls": [{"id": "0x00980900"}])";

std::vector<std::string> ids(const std::vector<CameraDevice>& cameras) {
  std::vector<std::string> out;
  for (const CameraDevice& c : cameras) out.push_back(c.id);
  return out;
}

struct ListCase {
  const char* name;
  std::string description;
  std::vector<std::string> ids;
};

class Listing : public ::testing::TestWithParam<ListCase> {};

// Each case lists the cameras and checks that every probe's descriptor was closed and the lock
// released.
TEST_P(Listing, CamerasThatOpenInTheirOrder) {
  simcam::Simulation sim(GetParam().description);
  simcam::ScopedSeam install(sim);
  EXPECT_EQ(ids(list_cameras()), GetParam().ids);
  EXPECT_EQ(sim.counters().open_descriptors, 0);
  if (CAMERA_LOCK.try_lock())
    CAMERA_LOCK.unlock();
  else
    ADD_FAILURE() << "the camera lock is still held";
}

// dev, when given, is a "dev" key listing the entries of /dev and must end with a comma; each
// device body is wrapped in its own braces.
std::string devices(const std::string& dev, const std::vector<std::string>& each) {
  std::string text = "{" + dev + R"("devices": [)";
  for (std::size_t i = 0; i < each.size(); ++i) text += (i ? ", {" : "{") + each[i] + "}";
  return text + "]}";
}

// Order is focusable first, then by device number as a number. A device that cannot be opened or
// has no video node is left out, names not starting with "video" are ignored, and an unreadable
// entry is skipped, but a video entry without digits or one whose name is not UTF-8 empties the
// whole list. A focus read that crashes counts as not focusable.
INSTANTIATE_TEST_SUITE_P(
    Cases, Listing,
    ::testing::Values(
        ListCase{
            "both_focusable_by_number",
            devices(R"("dev": ["video2", "video0"], )", {std::string(R"("number": 0, )") + kFocus,
                                                         std::string(R"("number": 2, )") + kFocus}),
            {"0", "2"}},
        ListCase{
            "focusable_first",
            devices(R"("dev": ["video0", "video2"], )", {std::string(R"("number": 0, )") + kNoFocus,
                                                         std::string(R"("number": 2, )") + kFocus}),
            {"2", "0"}},
        ListCase{
            "numbers_not_text",
            devices(R"("dev": ["video10", "video9"], )", {R"("number": 9)", R"("number": 10)"}),
            {"9", "10"}},
        ListCase{"busy_one_left_out",
                 devices("", {R"("number": 0)", R"("number": 1, "faults": {"open": "EBUSY"})",
                              R"("number": 2)"}),
                 {"0", "2"}},
        ListCase{"no_video_node_left_out",
                 devices("", {R"("number": 0, "kind": "metadata")", R"("number": 1)"}),
                 {"1"}},
        ListCase{"no_video_entries", devices(R"("dev": ["null", "vid", "Video0"], )", {}), {}},
        ListCase{"entry_without_digits_fails_all",
                 devices(R"("dev": ["video0", "videoabc"], )", {R"("number": 0)"}),
                 {}},
        ListCase{"entry_not_utf8_fails_all",
                 devices(R"("dev": ["video0", {"hex": "766964656f31ff"}], )", {R"("number": 0)"}),
                 {}},
        ListCase{"unreadable_entry_skipped",
                 devices(R"("dev": [{"unreadable": true}, "video0"], )", {R"("number": 0)"}),
                 {"0"}},
        ListCase{"crashing_focus_read_not_focusable",
                 devices(R"("dev": ["video0", "video1"], )",
                         {std::string(R"("number": 0, )") + kNoFocus,
                          R"("number": 1, "controls": [{"id": "0x009a090b", "crash": true}])"}),
                 {"0", "1"}}),
    ByName{});

// A record holds id, name, description and focusability. The driver's name is trimmed of
// surrounding whitespace, and a device without a name is named by its path.
TEST(Listing, RecordsCarryNameDescriptionAndFocusability) {
  simcam::Simulation sim(
      devices(R"("dev": ["video0", "video4"], )",
              {std::string(R"("number": 0, )") + kNoFocus,
               std::string(R"("number": 4, "name": "  HD Webcam\n", )") + kFocus}));
  simcam::ScopedSeam install(sim);
  EXPECT_EQ(list_cameras(), (std::vector<CameraDevice>{
                                {"4", "HD Webcam", "Video4Linux Device @ /dev/video4", true},
                                {"0", "/dev/video0", "Video4Linux Device @ /dev/video0", false},
                            }));
  auto first = first_camera();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->id, "4");
  // Each camera was opened once for the list and once for the first camera.
  EXPECT_EQ(sim.counters(0).opens, 2);
  EXPECT_EQ(sim.counters(4).opens, 2);
}

TEST(Listing, NoCameraGivesNoFirstCamera) {
  simcam::Simulation sim(R"({"dev": ["null"], "devices": []})");
  simcam::ScopedSeam install(sim);
  EXPECT_FALSE(first_camera().has_value());
}

// A seam whose directory listing crashes, as a broken camera library might.
class CrashingListing final : public ombrix::testing::ForwardingSeam {
 public:
  using ForwardingSeam::ForwardingSeam;
  // Every other call goes on to the simulation; only the /dev listing throws.
  Result<std::vector<v4l2::DirectoryEntry>> list_directory(const char*) override {
    throw std::runtime_error("simulated crash while listing /dev");
  }
};

// list_cameras catches the throw and gives an empty list, first_camera then finds nothing, and no
// device is opened.
TEST(Listing, CrashWhileListingGivesTheEmptyList) {
  simcam::Simulation sim(R"({"devices": [{"number": 0}]})");
  CrashingListing crashing(sim);
  v4l2::ScopedSeam install(crashing);
  EXPECT_TRUE(list_cameras().empty());
  EXPECT_FALSE(first_camera().has_value());
  EXPECT_EQ(sim.counters().opens, 0);
}

struct OrderCase {
  const char* name;
  CameraDevice a, b;
  bool a_first, b_first;
};

class Order : public ::testing::TestWithParam<OrderCase> {};

// camera_order acts as a strict less-than: each pair is checked both ways, and equal keys give
// false both times.
TEST_P(Order, FocusableThenNumber) {
  EXPECT_EQ(camera_order(GetParam().a, GetParam().b), GetParam().a_first);
  EXPECT_EQ(camera_order(GetParam().b, GetParam().a), GetParam().b_first);
}

// A camera with only id and focusability filled in, the two fields these orderings vary.
CameraDevice cam(std::string id, bool focusable) {
  return {std::move(id), "", "", focusable};
}

// Ids are compared as unsigned 32-bit numbers and may carry a plus sign. Text, a minus sign and
// values beyond 32 bits all rank together with 4294967295 and tie with it, while 4294967294 still
// comes before them.
INSTANTIATE_TEST_SUITE_P(
    Pairs, Order,
    ::testing::Values(
        OrderCase{"focusable_first", cam("9", true), cam("0", false), true, false},
        OrderCase{"numbers_not_texts", cam("2", false), cam("10", false), true, false},
        OrderCase{"plus_sign_is_a_number", cam("+3", true), cam("4", true), true, false},
        OrderCase{"same_camera", cam("3", true), cam("3", true), false, false},
        OrderCase{"number_before_text", cam("4294967294", false), cam("screen", false), true,
                  false},
        OrderCase{"largest_number_ties_with_text", cam("4294967295", false), cam("x", false), false,
                  false},
        OrderCase{"beyond_32_bits_ties_with_largest", cam("4294967296", false),
                  cam("4294967295", false), false, false},
        OrderCase{"minus_sign_is_text", cam("-1", false), cam("7", false), false, true}),
    ByName{});

}  // namespace
}  // namespace ombrix::camera
