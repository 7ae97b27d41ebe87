// Streaming through mmap buffers: frames as delivered, faults as errors, and
// every path giving back its descriptors, mappings and streams.

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <stdexcept>

#include "platform/v4l2/v4l2.hpp"
#include "simcam/simcam.hpp"
#include "support/case_name.hpp"

namespace ombrix::v4l2 {
namespace {

using ombrix::testing::ByName;

using std::chrono::milliseconds;

// Wraps the given fields into a one-device simulation of camera 0. `device_fields` must be valid
// JSON object members with no trailing comma.
std::string camera_with(const std::string& device_fields) {
  return R"({"devices": [{"number": 0, )" + device_fields + "}]}";
}

// The cleanup check run after each camera is gone: no descriptor or mapping is left, and every
// stream-on is matched either by an explicit stream-off or by a stop the simulation counts as
// implicit.
void expect_all_given_back(const simcam::Simulation& sim) {
  auto c = sim.counters();
  EXPECT_EQ(c.open_descriptors, 0);
  EXPECT_EQ(c.maps_outstanding(), 0);
  EXPECT_EQ(c.streamons, c.streamoffs + c.implicit_stops);
}

// The frame must be the buffer's used bytes, not its full length. The simulated MJPEG frame ends
// in 24 zero bytes, and the JPEG end marker 0xff 0xd9 must sit just before them.
TEST(Stream, FrameIsTheBytesUsedWithTheNegotiatedShape) {
  simcam::Simulation sim(camera_with(R"("formats": [{"format": "MJPEG", "sizes": [[320,240]],
                                          "frame": {"trailingZeros": 24}}])"));
  simcam::ScopedSeam install(sim);
  {
    auto camera = Camera::open(0u, {});
    ASSERT_TRUE(camera.ok()) << camera.error();
    ASSERT_TRUE(camera->start_stream().ok());
    auto frame = camera->take_frame(milliseconds(1000));
    ASSERT_TRUE(frame.ok()) << frame.error();
    EXPECT_EQ(frame->size, (Size{320, 240}));
    EXPECT_EQ(frame->format, PixelFormat::MJPEG);
    const auto& bytes = frame->bytes;
    ASSERT_GT(bytes.size(), 100u);
    EXPECT_EQ(bytes[0], 0xff);
    EXPECT_EQ(bytes[1], 0xd8);
    // A real JPEG of the frame, then exactly the 24 zeros: not the buffer's whole length.
    std::size_t end = bytes.size() - 24;
    EXPECT_EQ(bytes[end - 2], 0xff);
    EXPECT_EQ(bytes[end - 1], 0xd9);
    for (std::size_t i = end; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], 0) << i;
    // Four buffers stay mapped while streaming and are given back only once the camera leaves this
    // scope.
    EXPECT_EQ(sim.counters().maps_outstanding(), 4);
  }
  expect_all_given_back(sim);
  // Destroying the streaming camera counts as one explicit stream-off.
  EXPECT_EQ(sim.counters().streamoffs, 1);
}

TEST(Stream, SequenceGivesEachGrabItsOwnContentAndBuffersComeBack) {
  simcam::Simulation sim(
      camera_with(R"("formats": [{"format": "MJPEG", "frame": {"hex": "ffd8ffd9"},
      "sequence": [{"hex": "01"}, {"hex": "0202"}, {"hex": "030303"}, {"hex": "ffd8", "cutShort": 1},
                   {"hex": "05", "trailingZeros": 2}]}])"));
  simcam::ScopedSeam install(sim);
  auto camera = Camera::open(0u, {});
  ASSERT_TRUE(camera.ok());
  ASSERT_TRUE(camera->start_stream().ok());
  // The five sequence entries come out in order, then the format's default frame ffd8ffd9 repeats.
  // "cutShort": 1 drops one byte of ffd8, leaving {0xff}, and "trailingZeros": 2 appends two zeros
  // to 05.
  const std::vector<std::vector<std::uint8_t>> expected = {{1},
                                                           {2, 2},
                                                           {3, 3, 3},
                                                           {0xff},
                                                           {5, 0, 0},
                                                           {0xff, 0xd8, 0xff, 0xd9},
                                                           {0xff, 0xd8, 0xff, 0xd9}};
  // More grabs than the four buffers: each one was queued again.
  for (const auto& bytes : expected) {
    auto frame = camera->take_frame(milliseconds(1000));
    ASSERT_TRUE(frame.ok()) << frame.error();
    EXPECT_EQ(frame->bytes, bytes);
  }
}

// A kept frame stays in its buffer, out of the driver's hands: the frames
// after it rotate through the other buffers without touching it, a failed
// keep leaves it as it was, and the next kept frame gives its buffer back.
TEST(Stream, KeptFrameStaysInItsBufferUntilANewerOneIsKept) {
  // Grabs are numbered from 1. The first is kept, grabs 2 to 7 are taken, grab 8 is made to fail
  // and grab 9 is kept. After the nine sequence entries run out, grabs 10 to 15 return the default
  // frame, whose third byte is 0xee.
  simcam::Simulation sim(camera_with(
      R"("formats": [{"format": "MJPEG", "frame": {"hex": "ffd8eeffd9"},
          "sequence": [{"hex": "ffd801ffd9"}, {"hex": "ffd802ffd9"}, {"hex": "ffd803ffd9"},
                       {"hex": "ffd804ffd9"}, {"hex": "ffd805ffd9"}, {"hex": "ffd806ffd9"},
                       {"hex": "ffd807ffd9"}, {"hex": "ffd808ffd9"}, {"hex": "ffd809ffd9"}]}],
          "faults": {"failGrabs": [8]})"));
  simcam::ScopedSeam install(sim);
  {
    auto camera = Camera::open(0u, {});
    ASSERT_TRUE(camera.ok());
    ASSERT_TRUE(camera->start_stream().ok());
    auto kept = camera->keep_frame(milliseconds(1000));
    ASSERT_TRUE(kept.ok()) << kept.error();
    const std::vector<std::uint8_t> first = {0xff, 0xd8, 1, 0xff, 0xd9};
    // The kept view's bytes are copied into a vector so each comparison reads what the buffer
    // holds at that moment.
    auto bytes_of = [](const FrameView& view) {
      return std::vector<std::uint8_t>(view.bytes.begin(), view.bytes.end());
    };
    EXPECT_EQ(bytes_of(*kept), first);
    EXPECT_EQ(kept->format, PixelFormat::MJPEG);
    // Six frames through the three other buffers, each twice over.
    for (int grab = 2; grab <= 7; ++grab) {
      auto frame = camera->take_frame(milliseconds(1000));
      ASSERT_TRUE(frame.ok()) << frame.error();
      EXPECT_EQ(frame->bytes[2], grab);
    }
    EXPECT_EQ(bytes_of(*kept), first) << "a kept frame is not written over";
    // Grab 8 fails: the frame kept before is still the one.
    EXPECT_FALSE(camera->keep_frame(milliseconds(1000)).ok());
    EXPECT_EQ(bytes_of(*kept), first);
    auto newer = camera->keep_frame(milliseconds(1000));
    ASSERT_TRUE(newer.ok()) << newer.error();
    EXPECT_EQ(newer->bytes[2], 9);
    // Each keep gives the frame kept before back: more keeps than buffers
    // never run the driver dry.
    for (int grab = 10; grab <= 15; ++grab) {
      auto frame = camera->keep_frame(milliseconds(1000));
      ASSERT_TRUE(frame.ok()) << grab << ": " << frame.error();
      EXPECT_EQ(frame->bytes[2], 0xee);
    }
  }
  expect_all_given_back(sim);
}

// Laplacian variance over every second pixel, as a focus measure would score.
double sharpness(const Frame& frame) {
  // YUYV stores two bytes per pixel with luma first, so pixel (x, y) has its luma at byte (y *
  // width + x) * 2.
  auto luma = [&](std::uint32_t x, std::uint32_t y) {
    return int(frame.bytes[(std::size_t{y} * frame.size.width + x) * 2]);
  };
  // s1 and s2 sum the Laplacian and its square, so the result is the mean of squares minus the
  // squared mean, which is the variance.
  double s1 = 0, s2 = 0, n = 0;
  // Only odd x and y strictly inside the frame are scored, so all four neighbours exist. For
  // 160x120 that is 79 columns by 59 rows, n = 4661.
  for (std::uint32_t y = 1; y + 1 < frame.size.height; y += 2)
    for (std::uint32_t x = 1; x + 1 < frame.size.width; x += 2) {
      // Four-neighbour Laplacian: the neighbours' sum minus four times the centre, which is zero
      // on flat or evenly sloped areas and large at edges.
      int l = luma(x, y - 1) + luma(x, y + 1) + luma(x - 1, y) + luma(x + 1, y) - 4 * luma(x, y);
      s1 += l;
      s2 += double(l) * l;
      ++n;
    }
  return s2 / n - (s1 / n) * (s1 / n);
}

// The simulated scene is sharpest at focus 120, and the focus control runs from 0 to 250 in steps
// of 5.
TEST(Stream, YuyvSceneIsSharpestAtTheFocusPeak) {
  simcam::Simulation sim(camera_with(R"("formats": [{"format": "YUYV", "sizes": [[160,120]]}],
      "controls": [{"id": "0x009a090a", "min": 0, "max": 250, "step": 5, "default": 0}],
      "scene": {"peak": 120})"));
  simcam::ScopedSeam install(sim);
  auto camera = Camera::open(0u, {160, 120, 30, PixelFormat::YUYV});
  ASSERT_TRUE(camera.ok());
  ASSERT_TRUE(camera->start_stream().ok());
  std::vector<double> scores;
  for (std::int64_t focus : {0, 60, 100, 115, 120, 125, 140, 250}) {
    ASSERT_TRUE(camera->set_control(V4L2_CID_FOCUS_ABSOLUTE, focus).ok());
    auto frame = camera->take_frame(milliseconds(1000));
    ASSERT_TRUE(frame.ok()) << frame.error();
    // 160 x 120 pixels at two bytes each is 38400 bytes, so the whole YUYV image is delivered.
    ASSERT_EQ(frame->bytes.size(), 160u * 120u * 2u);
    scores.push_back(sharpness(*frame));
  }
  // Rising to the peak at 120, falling after it.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_LT(scores[i], scores[i + 1]) << i;
  // Index 4 is focus 120 and appears in both loops, so it must beat both of its neighbours.
  for (std::size_t i = 4; i + 1 < scores.size(); ++i) EXPECT_GT(scores[i], scores[i + 1]) << i;
}

// `faults` is spliced in as the device's faults object, and the length of `takes` sets how many
// take_frame calls are made.
struct GrabFault {
  const char* name;
  const char* faults;              // JSON of the device's faults
  std::vector<const char*> takes;  // per take: nullptr for a frame, else the reason
};

class GrabFaults : public ::testing::TestWithParam<GrabFault> {};

// Each take waits at most 20 ms, the time the timeout message quotes. The camera is destroyed
// before the cleanup check so that its release is counted.
TEST_P(GrabFaults, BecomeErrorsAndLeaveNothingBehind) {
  const GrabFault& c = GetParam();
  simcam::Simulation sim(camera_with(std::string(R"("faults": )") + c.faults));
  simcam::ScopedSeam install(sim);
  {
    auto camera = Camera::open(0u, {});
    ASSERT_TRUE(camera.ok());
    ASSERT_TRUE(camera->start_stream().ok());
    for (std::size_t i = 0; i < c.takes.size(); ++i) {
      auto frame = camera->take_frame(milliseconds(20));
      if (c.takes[i] == nullptr) {
        EXPECT_TRUE(frame.ok()) << c.name << ", take " << i << ": " << frame.error();
      } else {
        ASSERT_FALSE(frame.ok()) << c.name << ", take " << i;
        EXPECT_EQ(frame.error(), c.takes[i]) << c.name << ", take " << i;
      }
    }
  }
  expect_all_given_back(sim);
}

constexpr const char* kFrame = nullptr;
// Must match the 20 ms wait passed to take_frame in the fault test.
constexpr const char* kTimeout = "no frame arrived within 20 ms";
constexpr const char* kGone = "the camera is gone (No such device)";

// failGrabs numbers grabs from 1, so [1, 3] fails the first and third takes. A count of 5 with
// failWith "flag" damages five frames in a row, more than the four buffers, so the two frames
// after them depend on damaged buffers being queued again. A vanished camera keeps reporting gone,
// and three spurious wake-ups still yield two frames within 20 ms.
INSTANTIATE_TEST_SUITE_P(
    Cases, GrabFaults,
    ::testing::Values(
        GrabFault{"failed dequeues",
                  R"({"failGrabs": [1, 3]})",
                  {"VIDIOC_DQBUF: Input/output error (os error 5)", kFrame,
                   "VIDIOC_DQBUF: Input/output error (os error 5)", kFrame}},
        GrabFault{"damaged buffers are queued again",
                  R"({"failGrabs": 5, "failWith": "flag"})",
                  {"the camera delivered a damaged frame", "the camera delivered a damaged frame",
                   "the camera delivered a damaged frame", "the camera delivered a damaged frame",
                   "the camera delivered a damaged frame", kFrame, kFrame}},
        GrabFault{"no frame ever", R"({"stallAfter": 0})", {kTimeout, kTimeout}},
        GrabFault{"frames stop after two", R"({"stallAfter": 2})", {kFrame, kFrame, kTimeout}},
        GrabFault{"the camera vanishes after two frames",
                  R"({"vanishAfter": 2})",
                  {kFrame, kFrame, kGone, kGone}},
        GrabFault{"wake-ups without a frame", R"({"spuriousWakeups": 3})", {kFrame, kFrame}}),
    ByName{});

// The first grab throws from inside the simulation. The exception must reach the caller, the next
// take must still work, and nothing may stay mapped or open after the scope.
TEST(Stream, CrashInsideAGrabPropagatesAndTheCameraStillCloses) {
  simcam::Simulation sim(camera_with(R"("faults": {"crashGrabs": [1]})"));
  simcam::ScopedSeam install(sim);
  {
    auto camera = Camera::open(0u, {});
    ASSERT_TRUE(camera.ok());
    ASSERT_TRUE(camera->start_stream().ok());
    EXPECT_THROW(camera->take_frame(milliseconds(100)), std::runtime_error);
    EXPECT_TRUE(camera->take_frame(milliseconds(100)).ok());
  }
  expect_all_given_back(sim);
}

struct StartFault {
  const char* name;
  const char* faults;
  const char* reason;
};

class StartFaults : public ::testing::TestWithParam<StartFault> {};

// A failed start, whether at VIDIOC_REQBUFS or VIDIOC_STREAMON, must unmap whatever it mapped and
// leave the camera not streaming, as take_frame then reports.
TEST_P(StartFaults, ReleaseTheBuffersTheyGot) {
  simcam::Simulation sim(camera_with(std::string(R"("faults": )") + GetParam().faults));
  simcam::ScopedSeam install(sim);
  auto camera = Camera::open(0u, {});
  ASSERT_TRUE(camera.ok());
  auto started = camera->start_stream();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), GetParam().reason);
  EXPECT_EQ(sim.counters().maps_outstanding(), 0);
  auto frame = camera->take_frame(milliseconds(10));
  ASSERT_FALSE(frame.ok());
  EXPECT_EQ(frame.error(), "the camera is not streaming");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartFaults,
    ::testing::Values(StartFault{"stream_on_busy", R"({"streamOn": "EBUSY"})",
                                 "VIDIOC_STREAMON: Device or resource busy (os error 16)"},
                      StartFault{"stream_on_without_space", R"({"streamOn": "ENOSPC"})",
                                 "VIDIOC_STREAMON: No space left on device (os error 28)"},
                      StartFault{"buffers_busy", R"({"requestBuffers": "EBUSY"})",
                                 "VIDIOC_REQBUFS: Device or resource busy (os error 16)"}),
    ByName{});

// Each round maps and then unmaps the buffers. The extra stop after two rounds adds no third
// stream-off, as the counts of 2 show.
TEST(Stream, StopsAndStartsAgain) {
  simcam::Simulation sim(camera_with(R"("name": "Cam")"));
  simcam::ScopedSeam install(sim);
  {
    auto camera = Camera::open(0u, {});
    ASSERT_TRUE(camera.ok());
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(camera->start_stream().ok()) << round;
      EXPECT_TRUE(camera->take_frame(milliseconds(100)).ok()) << round;
      EXPECT_TRUE(camera->stop_stream().ok()) << round;
      EXPECT_EQ(sim.counters().maps_outstanding(), 0) << round;
    }
    EXPECT_TRUE(camera->stop_stream().ok());  // stopping twice is harmless
  }
  auto c = sim.counters();
  EXPECT_EQ(c.streamons, 2);
  EXPECT_EQ(c.streamoffs, 2);
  expect_all_given_back(sim);
}

// Both opens succeed and hold two descriptors; only the second VIDIOC_REQBUFS is refused with
// EBUSY. The device is therefore claimed when buffers are requested, not when it is opened.
TEST(Stream, SecondHolderOfTheSameCameraIsRefused) {
  simcam::Simulation sim(camera_with(R"("name": "Cam")"));
  simcam::ScopedSeam install(sim);
  {
    auto first = Camera::open(0u, {});
    auto second = Camera::open(0u, {});
    ASSERT_TRUE(first.ok() && second.ok());
    ASSERT_TRUE(first->start_stream().ok());
    auto refused = second->start_stream();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "VIDIOC_REQBUFS: Device or resource busy (os error 16)");
    EXPECT_EQ(sim.counters().open_descriptors, 2);
  }
  expect_all_given_back(sim);
}

// Moving out of `first` leaves camera 0 with a single owner, `moved`. Move-assigning `second` into
// `moved` must close camera 0 and unmap its buffers at once, before the scope ends.
TEST(Stream, MovingACameraKeepsOneOwnerAndAssignmentClosesTheOld) {
  simcam::Simulation sim(R"({"devices": [{"number": 0}, {"number": 1}]})");
  simcam::ScopedSeam install(sim);
  {
    auto first = Camera::open(0u, {});
    auto second = Camera::open(1u, {});
    ASSERT_TRUE(first.ok() && second.ok());
    ASSERT_TRUE(first->start_stream().ok());
    Camera moved = std::move(first.value());
    EXPECT_TRUE(moved.take_frame(milliseconds(100)).ok());
    moved = std::move(second.value());
    EXPECT_EQ(sim.counters(0).open_descriptors, 0);
    EXPECT_EQ(sim.counters(0).maps_outstanding(), 0);
    EXPECT_EQ(sim.counters(1).open_descriptors, 1);
  }
  expect_all_given_back(sim);
}

}  // namespace
}  // namespace ombrix::v4l2
