// Opening a camera by its device id, and the guard around calls into the
// camera library.

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "camera/access.hpp"
#include "simcam/simcam.hpp"
#include "support/case_name.hpp"

namespace ombrix::camera {
namespace {

using ombrix::testing::ByName;

// One id and how open must read it: index is the camera number the text must resolve to, and none
// means open hands the text to the library as it stands.
struct IdCase {
  const char* name;
  std::string id;
  std::optional<std::uint32_t> index;  // none: the text goes to the library as it stands
};

class OpenById : public ::testing::TestWithParam<IdCase> {};

// Cameras 0 and 3 exist, so an id read wrongly as 0 or 3 (a wrapped overflow,
// a dropped sign or space) would open one of them instead of failing.
TEST_P(OpenById, NumberOpensThatCameraAnythingElseIsTextForTheLibrary) {
  simcam::Simulation sim(R"({"devices": [{"number": 0}, {"number": 3}]})");
  simcam::ScopedSeam install(sim);
  const IdCase& c = GetParam();
  auto opened = open(c.id, {640, 480}, PixelFormat::MJPEG);
  // Only an id that reads as 3 succeeds, and it must open device 3 alone.
  if (c.index == 3u) {
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(sim.counters(3).opens, 1);
    EXPECT_EQ(sim.counters(0).opens, 0);
    return;
  }
  ASSERT_FALSE(opened.ok());
  // The reference is the library's own failure for the same index or text; open must add only the
  // prefix "open camera <id>: ". So "4294967299", which would wrap to 3 past 32 bits (4294967299 −
  // 4294967296), goes on as text and fails instead of opening camera 3.
  auto reference = c.index ? v4l2::Camera::open(*c.index, {}) : v4l2::Camera::open(c.id, {});
  ASSERT_FALSE(reference.ok());
  EXPECT_EQ(opened.error(), "open camera " + c.id + ": " + reference.error());
  // A refused id must not have opened any device.
  EXPECT_EQ(sim.counters().opens, 0);
}

// One leading plus, leading zeros and the largest 32-bit value read as numbers; a minus, spaces,
// two pluses, letters and values over 32 bits stay text. ByName gives each instance its case name.
INSTANTIATE_TEST_SUITE_P(
    Ids, OpenById,
    ::testing::Values(IdCase{"plain", "3", 3}, IdCase{"plus_sign", "+3", 3},
                      IdCase{"leading_zero", "03", 3},
                      IdCase{"plus_and_many_zeros", "+0000000000000000000003", 3},
                      IdCase{"absent_camera", "7", 7}, IdCase{"largest", "4294967295", 4294967295u},
                      IdCase{"minus_sign", "-3", {}}, IdCase{"trailing_space", "3 ", {}},
                      IdCase{"leading_space", " 3", {}}, IdCase{"two_plus_signs", "++3", {}},
                      IdCase{"plus_alone", "+", {}}, IdCase{"empty", "", {}},
                      IdCase{"just_beyond_32_bits", "4294967299", {}},
                      IdCase{"beyond_64_bits", "99999999999999999999", {}},
                      IdCase{"digit_then_letter", "3a", {}}, IdCase{"screen", "screen", {}},
                      IdCase{"network", "net:door", {}}),
    ByName{});

// open takes the asked format, and when that format lacks the asked size, a size it does offer:
// MJPEG has 1280x720 exactly, but YUYV has only 320x240, so the 640x480 request gets that. The
// inner block ends the MJPEG handle before the YUYV open.
TEST(Open, AskedFormatIsNegotiated) {
  simcam::Simulation sim(R"({"devices": [{"number": 0, "formats": [
      {"format": "MJPEG", "sizes": [[640, 480], [1280, 720]]},
      {"format": "YUYV", "sizes": [[320, 240]]}]}]})");
  simcam::ScopedSeam install(sim);
  {
    auto mjpeg = open("0", {1280, 720}, PixelFormat::MJPEG);
    ASSERT_TRUE(mjpeg.ok()) << mjpeg.error();
    EXPECT_EQ(mjpeg->format(), PixelFormat::MJPEG);
    EXPECT_EQ(mjpeg->size(), (Size{1280, 720}));
  }
  auto yuyv = open("0", {640, 480}, PixelFormat::YUYV);
  ASSERT_TRUE(yuyv.ok()) << yuyv.error();
  EXPECT_EQ(yuyv->format(), PixelFormat::YUYV);
  EXPECT_EQ(yuyv->size(), (Size{320, 240}));
}

// A fixed message: the label passed to guard_driver and the thrown text never appear in it.
const std::string kCrash =
    "the camera driver crashed while reading a control. This is a bug in the platform's camera "
    "library, not in your camera — other operations may still work.";

// A standard exception and a thrown int both become kCrash, so guard_driver catches any type.
TEST(GuardDriver, AnythingThrownBecomesTheCrashMessage) {
  auto from_std =
      guard_driver("reading a control", []() -> Result<int> { throw std::runtime_error("boom"); });
  auto from_other = guard_driver("reading a control", []() -> Result<int> { throw 42; });
  ASSERT_FALSE(from_std.ok());
  ASSERT_FALSE(from_other.ok());
  EXPECT_EQ(from_std.error(), kCrash);
  EXPECT_EQ(from_other.error(), kCrash);
}

// A Result from the call passes through unchanged, failure included; a plain value is wrapped into
// a successful Result of its type.
TEST(GuardDriver, ResultOfTheCallPassesThroughAndAPlainValueIsWrapped) {
  auto error = guard_driver("listing cameras", []() -> Result<int> { return fail("no such"); });
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.error(), "no such");
  auto value = guard_driver("listing cameras", [] { return Result<int>(7); });
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, 7);
  Result<std::string> wrapped = guard_driver("listing cameras", [] { return std::string("x"); });
  ASSERT_TRUE(wrapped.ok());
  EXPECT_EQ(*wrapped, "x");
}

// The terminate handler is swapped for another while the call runs and put back both after a
// normal return and after a throw.
TEST(GuardDriver, FailureReportIsSilencedDuringTheCallAndRestoredOnEveryPath) {
  const std::terminate_handler original = std::get_terminate();
  std::terminate_handler during = original;
  guard_driver("grabbing a frame", [&] {
    during = std::get_terminate();
    return 0;
  });
  EXPECT_NE(during, original);
  EXPECT_EQ(std::get_terminate(), original);

  guard_driver("grabbing a frame", []() -> Result<int> { throw std::runtime_error("boom"); });
  EXPECT_EQ(std::get_terminate(), original);
}

// Two guarded calls that overlap on two threads: the report stays silent until
// the last one ends, and then the original comes back (not the silent one
// that the second guard found installed).
TEST(GuardDriver, OverlappingGuardsOnTwoThreadsRestoreTheOriginal) {
  // The promises fix the order: the main thread's guard starts only once the first is inside its
  // call, and the first reads the handler only after that second guard has returned. What it reads
  // must still be the silent handler, and after join the original must be back.
  const std::terminate_handler original = std::get_terminate();
  std::promise<void> first_inside, second_done;
  std::terminate_handler after_second = original;
  std::thread first([&] {
    guard_driver("listing cameras", [&] {
      first_inside.set_value();
      second_done.get_future().wait();
      after_second = std::get_terminate();
      return 0;
    });
  });
  first_inside.get_future().wait();
  guard_driver("reading a control", [] { return 0; });
  second_done.set_value();
  first.join();
  EXPECT_NE(after_second, original);
  EXPECT_EQ(std::get_terminate(), original);
}

}  // namespace
}  // namespace ombrix::camera
