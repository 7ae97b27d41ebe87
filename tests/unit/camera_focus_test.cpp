// The autofocus sweep against the simulated camera: the positions it visits,
// the score of a frame, where it leaves the focus, and every way it can fail
// without keeping the camera or its lock.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "camera/access.hpp"
#include "camera/focus.hpp"
#include "simcam/simcam.hpp"
#include "support/case_name.hpp"

namespace ombrix::camera {
namespace {

using ombrix::testing::ByName;

// Ids of the absolute focus control that the sweep drives and of the automatic-focus switch it
// turns off.
constexpr std::uint32_t kFocusAbsolute = 0x009a090a;
constexpr std::uint32_t kFocusAuto = 0x009a090c;

void expect_lock_free() {
  if (CAMERA_LOCK.try_lock())
    CAMERA_LOCK.unlock();
  else
    ADD_FAILURE() << "the camera lock is still held";
}

// One camera offering YUYV at the sweep's size, with the given focus range
// and whatever else the case adds (scene, frames, faults, more controls).
std::string focus_camera(const std::string& focus, const std::string& more = "",
                         const std::string& frame = "{}", const std::string& controls = "") {
  // The focus fields are spliced into the first control's object, and the FocusAuto boolean
  // defaults to 1. Extra controls must start with a comma to continue the array; more goes into
  // the device object after the array, where scene and faults belong.
  return R"({"devices": [{"number": 0, "formats": [{"format": "YUYV", "sizes": [[640, 480]], "frame": )" +
         frame + R"(}], "controls": [{"id": "0x009a090a", )" + focus +
         R"(}, {"id": "0x009a090c", "type": "BOOLEAN", "default": 1})" + controls + "]" + more +
         "}]}";
}

// Positions from `from` up to and including `to` when a step lands on it; step must be positive,
// and a `from` above `to` gives nothing.
std::vector<std::int64_t> range(std::int64_t from, std::int64_t to, std::int64_t step) {
  std::vector<std::int64_t> out;
  for (std::int64_t p = from; p <= to; p += step) out.push_back(p);
  return out;
}

std::vector<std::int64_t> concat(std::vector<std::int64_t> a, const std::vector<std::int64_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The focus positions in the order the sweep measured them, without their scores.
std::vector<std::int64_t> positions(const Sweep& sweep) {
  std::vector<std::int64_t> out;
  for (const FocusSample& s : sweep.samples) out.push_back(s.focus);
  return out;
}

// ---- the steps of the two passes -------------------------------------------

TEST(SweepSteps, CoarseAndFineStepsFromTheRangeAndTheControlStep) {
  // All rows fit coarse = max(span / 16, step, 1) and fine = max(coarse / 6, step, 1), with
  // division truncating toward zero; for example 1000 / 16 = 62 is raised to the step of 100, and
  // 100 / 6 = 16 is raised to 100 as well.
  struct Case {
    std::int64_t min, max, step, coarse, fine;
  } cases[] = {
      {0, 250, 5, 15, 5},        // 250 / 16 truncated; 15 / 6 = 2, raised to the step
      {0, 10, 1, 1, 1},          // 10 / 16 = 0, raised to the step
      {0, 255, 0, 15, 2},        // a zero step raises nothing
      {50, 50, 1, 1, 1},         // a single position
      {0, 0, 0, 1, 1},           // nothing to divide, no step: both at least 1
      {0, 31, 0, 1, 1},          // 1 is below 2, so it stays 1
      {0, 47, 0, 2, 1},          // 2 is kept; 2 / 6 = 0 becomes 1
      {0, 1000, 100, 100, 100},  // a coarse control step wins over both divisions
      {-100, 100, 1, 12, 2},     // negative minimum
      {10, 0, 1, 1, 1},          // max below min: -10 / 16 truncates toward zero
      {10, -100, 0, 1, 1},       // -110 / 16 = -6 stays below 2
  };
  // The rows share one test, so SCOPED_TRACE tags any failure with the range and step of its row.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.min) + ".." + std::to_string(c.max) + " step " +
                 std::to_string(c.step));
    SweepSteps steps = sweep_steps(c.min, c.max, c.step);
    EXPECT_EQ(steps.coarse, c.coarse);
    EXPECT_EQ(steps.fine, c.fine);
  }
}

// ---- the score of one frame ------------------------------------------------

// A 5 x 3 picture whose two measuring points (1, 1) and (3, 1) have the
// Laplacians -100 and 130: mean 15, variance 115² = 13225.
const std::uint8_t kLuma[3][5] = {
    {0, 10, 0, 0, 0},
    {20, 50, 30, 0, 40},
    {0, 40, 0, 60, 0},
};

// The luma at the start of each pixel; every other byte is noise that must
// not be read as luma.
v4l2::Frame small_frame(PixelFormat format) {
  // Bytes per pixel: YUYV puts luma in every second byte, while RAWRGB and GRAY are both laid out
  // here at three bytes a pixel with luma first.
  const std::size_t b = format == PixelFormat::YUYV ? 2 : 3;
  v4l2::Frame frame;
  frame.size = {5, 3};
  frame.format = format;
  // Every byte starts at 255, so a scorer that read a chroma or colour byte as luma would change
  // the result.
  frame.bytes.assign(5 * 3 * b, 255);
  for (std::size_t y = 0; y < 3; ++y)
    for (std::size_t x = 0; x < 5; ++x) frame.bytes[(y * 5 + x) * b] = kLuma[y][x];
  return frame;
}

TEST(FrameSharpness, VarianceOfTheLaplacianWorkedByHand) {
  // YUYV and RAWRGB give the hand-worked score, so each is read at its own stride and only its
  // luma bytes count.
  EXPECT_DOUBLE_EQ(frame_sharpness(small_frame(PixelFormat::YUYV)), 13225.0);
  EXPECT_DOUBLE_EQ(frame_sharpness(small_frame(PixelFormat::RAWRGB)), 13225.0);
  // The GRAY frame is built at three bytes a pixel too, and the same score shows that the scorer
  // reads GRAY at that stride.
  EXPECT_DOUBLE_EQ(frame_sharpness(small_frame(PixelFormat::GRAY)), 13225.0) << "3 bytes a pixel";

  // The last luma byte sits at (5 * 3 - 1) * 2 = 28: 29 bytes are enough,
  // 28 are not.
  v4l2::Frame cut = small_frame(PixelFormat::YUYV);
  cut.bytes.resize(29);
  EXPECT_DOUBLE_EQ(frame_sharpness(cut), 13225.0);
  cut.bytes.resize(28);
  // One byte short of the last luma, the frame cannot be measured and scores exactly 0 rather than
  // a partial variance.
  EXPECT_EQ(frame_sharpness(cut), 0.0);
}

TEST(FrameSharpness, FramesThatCannotBeMeasuredScoreZero) {
  // Builds a frame of the given size and format filled with one byte value; size is the byte
  // count, which these cases set apart from width and height.
  auto frame = [](std::uint32_t w, std::uint32_t h, PixelFormat format, std::size_t size,
                  std::uint8_t fill) {
    v4l2::Frame f;
    f.size = {w, h};
    f.format = format;
    f.bytes.assign(size, fill);
    return f;
  };
  // Noise, so that the Laplacian varies from point to point.
  std::vector<std::uint8_t> noise(640 * 480 * 2);
  // A fixed seed gives the same noise on every run; each byte is the top eight bits of the next
  // state.
  std::uint32_t seed = 12345;
  for (auto& byte : noise) {
    seed = seed * 1103515245u + 12345u;
    byte = static_cast<std::uint8_t>(seed >> 24);
  }
  // Its bytes vary, yet it scores 0, so two pixels of width are too few to measure.
  v4l2::Frame narrow = frame(2, 480, PixelFormat::YUYV, 0, 0);
  narrow.bytes = std::vector<std::uint8_t>(noise.begin(), noise.begin() + 2 * 480 * 2);
  // Likewise two rows of varying noise are too few to measure.
  v4l2::Frame flat_rows = frame(640, 2, PixelFormat::YUYV, 0, 0);
  flat_rows.bytes = std::vector<std::uint8_t>(noise.begin(), noise.begin() + 640 * 2 * 2);

  struct Case {
    const char* what;
    v4l2::Frame frame;
  } cases[] = {
      {"flat grey", frame(640, 480, PixelFormat::YUYV, 640 * 480 * 2, 0x80)},
      {"2 pixels wide", narrow},
      {"2 rows high", flat_rows},
      {"no bytes at all", frame(640, 480, PixelFormat::YUYV, 0, 0)},
      {"one pixel short", frame(640, 480, PixelFormat::YUYV, (640 * 480 - 1) * 2, 16)},
      // A compressed picture is far shorter than 3 bytes a pixel.
      {"MJPEG bytes", frame(640, 480, PixelFormat::MJPEG, 40000, 0xd8)},
  };
  // Each unmeasurable case gives exactly 0, the same score as a perfectly flat picture.
  for (const auto& c : cases) EXPECT_EQ(frame_sharpness(c.frame), 0.0) << c.what;

  // The same noise, whole, is far from flat.
  v4l2::Frame whole = frame(640, 480, PixelFormat::YUYV, 0, 0);
  // The full-size noise scores above 0, which shows the narrow and short cases failed because of
  // their shape, not their bytes.
  whole.bytes = noise;
  EXPECT_GT(frame_sharpness(whole), 0.0);
}

// ---- sweeps that succeed ---------------------------------------------------

struct SweepCase {
  // description is the simulated camera, samples the positions expected in visiting order, best
  // the focus left behind, and range the focus range the sweep reports.
  const char* name;
  std::string description;
  std::vector<std::int64_t> samples;
  std::int64_t best;
  std::int64_t range[2];
};

class Sweeps : public ::testing::TestWithParam<SweepCase> {};

// Checks the positions, where the focus is left, and the cost: one stream for the whole sweep and
// four frames per measured position.
TEST_P(Sweeps, VisitThePositionsAndLeaveTheFocusAtTheBest) {
  const SweepCase& c = GetParam();
  simcam::Simulation sim(c.description);
  simcam::ScopedSeam install(sim);
  auto sweep = focus_sweep("0");
  ASSERT_TRUE(sweep) << sweep.error();
  EXPECT_EQ(positions(*sweep), c.samples);
  EXPECT_EQ(sweep->focus, c.best);
  EXPECT_EQ(sweep->range[0], c.range[0]);
  EXPECT_EQ(sweep->range[1], c.range[1]);
  // The chosen score is the best one measured, and the first position that reached it.
  double best = -1.0;
  std::int64_t first_best = 0;
  for (const FocusSample& s : sweep->samples) {
    if (s.sharpness > best) {
      best = s.sharpness;
      first_best = s.focus;
    }
  }
  EXPECT_EQ(sweep->sharpness, best);
  EXPECT_EQ(first_best, c.best);

  // The best position is written back after the fine pass, and automatic focus is left off.
  EXPECT_EQ(sim.control_value(0, kFocusAbsolute), c.best);
  EXPECT_EQ(sim.control_value(0, kFocusAuto), 0) << "automatic focus switched off";
  simcam::Counters counters = sim.counters(0);
  EXPECT_EQ(counters.open_descriptors, 0);
  EXPECT_EQ(counters.streamons, 1);
  // For the first case, 17 coarse plus 7 fine positions make 24 samples and so 96 frames.
  EXPECT_EQ(counters.frames, static_cast<int>(4 * c.samples.size()))
      << "three to settle, one to score";
  expect_lock_free();
}

// The coarse pass runs from the minimum by the coarse step while it stays within the maximum
// (0..240 by 15 for 0..250). The fine pass runs from best minus coarse to best plus coarse,
// clipped to the range, by the fine step: best 120 gives 105..135 by 5, and a zero step gives
// 75..105 by 2 around 90. A single position is measured once per pass, and the default never moves
// the start.
INSTANTIATE_TEST_SUITE_P(
    Ranges, Sweeps,
    ::testing::Values(SweepCase{"peak_in_the_middle",
                                focus_camera(R"("min": 0, "max": 250, "step": 5, "default": 0)",
                                             R"(, "scene": {"peak": 120})"),
                                concat(range(0, 240, 15), range(105, 135, 5)),
                                120,
                                {0, 250}},
                      SweepCase{"unit_steps",
                                focus_camera(R"("min": 0, "max": 10, "step": 1, "default": 0)",
                                             R"(, "scene": {"peak": 7, "blurPerUnit": 1})"),
                                concat(range(0, 10, 1), {6, 7, 8}),
                                7,
                                {0, 10}},
                      SweepCase{"zero_step",
                                focus_camera(R"("min": 0, "max": 255, "step": 0, "default": 0)",
                                             R"(, "scene": {"peak": 90})"),
                                concat(range(0, 255, 15), range(75, 105, 2)),
                                90,
                                {0, 255}},
                      SweepCase{"single_position",
                                focus_camera(R"("min": 50, "max": 50, "step": 1, "default": 50)"),
                                {50, 50},
                                50,
                                {50, 50}},
                      SweepCase{"best_at_min_clips_the_window",
                                focus_camera(R"("min": 0, "max": 250, "step": 5, "default": 100)",
                                             R"(, "scene": {"peak": 0})"),
                                concat(range(0, 240, 15), range(0, 15, 5)),
                                0,
                                {0, 250}},
                      SweepCase{"best_at_max_clips_the_window",
                                focus_camera(R"("min": 0, "max": 250, "step": 5, "default": 0)",
                                             R"(, "scene": {"peak": 250})"),
                                concat(range(0, 240, 15), range(225, 250, 5)),
                                250,
                                {0, 250}},
                      SweepCase{"flat_frames_keep_the_first",
                                focus_camera(R"("min": 0, "max": 250, "step": 5, "default": 0)", "",
                                             R"({"fill": 128})"),
                                concat(range(0, 240, 15), range(0, 15, 5)),
                                0,
                                {0, 250}}),
    ByName{});

// A uniform fill of 128 leaves nothing to score at any position, so the reported best is 0 too.
TEST(Sweep, FlatFramesScoreZeroEverywhere) {
  simcam::Simulation sim(
      focus_camera(R"("min": 0, "max": 250, "step": 5)", "", R"({"fill": 128})"));
  simcam::ScopedSeam install(sim);
  auto sweep = focus_sweep("0");
  ASSERT_TRUE(sweep) << sweep.error();
  for (const FocusSample& s : sweep->samples) EXPECT_EQ(s.sharpness, 0.0) << s.focus;
  EXPECT_EQ(sweep->sharpness, 0.0);
}

TEST(Sweep, FailedSettlingFramesDoNotMatter) {
  // Grabs 1..3 are the frames thrown away before the first measurement.
  simcam::Simulation sim(focus_camera(
      R"("min": 0, "max": 10, "step": 1)",
      R"(, "scene": {"peak": 4, "blurPerUnit": 1}, "faults": {"failGrabs": [1, 2, 3]})"));
  simcam::ScopedSeam install(sim);
  // The failed grabs are not reported, and the sweep still finds the peak at 4.
  auto sweep = focus_sweep("0");
  ASSERT_TRUE(sweep) << sweep.error();
  EXPECT_EQ(sweep->focus, 4);
}

// sharpness_at is called directly, so the test holds the lock and starts the stream itself. Each
// call sets the focus, scores a frame and appends one sample to the caller's vector, which already
// holds an entry to show that nothing is replaced.
TEST(SharpnessAt, AppendsOneSampleOnSuccessAndNoneOnFailure) {
  simcam::Simulation sim(
      focus_camera(R"("min": 0, "max": 250, "step": 5)", R"(, "scene": {"peak": 120})"));
  simcam::ScopedSeam install(sim);
  std::lock_guard hold(CAMERA_LOCK);
  auto camera = open("0", {640, 480}, PixelFormat::YUYV);
  ASSERT_TRUE(camera) << camera.error();
  ASSERT_TRUE(camera->start_stream());
  std::vector<FocusSample> samples{{7, 1.5}};
  auto sharp = sharpness_at(*camera, kFocusAbsolute, 120, samples);
  ASSERT_TRUE(sharp) << sharp.error();
  auto blurred = sharpness_at(*camera, kFocusAbsolute, 0, samples);
  ASSERT_TRUE(blurred) << blurred.error();
  EXPECT_GT(*sharp, *blurred);
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[1].focus, 120);
  EXPECT_EQ(samples[1].sharpness, *sharp);
  EXPECT_EQ(samples[2].focus, 0);

  // 251 is above the control's maximum of 250, so the write is refused with the position in the
  // message, and the sample list stays at three.
  auto refused = sharpness_at(*camera, kFocusAbsolute, 251, samples);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("set focus 251: ")) << refused.error();
  EXPECT_EQ(samples.size(), 3u);
}

// ---- sweeps that fail ------------------------------------------------------

struct FailCase {
  const char* name;
  std::string description;
  std::string message;
  std::optional<std::int64_t> focus_auto_after;  // FocusAuto's value once the sweep ended
};

class FailedSweeps : public ::testing::TestWithParam<FailCase> {};

// Every failure returns a message rather than throwing, and still closes the camera, unmaps its
// buffers and releases the lock.
TEST_P(FailedSweeps, AnswerTheMessageAndGiveTheCameraBack) {
  const FailCase& c = GetParam();
  simcam::Simulation sim(c.description);
  simcam::ScopedSeam install(sim);
  auto sweep = focus_sweep("0");
  ASSERT_FALSE(sweep) << "sweep gave focus " << sweep->focus;
  EXPECT_EQ(sweep.error(), c.message);
  // FocusAuto shows how far the sweep got: 1 when it failed before touching any control, 0 once
  // automatic focus had been switched off, which a failure does not undo.
  EXPECT_EQ(sim.control_value(0, kFocusAuto), c.focus_auto_after);
  EXPECT_EQ(sim.counters(0).open_descriptors, 0);
  EXPECT_EQ(sim.counters(0).maps_outstanding(), 0);
  expect_lock_free();
}

// A camera with the automatic-focus switch and one other control but no focus control at all.
const std::string kNoFocus =
    R"({"devices": [{"number": 0, "formats": [{"format": "YUYV", "sizes": [[640, 480]]}],
        "controls": [{"id": "0x009a090c", "type": "BOOLEAN", "default": 1}, {"id": "0x00980900"}]}]})";

// measuring_grab fails grab 4, the first frame scored after the three settling ones; the open
// message puts the system text for EBUSY after the camera and the device path.
INSTANTIATE_TEST_SUITE_P(
    Failures, FailedSweeps,
    ::testing::Values(
        FailCase{"open", focus_camera(R"("max": 250)", R"(, "faults": {"open": "EBUSY"})"),
                 "open camera 0: cannot open /dev/video0: Device or resource busy (os error 16)",
                 1},
        FailCase{"no_focus", kNoFocus,
                 "camera 0 has no software-adjustable focus, so there is nothing to sweep. Its "
                 "focus is fixed or mechanical.",
                 1},
        FailCase{"stream_refused",
                 focus_camera(R"("max": 250)", R"(, "faults": {"streamOn": "EIO"})"),
                 "start stream: VIDIOC_STREAMON: Input/output error (os error 5)", 0},
        FailCase{"focus_write_refused",
                 focus_camera(R"("min": 0, "max": 250, "step": 5, "refuseWrite": "EIO")"),
                 "set focus 0: VIDIOC_S_EXT_CTRLS: Input/output error (os error 5)", 0},
        FailCase{"measuring_grab",
                 focus_camera(R"("max": 250)", R"(, "faults": {"failGrabs": [4]})"),
                 "grab: VIDIOC_DQBUF: Input/output error (os error 5)", 0},
        // A range whose maximum lies below its minimum measures nothing, and
        // the driver refuses the minimum as the final position.
        FailCase{"final_set", focus_camera(R"("min": 10, "max": 0, "default": 10)"),
                 "VIDIOC_S_EXT_CTRLS: Numerical result out of range (os error 34)", 0}),
    ByName{});

// Without a focus control, the sweep stops before writing any control or starting the stream.
TEST(FailedSweep, NoFocusLeavesFocusAutoUntouched) {
  simcam::Simulation sim(kNoFocus);
  simcam::ScopedSeam install(sim);
  ASSERT_FALSE(focus_sweep("0"));
  EXPECT_EQ(sim.counters(0).control_writes, 0);
  EXPECT_EQ(sim.counters(0).streamons, 0);
}

// A throw from the simulated grab escapes focus_sweep, yet the descriptor, the buffer mappings and
// the lock are all given back on the way out.
TEST(FailedSweep, ACrashInTheLibraryEndsTheSweepAndStillGivesTheCameraBack) {
  // Not even a frame that would be thrown away is guarded.
  simcam::Simulation sim(focus_camera(R"("max": 250)", R"(, "faults": {"crashGrabs": [2]})"));
  simcam::ScopedSeam install(sim);
  EXPECT_ANY_THROW((void)focus_sweep("0"));
  EXPECT_EQ(sim.counters(0).open_descriptors, 0);
  EXPECT_EQ(sim.counters(0).maps_outstanding(), 0);
  expect_lock_free();
}

// An id that is not a number is refused with a non-empty message before any device is opened.
TEST(FailedSweep, AnIdThatNamesNoCameraFailsToOpen) {
  simcam::Simulation sim(focus_camera(R"("max": 250)"));
  simcam::ScopedSeam install(sim);
  auto sweep = focus_sweep("screen");
  ASSERT_FALSE(sweep);
  EXPECT_FALSE(sweep.error().empty());
  EXPECT_EQ(sim.counters().opens, 0);
  expect_lock_free();
}

}  // namespace
}  // namespace ombrix::camera
