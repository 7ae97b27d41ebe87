// One picture from a USB camera: the MJPEG trim, the six grabs, the format
// branches and their messages, the lock and the camera given back on every
// path.

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "camera/access.hpp"
#include "camera/capture.hpp"
#include "camera/jpeg.hpp"
#include "simcam/simcam.hpp"
#include "support/case_name.hpp"
#include "support/forwarding_seam.hpp"
#include "support/jpeg.hpp"

namespace ombrix::camera {
namespace {

using ombrix::testing::ByName;

using Bytes = std::vector<std::uint8_t>;
using ombrix::testing::decode_jpeg;
using ombrix::testing::DecodedJpeg;
using ombrix::testing::ForwardingSeam;
using ombrix::testing::JpegPixels;

// Concatenation: takes a by value and appends b, so neither argument changes.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes filled(std::size_t n, std::uint8_t byte) {
  return Bytes(n, byte);
}

// A one-camera simulation spec: device 0 plus the given fields, which must be key-value pairs
// without braces.
std::string camera_with(const std::string& device_fields) {
  return R"({"devices": [{"number": 0, )" + device_fields + "}]}";
}

// Two lower-case hex digits per byte, as the spec's "hex" frames are written; two holds both
// digits and the terminator.
std::string hex(const Bytes& bytes) {
  std::string text;
  char two[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    text += two;
  }
  return text;
}

// Checks that a capture gave back all it took: no open descriptor, no buffer still mapped, each
// stream start matched by an explicit or implicit stop, and CAMERA_LOCK free.
void expect_all_given_back(const simcam::Simulation& sim) {
  auto c = sim.counters();
  EXPECT_EQ(c.open_descriptors, 0);
  EXPECT_EQ(c.maps_outstanding(), 0);
  EXPECT_EQ(c.streamons, c.streamoffs + c.implicit_stops);
  if (CAMERA_LOCK.try_lock())
    CAMERA_LOCK.unlock();
  else
    ADD_FAILURE() << "the camera lock is still held";
}

// kept is the length the frame must have after trimming.
struct TrimCase {
  const char* name;
  Bytes frame;
  std::size_t kept;
};

class MjpegTrim : public ::testing::TestWithParam<TrimCase> {};

// trim_mjpeg only shortens: the result must equal the start of the original.
TEST_P(MjpegTrim, KeepsTheJpegAndDropsWhatFollows) {
  Bytes frame = GetParam().frame;
  const Bytes original = frame;
  trim_mjpeg(frame);
  ASSERT_EQ(frame.size(), GetParam().kept);
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), original.begin()));
}

// A JPEG-like body that holds no FF D9 by itself.
Bytes body(std::size_t n) {
  // n counts the FF D8 too, so n must be at least 2; the 0x11 fill can never form FF D9.
  return Bytes{0xff, 0xd8} + filled(n - 2, 0x11);
}

// Trimming cuts after the first FF D9: 974 + 2 = 976, and with a stale second marker 500 + 2 =
// 502. Without a whole marker nothing is cut, so FF 00 D9 keeps all 12 bytes and zeros alone stay.
// A marker at the start keeps just 2 bytes.
INSTANTIATE_TEST_SUITE_P(
    Frames, MjpegTrim,
    ::testing::Values(
        TrimCase{"end marker then zeros", body(974) + Bytes{0xff, 0xd9} + filled(24, 0), 976},
        TrimCase{"end marker last", body(10) + Bytes{0xff, 0xd9}, 12},
        TrimCase{"first marker when the tail is stale",
                 body(500) + Bytes{0xff, 0xd9} + filled(100, 0x22) + Bytes{0xff, 0xd9, 0x33} +
                     filled(4, 0),
                 502},
        TrimCase{"no marker keeps everything", body(50) + filled(7, 0), 57},
        TrimCase{"marker split by zeros is no marker", body(8) + Bytes{0xff, 0, 0xd9, 0}, 12},
        TrimCase{"only zeros", filled(5, 0), 5}, TrimCase{"empty", {}, 0},
        TrimCase{"just the marker", Bytes{0xff, 0xd9}, 2},
        TrimCase{"marker at the very start", Bytes{0xff, 0xd9, 1, 2, 3}, 2}),
    ByName{});

// The frames of grab 1..6 differ in their third byte, so the answer tells which grab it was.
Bytes numbered(int grab) {
  return Bytes{0xff, 0xd8, static_cast<std::uint8_t>(grab), 0xff, 0xd9};
}

// Six {"hex": ...} entries, one per grab, joined with commas for the "sequence" list.
std::string numbered_sequence() {
  std::string sequence;
  for (int grab = 1; grab <= 6; ++grab)
    sequence += (grab > 1 ? ", " : "") + std::string(R"({"hex": ")") + hex(numbered(grab)) + "\"}";
  return sequence;
}

struct GrabCase {
  const char* name;
  // The simulation's fault spec as JSON: by the case names, a count hits the first grabs and a
  // list hits the grabs it numbers.
  const char* faults;
  int answered;  // 0: none of the grabs gave a frame
};

class SixGrabs : public ::testing::TestWithParam<GrabCase> {};

// grab_jpeg makes six grabs and answers with the last frame that arrived; grabs that fail or throw
// are skipped. With fails at 2 and 4 and crashes at 3 and 6, grabs 1 and 5 arrive, so the answer
// is 5; with all six gone the error names the camera.
TEST_P(SixGrabs, AnswerIsTheLastFrameThatArrived) {
  simcam::Simulation sim(camera_with(R"("formats": [{"format": "MJPEG", "sequence": [)" +
                                     numbered_sequence() +
                                     "]}], \"faults\": " + GetParam().faults));
  simcam::ScopedSeam install(sim);
  auto frame = grab_jpeg("0", {640, 480});
  if (GetParam().answered == 0) {
    ASSERT_FALSE(frame.ok());
    EXPECT_EQ(frame.error(), "camera 0 produced no frames");
  } else {
    ASSERT_TRUE(frame.ok()) << frame.error();
    EXPECT_EQ(frame->jpeg, numbered(GetParam().answered));
  }
  // Six grabs even when the first one already gives a frame.
  EXPECT_EQ(sim.counters().grabs, 6);
  expect_all_given_back(sim);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SixGrabs,
    ::testing::Values(GrabCase{"no_faults", "{}", 6},
                      GrabCase{"first_five_fail", R"({"failGrabs": 5})", 6},
                      GrabCase{"last_fails", R"({"failGrabs": [6]})", 5},
                      GrabCase{"all_fail", R"({"failGrabs": 6})", 0},
                      GrabCase{"all_damaged", R"({"failGrabs": 6, "failWith": "flag"})", 0},
                      GrabCase{"last_crashes", R"({"crashGrabs": [6]})", 5},
                      GrabCase{"first_five_crash", R"({"crashGrabs": 5})", 6},
                      GrabCase{"all_crash", R"({"crashGrabs": 6})", 0},
                      GrabCase{"failures_and_crashes",
                               R"({"failGrabs": [2, 4], "crashGrabs": [3, 6]})", 5}),
    ByName{});

struct FailureCase {
  const char* name;
  std::string device_fields;
  std::string message;
};

class CaptureFails : public ::testing::TestWithParam<FailureCase> {};

// Each failure must also leave the camera closed and the lock free.
TEST_P(CaptureFails, WithItsMessageAndTheCameraGivenBack) {
  simcam::Simulation sim(camera_with(GetParam().device_fields));
  simcam::ScopedSeam install(sim);
  auto frame = grab_jpeg("0", {640, 480});
  ASSERT_FALSE(frame.ok());
  EXPECT_EQ(frame.error(), GetParam().message);
  expect_all_given_back(sim);
}

// The message for a camera whose format is neither MJPEG nor YUYV, naming the format it gave.
std::string neither(const char* format) {
  return std::string("camera 0 offered neither MJPEG nor YUYV (it gave ") + format +
         "). Almost every webcam supports one of those; please report this camera so the "
         "format can be added.";
}

// Size checks apply to the trimmed frame: "ffd9010203" is cut to its leading 2 bytes and then
// refused, while "ffd7010203" with 9 zeros has no end marker and is refused at all 14 bytes. A
// YUYV frame must be width × height × 2 bytes: 320 × 240 × 2 = 153600, so one byte short is
// refused. Open and stream errors carry os_error text behind a prefix naming the step and camera.
INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureFails,
    ::testing::Values(
        FailureCase{"busy", R"("faults": {"open": "EBUSY"})",
                    "open camera 0: " + v4l2::os_error("cannot open /dev/video0", EBUSY)},
        FailureCase{"stream_refused", R"("faults": {"streamOn": "EPIPE"})",
                    "start stream on camera 0: " + v4l2::os_error("VIDIOC_STREAMON", EPIPE)},
        FailureCase{"three_bytes",
                    R"("formats": [{"format": "MJPEG", "frame": {"hex": "ffd8ff"}}])",
                    "camera 0 produced 3 bytes that are not a JPEG"},
        FailureCase{"begins_with_end_marker",
                    R"("formats": [{"format": "MJPEG", "frame": {"hex": "ffd9010203"}}])",
                    "camera 0 produced 2 bytes that are not a JPEG"},
        FailureCase{
            "not_ff_d8",
            R"("formats": [{"format": "MJPEG", "frame": {"hex": "ffd7010203", "trailingZeros": 9}}])",
            "camera 0 produced 14 bytes that are not a JPEG"},
        FailureCase{"empty_frame",
                    R"("formats": [{"format": "MJPEG", "frame": {"hex": "", "trailingZeros": 0}}])",
                    "camera 0 produced 0 bytes that are not a JPEG"},
        FailureCase{"nv12", R"("formats": [{"format": "NV12"}])", neither("NV12")},
        FailureCase{"rawrgb", R"("formats": [{"format": "RAWRGB"}])", neither("RAWRGB")},
        FailureCase{"rawbgr", R"("formats": [{"format": "RAWBGR"}])", neither("RAWBGR")},
        FailureCase{"short_yuyv",
                    R"("formats": [{"format": "YUYV", "sizes": [[320, 240]],
                                    "frame": {"fill": 128, "cutShort": 1}}])",
                    "frame is 153599 bytes, expected 153600"}),
    ByName{});

// The asked 1920x1080 is not offered, so the frame comes at the negotiated 320x240. The bytes must
// equal encode_yuyv_jpeg on 320 × 240 × 2 bytes of 128, and decoding must give every RGB byte
// within 1 of 128.
TEST(Capture, YuyvFrameIsEncodedAtTheNegotiatedSize) {
  simcam::Simulation sim(camera_with(
      R"("formats": [{"format": "YUYV", "sizes": [[320, 240]], "frame": {"fill": 128}}])"));
  simcam::ScopedSeam install(sim);
  auto frame = grab_jpeg("0", {1920, 1080});
  ASSERT_TRUE(frame.ok()) << frame.error();
  EXPECT_EQ(frame->width, 320u);
  EXPECT_EQ(frame->height, 240u);
  auto expected = encode_yuyv_jpeg(filled(320 * 240 * 2, 128), 320, 240);
  ASSERT_TRUE(expected.ok());
  EXPECT_EQ(frame->jpeg, *expected);

  const DecodedJpeg picture = decode_jpeg(frame->jpeg, JpegPixels::rgb);
  EXPECT_EQ(picture.width, 320u);
  EXPECT_EQ(picture.height, 240u);
  for (std::size_t i = 0; i < picture.rgb.size(); ++i)
    ASSERT_NEAR(picture.rgb[i], 128, 1) << "at byte " << i;
  expect_all_given_back(sim);
}

// "+0" opens camera 0, the 24 trailing zeros are cut, the bytes are passed on as they came, and
// the size is the camera's 1280x720 rather than the asked 640x480.
TEST(Capture, MjpegFramePassesThroughTrimmedWithTheCameraSize) {
  const Bytes jpeg = body(40) + Bytes{0xff, 0xd9};
  simcam::Simulation sim(camera_with(R"("formats": [{"format": "MJPEG", "sizes": [[1280, 720]],
      "frame": {"hex": ")" + hex(jpeg) +
                                     R"(", "trailingZeros": 24}}])"));
  simcam::ScopedSeam install(sim);
  auto frame = grab_jpeg("+0", {640, 480});
  ASSERT_TRUE(frame.ok()) << frame.error();
  EXPECT_EQ(*frame, (JpegFrame{jpeg, 1280, 720}));
  expect_all_given_back(sim);
}

// A whole JPEG with 100 zeros after it must come out decodable at 320x240 and ending in D9, so
// only the padding was cut.
TEST(Capture, RealJpegOfTheCameraComesOutWhole) {
  simcam::Simulation sim(camera_with(
      R"("formats": [{"format": "MJPEG", "sizes": [[320, 240]], "frame": {"jpeg": true, "trailingZeros": 100}}])"));
  simcam::ScopedSeam install(sim);
  auto frame = grab_jpeg("0", {320, 240});
  ASSERT_TRUE(frame.ok()) << frame.error();
  const DecodedJpeg picture = decode_jpeg(frame->jpeg);
  EXPECT_EQ(picture.width, 320u);
  EXPECT_EQ(picture.height, 240u);
  EXPECT_EQ(frame->jpeg.back(), 0xd9);
}

// Each capture holds the lock from before its open to after its close, so
// across two cameras no more than one device descriptor is ever open.
TEST(Capture, CapturesOnTwoThreadsNeverOverlap) {
  simcam::Simulation sim(R"({"devices": [{"number": 0}, {"number": 1}]})");
  int open_now = 0, most_open = 0, events = 0;
  // Each change report lists every device; most_open keeps the largest total of openDescriptors
  // seen in any one report.
  sim.on_change([&](const std::string& report) {
    auto devices = nlohmann::json::parse(report);
    open_now = 0;
    for (const auto& [number, device] : devices.items())
      open_now += device["openDescriptors"].get<int>();
    most_open = std::max(most_open, open_now);
    ++events;
  });
  simcam::ScopedSeam install(sim);
  constexpr int kRounds = 15;
  std::vector<std::string> errors;
  std::mutex errors_lock;
  auto capture = [&](const char* id) {
    for (int round = 0; round < kRounds; ++round) {
      auto frame = grab_jpeg(id, {640, 480});
      if (!frame) {
        std::lock_guard hold(errors_lock);
        errors.push_back(frame.error());
      }
    }
  };
  std::thread first(capture, "0"), second(capture, "1");
  first.join();
  second.join();
  EXPECT_TRUE(errors.empty()) << errors.front();
  // Every round opened its camera once: 15 per thread, with no round refused.
  EXPECT_EQ(sim.counters(0).opens, kRounds);
  EXPECT_EQ(sim.counters(1).opens, kRounds);
  EXPECT_GT(events, 0);
  // A most_open of 1 means no report ever saw both cameras open at once.
  EXPECT_EQ(most_open, 1);
  expect_all_given_back(sim);
}

// A crash outside the grabs is not caught here; it still closes the camera
// and frees the lock on its way out.
TEST(Capture, CrashOutsideTheGrabsEscapesButGivesEverythingBack) {
  // Wraps the simulation and forwards every call except VIDIOC_STREAMON, which throws instead of
  // returning an error.
  class ThrowingStreamOn final : public ForwardingSeam {
   public:
    using ForwardingSeam::ForwardingSeam;
    int ioctl(int fd, unsigned long request, void* argument) override {
      if (request == VIDIOC_STREAMON) throw std::runtime_error("boom");
      return ForwardingSeam::ioctl(fd, request, argument);
    }
  };
  simcam::Simulation sim(camera_with(R"("name": "cam")"));
  ThrowingStreamOn throwing(sim);
  // Installed through v4l2::ScopedSeam, so library calls reach the wrapper first and then the
  // simulation.
  v4l2::ScopedSeam install(throwing);
  // grab_jpeg does not catch this throw: maps > 0 shows buffers were mapped before the stream
  // start, and expect_all_given_back shows unwinding still unmapped them, closed the descriptor
  // and released the lock.
  EXPECT_THROW(grab_jpeg("0", {640, 480}), std::runtime_error);
  EXPECT_EQ(sim.counters().opens, 1);
  EXPECT_GT(sim.counters().maps, 0);
  expect_all_given_back(sim);
}

}  // namespace
}  // namespace ombrix::camera
