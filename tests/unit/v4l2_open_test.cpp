// Opening a camera: capability checks, format negotiation and textual indexes.

#include <gtest/gtest.h>

#include "platform/v4l2/v4l2.hpp"
#include "simcam/simcam.hpp"
#include "support/case_name.hpp"

namespace ombrix::v4l2 {
namespace {

using ombrix::testing::ByName;

// One negotiation scenario: `formats` is spliced in as simulated device 0's format list, `request`
// goes to Camera::open, and `size` and `format` are what the opened camera must report.
struct NegotiationCase {
  const char* name;
  const char* formats;  // JSON array of the camera's formats
  FormatRequest request;
  Size size;
  PixelFormat format;
};

class Negotiation : public ::testing::TestWithParam<NegotiationCase> {};

// Formats are compared through format_name so that a mismatch prints readable names rather than
// enum values.
TEST_P(Negotiation, ChoosesTheClosestOfferedFormat) {
  const NegotiationCase& c = GetParam();
  // The JSON is built by concatenation, so each `formats` string must itself be a complete JSON
  // array for the simulation to parse.
  simcam::Simulation sim(std::string(R"({"devices": [{"number": 0, "formats": )") + c.formats +
                         "}]}");
  simcam::ScopedSeam install(sim);
  auto camera = Camera::open(0u, c.request);
  ASSERT_TRUE(camera.ok()) << c.name << ": " << camera.error();
  EXPECT_EQ(camera->size(), c.size) << c.name;
  EXPECT_EQ(format_name(camera->format()), format_name(c.format)) << c.name;
}

constexpr auto MJPEG = PixelFormat::MJPEG;
constexpr auto YUYV = PixelFormat::YUYV;

// A 700x500 request among 320x240, 640x480 and 1280x720 expects 640x480. A 650x450 request is 50
// from both 600x400 and 700x500 on each axis, and the larger one wins. For the stepwise grid with
// min 160x120 and step 16x8, 1000 lies halfway between 992 and 1008 and 700 between 696 and 704,
// so the same tie rule gives 1008x704. A format with no size list yields the requested size.
// Unrequested formats follow MJPEG, YUYV, NV12, RAWRGB, RAWBGR, and GREY is taken only when GRAY
// is asked for.
INSTANTIATE_TEST_SUITE_P(
    Cases, Negotiation,
    ::testing::Values(
        NegotiationCase{"closest discrete size",
                        R"([{"format": "MJPEG", "sizes": [[320,240],[640,480],[1280,720]]}])",
                        {{700, 500}, 30, MJPEG},
                        {640, 480},
                        MJPEG},
        NegotiationCase{"a tie goes to the larger picture",
                        R"([{"format": "MJPEG", "sizes": [[600,400],[700,500]]}])",
                        {{650, 450}, 30, MJPEG},
                        {700, 500},
                        MJPEG},
        NegotiationCase{"the request beyond every size gets the largest",
                        R"([{"format": "MJPEG", "sizes": [[640,480],[1920,1080]]}])",
                        {{4000, 3000}, 30, MJPEG},
                        {1920, 1080},
                        MJPEG},
        NegotiationCase{"the asked format when offered",
                        R"([{"format": "MJPEG"}, {"format": "YUYV", "sizes": [[320,240]]}])",
                        {{640, 480}, 30, YUYV},
                        {320, 240},
                        YUYV},
        NegotiationCase{"MJPEG asked, only YUYV offered",
                        R"([{"format": "YUYV", "sizes": [[640,480]]}])",
                        {{640, 480}, 30, MJPEG},
                        {640, 480},
                        YUYV},
        NegotiationCase{"fallback order puts NV12 before RAWRGB; unknown formats are passed over",
                        R"([{"format": "H264"}, {"format": "RGB3"}, {"format": "NV12"}])",
                        {{640, 480}, 30, MJPEG},
                        {640, 480},
                        PixelFormat::NV12},
        NegotiationCase{"GRAY only when asked",
                        R"([{"format": "GREY"}, {"format": "BGR3"}])",
                        {640, 480, 30, PixelFormat::GRAY},
                        640,
                        480,
                        PixelFormat::GRAY},
        NegotiationCase{"GRAY is no fallback",
                        R"([{"format": "GREY"}, {"format": "BGR3"}])",
                        {{640, 480}, 30, MJPEG},
                        {640, 480},
                        PixelFormat::RAWBGR},
        NegotiationCase{"JPEG counts as MJPEG",
                        R"([{"format": "JPEG", "sizes": [[800,600]]}])",
                        {{640, 480}, 30, MJPEG},
                        {800, 600},
                        MJPEG},
        NegotiationCase{"stepwise sizes snap to the grid",
                        R"([{"format": "YUYV", "stepwise":
                             {"min": [160,120], "max": [1920,1080], "step": [16,8]}}])",
                        {{1000, 700}, 30, YUYV},
                        {1008, 704},
                        YUYV},
        NegotiationCase{"stepwise sizes clamp to the range",
                        R"([{"format": "YUYV", "stepwise":
                             {"min": [160,120], "max": [1280,720], "step": [16,8]}}])",
                        {{4000, 100}, 30, YUYV},
                        {1280, 120},
                        YUYV},
        NegotiationCase{"continuous sizes take the request",
                        R"([{"format": "MJPEG", "stepwise": {"min": [1,1], "max": [4096,4096]}}])",
                        {{1023, 767}, 30, MJPEG},
                        {1023, 767},
                        MJPEG}),
    ByName{});

// A device that rejects the frame-rate setting with EINVAL still opens: a refused rate is not
// treated as a failure, unlike an unusable format.
TEST(Negotiation, RefusedFrameRateDoesNotFailTheOpen) {
  simcam::Simulation sim(R"({"devices": [{"number": 0, "faults": {"setRate": "EINVAL"}}]})");
  simcam::ScopedSeam install(sim);
  EXPECT_TRUE(Camera::open(0u, {}).ok());
}

// H264 is none of the five accepted formats, so the error lists them in their fallback order. Zero
// open descriptors shows the device was closed before the failure was returned.
TEST(Negotiation, NoUsableFormatFails) {
  simcam::Simulation sim(R"({"devices": [{"number": 0, "formats": [{"format": "H264"}]}]})");
  simcam::ScopedSeam install(sim);
  auto camera = Camera::open(0u, {});
  ASSERT_FALSE(camera.ok());
  EXPECT_EQ(camera.error(),
            "/dev/video0 offers none of the pixel formats MJPEG, YUYV, NV12, RAWRGB or RAWBGR");
  EXPECT_EQ(sim.counters().open_descriptors, 0);
}

// One way for opening camera 0 to fail: `device` is the whole JSON object of the only simulated
// device, and `reason` is the exact expected error text.
struct OpenFailure {
  const char* name;
  const char* device;  // JSON of the one device
  const char* reason;
};

class OpenFailures : public ::testing::TestWithParam<OpenFailure> {};

// Each failure must carry its exact message and leave no descriptor open, including the capability
// refusals that come after the device node was reached.
TEST_P(OpenFailures, ExplainAndCloseWhatTheyOpened) {
  simcam::Simulation sim(std::string(R"({"devices": [)") + GetParam().device + "]}");
  simcam::ScopedSeam install(sim);
  auto camera = Camera::open(0u, {});
  ASSERT_FALSE(camera.ok());
  EXPECT_EQ(camera.error(), GetParam().reason);
  EXPECT_EQ(sim.counters().open_descriptors, 0);
}

// Device number 1 and a device without a node both end in the same ENOENT message for /dev/video0.
// A metadata device or one that cannot stream is refused with its own message, not an os error.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenFailures,
    ::testing::Values(
        OpenFailure{"busy", R"({"number": 0, "faults": {"open": "EBUSY"}})",
                    "cannot open /dev/video0: Device or resource busy (os error 16)"},
        OpenFailure{"no_such_camera", R"({"number": 1})",
                    "cannot open /dev/video0: No such file or directory (os error 2)"},
        OpenFailure{"no_device_node", R"({"number": 0, "node": false})",
                    "cannot open /dev/video0: No such file or directory (os error 2)"},
        OpenFailure{"metadata_device", R"({"number": 0, "kind": "metadata"})",
                    "/dev/video0 is not a video capture device"},
        OpenFailure{"read_only_device", R"({"number": 0, "kind": "readOnly"})",
                    "/dev/video0 cannot stream video"}),
    ByName{});

// A text passed to Camera::open while the simulation holds only camera 7; `reason` is the exact
// expected error.
struct TextualIndex {
  const char* name;
  const char* text;
  const char* reason;  // nullptr: opens camera 7
};

class TextualIndexes : public ::testing::TestWithParam<TextualIndex> {};

// Camera 7's open counter tells a refusal made before any device is touched (0 opens) apart from a
// successful open (exactly 1).
TEST_P(TextualIndexes, PlainNumbersAndDevicePathsOpenEverythingElseNamesNothing) {
  simcam::Simulation sim(R"({"devices": [{"number": 7}]})");
  simcam::ScopedSeam install(sim);
  auto camera = Camera::open(std::string_view(GetParam().text), {});
  if (GetParam().reason == nullptr) {
    EXPECT_TRUE(camera.ok()) << GetParam().text << ": " << camera.error();
    EXPECT_EQ(sim.counters(7).opens, 1);
  } else {
    ASSERT_FALSE(camera.ok());
    EXPECT_EQ(camera.error(), GetParam().reason);
    EXPECT_EQ(sim.counters(7).opens, 0);
  }
}

// "4294967303" is 2^32 + 7, so reading it into 32 bits would wrap to camera 7; it must be refused
// instead. "/dev/video7/../video7" is refused even though it reaches the same node. "/dev/video8"
// is well formed and fails only at the open, with the os error rather than "no camera is named".
// Leading zeros still name camera 7.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextualIndexes,
    ::testing::Values(
        TextualIndex{"number", "7", nullptr}, TextualIndex{"leading_zeros", "007", nullptr},
        TextualIndex{"device_path", "/dev/video7", nullptr},
        TextualIndex{"empty", "", "no camera is named by \"\""},
        TextualIndex{"minus_sign", "-7", "no camera is named by \"-7\""},
        TextualIndex{"trailing_space", "7 ", "no camera is named by \"7 \""},
        TextualIndex{"letters", "abc", "no camera is named by \"abc\""},
        TextualIndex{"beyond_32_bits", "4294967303", "no camera is named by \"4294967303\""},
        TextualIndex{"path_through_parent", "/dev/video7/../video7",
                     "no camera is named by \"/dev/video7/../video7\""},
        TextualIndex{"path_of_an_absent_camera", "/dev/video8",
                     "cannot open /dev/video8: No such file or directory (os error 2)"}),
    ByName{});

}  // namespace
}  // namespace ombrix::v4l2
