// The control table: finding a knob by a loosely written name, reading a
// knob through its candidate controls, and writing one with its range check.

#include <gtest/gtest.h>

#include "camera/access.hpp"
#include "camera/controls.hpp"
#include "simcam/simcam.hpp"
#include "support/case_name.hpp"

namespace ombrix::camera {
namespace {

using ombrix::testing::ByName;

// Control ids the knob table uses; Focus names the relative control as its own and the absolute
// one as its only raw fallback, as the table test below pins down.
constexpr std::uint32_t kFocusRelative = 0x009a090b;
constexpr std::uint32_t kFocusAbsolute = 0x009a090a;
constexpr std::uint32_t kFocusAuto = 0x009a090c;
constexpr std::uint32_t kZoomAbsolute = 0x009a090d;
constexpr std::uint32_t kBrightness = 0x00980900;

// Wraps the given control entries, already comma-joined JSON objects, in a simulated description
// with a single device numbered 0, so every test here opens camera "0".
std::string camera_with_controls(const std::string& controls) {
  return R"({"devices": [{"number": 0, "controls": [)" + controls + "]}]}";
}

// Looks a knob up by its exact table name, not through find_knob, so these tests do not rest on
// the loose matching checked elsewhere; an unknown name throws, failing the test instead of
// returning a reference to nothing.
const Knob& knob(std::string_view name) {
  for (const Knob& k : KNOBS)
    if (k.name == name) return k;
  throw std::invalid_argument("no knob " + std::string(name));
}

// Probes the shared camera lock after a call that should have released it: a successful try_lock
// is undone at once, so later tests find the lock as before, and a failed one is reported without
// stopping the test.
void expect_lock_free() {
  if (CAMERA_LOCK.try_lock())
    CAMERA_LOCK.unlock();
  else
    ADD_FAILURE() << "the camera lock is still held";
}

// Pins the table order, which decides which knob a prefix or an empty name picks, the order of
// read_controls, and the list in the unknown-name message, so reordering the table changes all of
// them.
TEST(Knobs, TableOrderNamesAndIds) {
  std::vector<std::string> names;
  for (const Knob& k : KNOBS) names.emplace_back(k.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Focus", "FocusAuto", "Zoom", "Pan", "Tilt",
                                             "Exposure", "Brightness", "Contrast", "Saturation",
                                             "Sharpness", "Gain", "WhiteBalance"}));
  EXPECT_EQ(knob("Focus").control, kFocusRelative);
  ASSERT_EQ(knob("Focus").raw.size(), 1u);
  EXPECT_EQ(knob("Focus").raw[0], kFocusAbsolute);
  // FocusAuto has no primary control, yet the read tests below answer it with kFocusAuto, so only
  // its other candidates can answer it.
  EXPECT_FALSE(knob("FocusAuto").control.has_value());
  EXPECT_EQ(knob("Exposure").raw[0], 0x009a0902u);
  EXPECT_EQ(knob("WhiteBalance").control, 0x0098091au);
  // Gain has no raw fallback, so only its primary control can answer it.
  EXPECT_TRUE(knob("Gain").raw.empty());
}

struct FindCase {
  const char* name;
  std::string text;
  const char* found;  // nullptr: none
};

class FindKnob : public ::testing::TestWithParam<FindCase> {};

// Matching, as the cases show: case is ignored, spaces, underscores and hyphens are dropped, and
// the text may be any prefix of a name; when several names share the prefix, the first in table
// order wins, so "s" gives Saturation over Sharpness and the empty text gives Focus.
TEST_P(FindKnob, LooseNameFindsTheKnob) {
  const Knob* found = find_knob(GetParam().text);
  if (!GetParam().found) {
    // The streamed name is only evaluated when the check fails, that is when found is not null,
    // and shows which knob matched.
    EXPECT_EQ(found, nullptr) << found->name;
  } else {
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->name, GetParam().found);
  }
}

// The failing cases are an unknown word, text longer than every name, a tab (only space,
// underscore and hyphen act as separators), and non-ASCII letters, which match nothing.
INSTANTIATE_TEST_SUITE_P(
    Names, FindKnob,
    ::testing::Values(FindCase{"exact", "Focus", "Focus"}, FindCase{"lower_case", "focus", "Focus"},
                      FindCase{"space_between_words", "focus auto", "FocusAuto"},
                      FindCase{"upper_case_and_underscore", "FOCUS_AUTO", "FocusAuto"},
                      FindCase{"hyphen_between_words", "focus-auto", "FocusAuto"},
                      FindCase{"two_words", "white balance", "WhiteBalance"},
                      FindCase{"prefix", "foc", "Focus"},
                      FindCase{"prefix_of_the_longer_name", "focusa", "FocusAuto"},
                      FindCase{"letter_shared_by_two", "s", "Saturation"},
                      FindCase{"two_letters_decide", "sh", "Sharpness"},
                      FindCase{"letter_t", "t", "Tilt"}, FindCase{"letter_c", "c", "Contrast"},
                      FindCase{"empty", "", "Focus"}, FindCase{"separators_only", "-_ ", "Focus"},
                      FindCase{"spaces_everywhere", "  z o o m  ", "Zoom"},
                      FindCase{"upper_case", "GAIN", "Gain"}, FindCase{"unknown", "iris", nullptr},
                      FindCase{"longer_than_any_name", "focusautox", nullptr},
                      FindCase{"tab_is_no_separator", "zoom\t", nullptr},
                      FindCase{"sharp_s", "\xc3\x9f", nullptr},
                      FindCase{"non_ascii_letter", "F\xc3\xb6", nullptr}),
    ByName{});

// With only the absolute focus control present, the relative primary is passed over; the answer
// carries the knob's name together with the id that actually answered, which is where a later
// write goes.
TEST(ReadControl, AbsoluteOnlyFocusIsReadFromTheAbsoluteControl) {
  simcam::Simulation sim(camera_with_controls(
      R"({"id": "0x009a090a", "min": 0, "max": 250, "step": 5, "default": 0, "value": 35})"));
  simcam::ScopedSeam install(sim);
  auto camera = open("0", {640, 480}, PixelFormat::MJPEG);
  ASSERT_TRUE(camera.ok()) << camera.error();
  auto read = read_control(*camera, knob("Focus"));
  ASSERT_TRUE(read.has_value());
  // ReadControl holds the reported info, in the order name, type, min, max, step, default, value,
  // and then the id that answered.
  EXPECT_EQ(*read, (ReadControl{{"Focus", "int", 0, 250, 5, 0, 35}, kFocusAbsolute}));
}

struct CandidateCase {
  const char* name;
  std::string controls;
  std::optional<std::uint32_t> answered;  // none: the knob is absent
};

class FocusCandidates : public ::testing::TestWithParam<CandidateCase> {};

// Focus candidates are tried in order, relative then absolute; a candidate that crashes, cannot be
// read, is a button or is flagged disabled is passed over, and when none is left the knob is
// absent rather than an error.
TEST_P(FocusCandidates, FirstReadableCandidateAnswers) {
  simcam::Simulation sim(camera_with_controls(GetParam().controls));
  simcam::ScopedSeam install(sim);
  auto camera = open("0", {640, 480}, PixelFormat::MJPEG);
  ASSERT_TRUE(camera.ok()) << camera.error();
  auto read = read_control(*camera, knob("Focus"));
  // Reduces the read to the answering id, so present and absent cases compare in one expectation.
  EXPECT_EQ(read ? std::optional(read->id) : std::nullopt, GetParam().answered);
  if (read) {
    // Whichever control answered, the info carries the knob's table name.
    EXPECT_EQ(read->info.name, "Focus");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FocusCandidates,
    ::testing::Values(
        CandidateCase{"both", R"({"id": "0x009a090a"}, {"id": "0x009a090b", "min": -1, "max": 1})",
                      kFocusRelative},
        CandidateCase{"relative_crashes",
                      R"({"id": "0x009a090a"}, {"id": "0x009a090b", "crash": true})",
                      kFocusAbsolute},
        CandidateCase{"relative_unreadable",
                      R"({"id": "0x009a090a"}, {"id": "0x009a090b", "unreadable": true})",
                      kFocusAbsolute},
        CandidateCase{"relative_is_a_button",
                      R"({"id": "0x009a090a"}, {"id": "0x009a090b", "type": "BUTTON"})",
                      kFocusAbsolute},
        CandidateCase{"relative_disabled",
                      R"({"id": "0x009a090a"}, {"id": "0x009a090b", "flags": ["disabled"]})",
                      kFocusAbsolute},
        CandidateCase{"both_crash",
                      R"({"id": "0x009a090a", "crash": true}, {"id": "0x009a090b", "crash": true})",
                      std::nullopt},
        CandidateCase{"none", R"({"id": "0x00980900"})", std::nullopt}),
    ByName{});

// A boolean control is reported with the type "bool" and the range 0..1 in steps of 1.
TEST(ReadControl, BooleanFocusAutoOnByDefault) {
  simcam::Simulation sim(
      camera_with_controls(R"({"id": "0x009a090c", "type": "BOOLEAN", "default": 1, "value": 1})"));
  simcam::ScopedSeam install(sim);
  auto camera = open("0", {640, 480}, PixelFormat::MJPEG);
  ASSERT_TRUE(camera.ok()) << camera.error();
  auto read = read_control(*camera, knob("FocusAuto"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, (ReadControl{{"FocusAuto", "bool", 0, 1, 1, 1, 1}, kFocusAuto}));
}

// The driver lists brightness first and adds a control no knob uses; the result follows the table
// order, drops the stray control, reports a menu as "int", and gives back 1 and 0 for a step or
// default that the description leaves out.
TEST(ReadControls, KnobsInTableOrderWhateverTheDriverOrder) {
  simcam::Simulation sim(camera_with_controls(R"(
      {"id": "0x00980900", "min": -64, "max": 64, "value": -3},
      {"id": "0x0098091a", "min": 2800, "max": 6500, "step": 10, "default": 4600, "value": 5000},
      {"id": "0x009a090c", "type": "BOOLEAN", "default": 1, "value": 0},
      {"id": "0x009a090d", "type": "MENU", "min": 0, "max": 3, "value": 2},
      {"id": "0x00980920", "min": 0, "max": 10})"));
  simcam::ScopedSeam install(sim);
  auto camera = open("0", {640, 480}, PixelFormat::MJPEG);
  ASSERT_TRUE(camera.ok()) << camera.error();
  EXPECT_EQ(read_controls(*camera),
            (std::vector<ReadControl>{
                {{"FocusAuto", "bool", 0, 1, 1, 1, 0}, kFocusAuto},
                {{"Zoom", "int", 0, 3, 1, 0, 2}, kZoomAbsolute},
                {{"Brightness", "int", -64, 64, 1, 0, -3}, kBrightness},
                {{"WhiteBalance", "int", 2800, 6500, 10, 4600, 5000}, 0x0098091a},
            }));
}

// list_controls takes the lock and opens the camera itself: the crashing relative focus gives way
// to the absolute one, and values missing from the description come back as 0 and 1.
TEST(ListControls, AllReadableKnobsUnderTheLockWithTheCameraClosedAfter) {
  simcam::Simulation sim(camera_with_controls(
      R"({"id": "0x009a090b", "crash": true}, {"id": "0x009a090a", "max": 250, "value": 9},
         {"id": "0x00980902", "max": 100, "value": 50})"));
  simcam::ScopedSeam install(sim);
  auto listed = list_controls("0");
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(*listed, (std::vector<ControlInfo>{{"Focus", "int", 0, 250, 1, 0, 9},
                                               {"Saturation", "int", 0, 100, 1, 0, 50}}));
  // One open and no descriptor left mean the camera was opened once for the whole list and closed
  // before returning.
  EXPECT_EQ(sim.counters().opens, 1);
  EXPECT_EQ(sim.counters().open_descriptors, 0);
  expect_lock_free();
}

// A camera with only controls that no knob uses makes the listing succeed with nothing in it
// rather than fail.
TEST(ListControls, CameraWithoutAnyKnobGivesTheEmptyList) {
  simcam::Simulation sim(camera_with_controls(R"({"id": "0x00980920"}, {"id": "0x009a0901"})"));
  simcam::ScopedSeam install(sim);
  auto listed = list_controls("0");
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_TRUE(listed->empty());
}

// An open fault becomes the error of both list_controls and set_control_by_name, with the same
// "open camera N" prefix around the system message, and the lock is released on this path too.
TEST(ListControls, CameraThatCannotBeOpenedGivesTheOpenMessage) {
  simcam::Simulation sim(R"({"devices": [{"number": 0, "faults": {"open": "EBUSY"}}]})");
  simcam::ScopedSeam install(sim);
  auto listed = list_controls("0");
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(), "open camera 0: " + v4l2::os_error("cannot open /dev/video0", EBUSY));
  auto set = set_control_by_name("0", "zoom", 1);
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error(), listed.error());
  expect_lock_free();
}

// A zoom control with the range 100..500, step 10 and current value 100, shared by the write
// tests.
constexpr const char* kZoom =
    R"({"id": "0x009a090d", "min": 100, "max": 500, "step": 10, "default": 100, "value": 100})";

struct ZoomCase {
  const char* name;
  std::int64_t value;
  std::optional<std::string> refused;  // none: written
};

class SetZoom : public ::testing::TestWithParam<ZoomCase> {};

// Both bounds are accepted. A refused value writes nothing and leaves 100 in place. An accepted
// one returns the info read before the write, so its value is still 100 while the simulated
// control holds the new value.
TEST_P(SetZoom, BoundsAreIncludedAndTheAnswerIsTheStateBefore) {
  simcam::Simulation sim(camera_with_controls(kZoom));
  simcam::ScopedSeam install(sim);
  auto set = set_control_by_name("0", "zoom", GetParam().value);
  if (GetParam().refused) {
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error(), *GetParam().refused);
    EXPECT_EQ(sim.counters().control_writes, 0);
    EXPECT_EQ(sim.control_value(0, kZoomAbsolute), 100);
  } else {
    ASSERT_TRUE(set.ok()) << set.error();
    EXPECT_EQ(*set, (ControlInfo{"Zoom", "int", 100, 500, 10, 100, 100}));
    EXPECT_EQ(sim.control_value(0, kZoomAbsolute), GetParam().value);
  }
  EXPECT_EQ(sim.counters().open_descriptors, 0);
  expect_lock_free();
}

// The most negative int64 is spelled -9223372036854775807 - 1 because the literal
// 9223372036854775808 does not fit the type; the refusal message still prints it in full.
INSTANTIATE_TEST_SUITE_P(
    Values, SetZoom,
    ::testing::Values(ZoomCase{"inside", 300, {}}, ZoomCase{"maximum", 500, {}},
                      ZoomCase{"minimum", 100, {}},
                      ZoomCase{"above_maximum", 501, "Zoom takes 100..500, got 501"},
                      ZoomCase{"below_minimum", 99, "Zoom takes 100..500, got 99"},
                      ZoomCase{"most_negative", -9223372036854775807 - 1,
                               "Zoom takes 100..500, got -9223372036854775808"}),
    ByName{});

// The name is resolved first: an unknown name is refused with the whole table, in its order,
// before any camera is opened.
TEST(SetControl, UnknownNameIsRefusedBeforeAnyCameraIsOpened) {
  simcam::Simulation sim(camera_with_controls(kZoom));
  simcam::ScopedSeam install(sim);
  auto set = set_control_by_name("0", "Iris", 3);
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error(),
            "no control called 'Iris'. This build knows: Focus, FocusAuto, Zoom, Pan, Tilt, "
            "Exposure, Brightness, Contrast, Saturation, Sharpness, Gain, WhiteBalance");
  EXPECT_EQ(sim.counters().opens, 0);
}

// An empty name resolves to Focus. With the relative control unreadable, the absolute one answers
// the read and also takes the write, while the returned info still shows the value 10 from before.
TEST(SetControl, EmptyNameWritesFocusWhereItWasRead) {
  simcam::Simulation sim(camera_with_controls(
      R"({"id": "0x009a090a", "max": 250, "value": 10}, {"id": "0x009a090b", "unreadable": true})"));
  simcam::ScopedSeam install(sim);
  auto set = set_control_by_name("0", "", 120);
  ASSERT_TRUE(set.ok()) << set.error();
  EXPECT_EQ(set->name, "Focus");
  EXPECT_EQ(set->value, 10);
  EXPECT_EQ(sim.control_value(0, kFocusAbsolute), 120);
}

// The boolean control is written with the plain integer 0; the answer keeps the state from before,
// value 1.
TEST(SetControl, BooleanReceivesTheInteger) {
  simcam::Simulation sim(
      camera_with_controls(R"({"id": "0x009a090c", "type": "BOOLEAN", "default": 1, "value": 1})"));
  simcam::ScopedSeam install(sim);
  auto set = set_control_by_name("0", "focus_auto", 0);
  ASSERT_TRUE(set.ok()) << set.error();
  EXPECT_EQ(*set, (ControlInfo{"FocusAuto", "bool", 0, 1, 1, 1, 1}));
  EXPECT_EQ(sim.control_value(0, kFocusAuto), 0);
}

// apply_control works on a camera the test has already opened. A knob with no answering control is
// refused by name, and a write the driver refuses is wrapped with the knob and value, leaving the
// control at 128.
TEST(ApplyControl, MissingKnobAndRefusedWrite) {
  simcam::Simulation sim(camera_with_controls(
      R"({"id": "0x00980900", "min": 0, "max": 255, "value": 128, "refuseWrite": "EIO"})"));
  simcam::ScopedSeam install(sim);
  auto camera = open("0", {640, 480}, PixelFormat::MJPEG);
  ASSERT_TRUE(camera.ok()) << camera.error();

  auto missing = apply_control(*camera, knob("Zoom"), 200);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "this camera has no Zoom control");

  auto refused = apply_control(*camera, knob("Brightness"), 200);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "set Brightness = 200: " + v4l2::os_error("VIDIOC_S_EXT_CTRLS", EIO));
  EXPECT_EQ(sim.control_value(0, kBrightness), 128);
}

}  // namespace
}  // namespace ombrix::camera
