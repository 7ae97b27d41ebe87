// Controls through the extended control calls: every type, the flags that
// hide a control, the older query call, and writes checked by the driver.

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <stdexcept>

#include "platform/v4l2/v4l2.hpp"
#include "simcam/simcam.hpp"
#include "support/case_name.hpp"

namespace ombrix::v4l2 {
namespace {

using ombrix::testing::ByName;

// One control of each kind, ids ascending; the comment says what the library should make of it.
constexpr const char* kControls = R"([
  {"id": 9963776, "type": "INTEGER", "min": -64, "max": 64, "step": 1, "default": 0, "value": -5},
  {"id": 9963777, "type": "U8", "min": 0, "max": 255, "step": 1, "default": 32, "value": 200},
  {"id": 9963778, "type": "U16", "min": 0, "max": 65535, "step": 1, "default": 7, "value": 65000},
  {"id": 9963779, "type": "U32", "min": 0, "max": 4000000000, "step": 1, "default": 1, "value": 3000000000},
  {"id": 9963780, "type": "MENU", "min": 0, "max": 3, "step": 1, "default": 1, "value": 2},
  {"id": 9963781, "type": "INTEGER_MENU", "min": 0, "max": 4, "step": 1, "default": 0, "value": 4},
  {"id": 9963782, "type": "INTEGER64", "min": -1099511627776, "max": 1099511627776, "step": 2,
   "default": 0, "value": 1099511627774},
  {"id": 9963783, "type": "BOOLEAN", "default": 1, "value": 0},
  {"id": 9963784, "type": "BUTTON"},
  {"id": 9963785, "type": "STRING", "min": 0, "max": 31, "step": 1},
  {"id": 9963786, "type": "INTEGER", "flags": ["disabled"]},
  {"id": 9963787, "type": "INTEGER", "unreadable": true},
  {"id": 9963788, "type": "INTEGER", "flags": ["inactive"], "value": 9},
  {"id": 9963789, "type": "INTEGER", "flags": ["read-only"], "value": 4},
  {"id": 9963790, "type": "INTEGER", "min": 0, "max": 100, "step": 10, "value": 50},
  {"id": 10092545, "type": "CTRL_CLASS"}
])";
// The ids in kControls run from kBase plus 0 to kBase plus 14 (9963776 equals kBase); only the
// CTRL_CLASS entry lies outside that run.
constexpr std::uint32_t kBase = 0x00980900;

// Puts kControls on device 0. With extended_query false it adds the noExtendedQuery fault, so the
// camera has to use the older query call.
std::string camera_json(bool extended_query = true) {
  return std::string(R"({"devices": [{"number": 0, "controls": )") + kControls +
         (extended_query ? "" : R"(, "faults": {"noExtendedQuery": true})") + "}]}";
}

// A wrong alternative is recorded as a failure, and a default IntegerControl is returned instead
// of letting std::get throw, so the caller's remaining checks still run.
IntegerControl integer(const ControlDescription& d) {
  EXPECT_TRUE(std::holds_alternative<IntegerControl>(d));
  return std::holds_alternative<IntegerControl>(d) ? std::get<IntegerControl>(d) : IntegerControl{};
}

struct IntegerCase {
  const char* name;
  std::uint32_t id;
  // Expected min, max, step, default and value, matching the order in kControls.
  IntegerControl expected;
};

class IntegerTypes : public ::testing::TestWithParam<IntegerCase> {};

// Each case builds its own simulation and opens device 0, so no value written by one case is seen
// by another; all five described fields are compared.
TEST_P(IntegerTypes, DescribeRangeAndCurrentValue) {
  simcam::Simulation sim(camera_json());
  simcam::ScopedSeam install(sim);
  auto camera = Camera::open(0u, {});
  ASSERT_TRUE(camera.ok());
  auto read = camera->read_control(GetParam().id);
  ASSERT_TRUE(read.ok()) << read.error();
  IntegerControl got = integer(*read), want = GetParam().expected;
  EXPECT_EQ(got.min, want.min);
  EXPECT_EQ(got.max, want.max);
  EXPECT_EQ(got.step, want.step);
  EXPECT_EQ(got.default_value, want.default_value);
  EXPECT_EQ(got.value, want.value);
}

// The inactive control has only a value in its JSON, yet the test expects range 0 to 255, step 1
// and default 0. An inactive control is still read, while a disabled one is not.
INSTANTIATE_TEST_SUITE_P(
    Cases, IntegerTypes,
    ::testing::Values(
        IntegerCase{"integer", kBase + 0, {-64, 64, 1, 0, -5}},
        IntegerCase{"u8", kBase + 1, {0, 255, 1, 32, 200}},
        IntegerCase{"u16", kBase + 2, {0, 65535, 1, 7, 65000}},
        IntegerCase{"u32", kBase + 3, {0, 4000000000, 1, 1, 3000000000}},
        IntegerCase{"menu", kBase + 4, {0, 3, 1, 1, 2}},
        IntegerCase{"integer_menu", kBase + 5, {0, 4, 1, 0, 4}},
        IntegerCase{"integer64", kBase + 6, {-1099511627776, 1099511627776, 2, 0, 1099511627774}},
        IntegerCase{"inactive", kBase + 12, {0, 255, 1, 0, 9}}),
    ByName{});

// BOOLEAN becomes a BooleanControl carrying the JSON's default 1 and value 0 as true and false.
// BUTTON and STRING, at kBase plus 8 and 9, come back as OtherControl rather than errors.
TEST(Controls, BooleanAndOtherKinds) {
  simcam::Simulation sim(camera_json());
  simcam::ScopedSeam install(sim);
  auto camera = Camera::open(0u, {});
  ASSERT_TRUE(camera.ok());
  auto boolean = camera->read_control(kBase + 7);
  ASSERT_TRUE(boolean.ok());
  ASSERT_TRUE(std::holds_alternative<BooleanControl>(*boolean));
  EXPECT_TRUE(std::get<BooleanControl>(*boolean).default_value);
  EXPECT_FALSE(std::get<BooleanControl>(*boolean).value);
  for (std::uint32_t id : {kBase + 8, kBase + 9}) {
    auto other = camera->read_control(id);
    ASSERT_TRUE(other.ok()) << id;
    EXPECT_TRUE(std::holds_alternative<OtherControl>(*other)) << id;
  }
}

// Each failure has its own message. Disabled is reported by the library, the unreadable control
// carries the extended get call's errno text and number, and an absent id is named in hex.
TEST(Controls, DisabledUnreadableAndAbsentAreErrors) {
  simcam::Simulation sim(camera_json());
  simcam::ScopedSeam install(sim);
  auto camera = Camera::open(0u, {});
  ASSERT_TRUE(camera.ok());
  struct {
    std::uint32_t id;
    const char* reason;
  } cases[] = {
      {kBase + 10, "control 0x0098090a is disabled"},
      {kBase + 11, "VIDIOC_G_EXT_CTRLS for control 0x0098090b: Input/output error (os error 5)"},
      {0x009a090a, "the camera has no control 0x009a090a"},
  };
  for (const auto& c : cases) {
    auto read = camera->read_control(c.id);
    ASSERT_FALSE(read.ok()) << c.id;
    EXPECT_EQ(read.error(), c.reason);
  }
}

// A crash in the simulated device escapes read_control as std::runtime_error instead of an error
// result.
TEST(Controls, CrashingReadThrowsOutOfTheLibrary) {
  simcam::Simulation sim(R"({"devices": [{"number": 0, "controls": [
      {"id": "0x009a090a", "crash": true}]}]})");
  simcam::ScopedSeam install(sim);
  auto camera = Camera::open(0u, {});
  ASSERT_TRUE(camera.ok());
  EXPECT_THROW(camera->read_control(0x009a090a), std::runtime_error);
}

// Keeps only the ids, in order, so listings compare as plain vectors.
std::vector<std::uint32_t> ids(
    const std::vector<std::pair<std::uint32_t, ControlDescription>>& all) {
  std::vector<std::uint32_t> out;
  for (const auto& [id, description] : all) out.push_back(id);
  return out;
}

TEST(Controls, EnumerationKeepsReadableOnesInDriverOrder) {
  simcam::Simulation sim(camera_json());
  simcam::ScopedSeam install(sim);
  auto camera = Camera::open(0u, {});
  ASSERT_TRUE(camera.ok());
  auto all = camera->controls();
  // Left out: the button (write-only), disabled, unreadable and the class heading.
  const std::vector<std::uint32_t> expected = {kBase + 0, kBase + 1,  kBase + 2,  kBase + 3,
                                               kBase + 4, kBase + 5,  kBase + 6,  kBase + 7,
                                               kBase + 9, kBase + 12, kBase + 13, kBase + 14};
  EXPECT_EQ(ids(all), expected);
  // all[6] is the INTEGER64 control, whose 64-bit value survives enumeration unchanged.
  EXPECT_EQ(integer(all[6].second).value, 1099511627774);
}

// With the extended query faulted, plain integers still read their range and value. The listing
// keeps kBase plus 0, 4, 5, 6, 7, 9, 12, 13 and 14; compared with the extended listing, the U8,
// U16 and U32 controls drop out.
TEST(Controls, OlderQueryCallStillServes) {
  simcam::Simulation sim(camera_json(false));
  simcam::ScopedSeam install(sim);
  auto camera = Camera::open(0u, {});
  ASSERT_TRUE(camera.ok());
  auto read = camera->read_control(kBase + 0);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(integer(*read).min, -64);
  EXPECT_EQ(integer(*read).value, -5);
  // The old call knows no compound controls; INTEGER64 keeps its value but not its range.
  auto wide = camera->read_control(kBase + 6);
  ASSERT_TRUE(wide.ok()) << wide.error();
  EXPECT_EQ(integer(*wide).value, 1099511627774);
  auto all = ids(camera->controls());
  EXPECT_EQ(all, (std::vector<std::uint32_t>{kBase + 0, kBase + 4, kBase + 5, kBase + 6, kBase + 7,
                                             kBase + 9, kBase + 12, kBase + 13, kBase + 14}));
}

struct WriteCase {
  const char* name;
  std::uint32_t id;
  std::int64_t value;
  const char* reason;  // nullptr: accepted
  // What the simulation should hold after an accepted write. It can differ from value: on the
  // control with step 10, writing 44 stores 40.
  std::int64_t stored = 0;
};

class Writes : public ::testing::TestWithParam<WriteCase> {};

// A refused write must leave the stored value as it was and control_writes at 0. An accepted write
// must store the expected value and count exactly one write.
TEST_P(Writes, AreCheckedByTheDriver) {
  const WriteCase& c = GetParam();
  simcam::Simulation sim(camera_json());
  simcam::ScopedSeam install(sim);
  auto camera = Camera::open(0u, {});
  ASSERT_TRUE(camera.ok());
  auto before = sim.control_value(0, c.id);
  auto written = camera->set_control(c.id, c.value);
  if (c.reason) {
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), c.reason);
    EXPECT_EQ(sim.control_value(0, c.id), before);
    EXPECT_EQ(sim.counters().control_writes, 0);
  } else {
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(sim.control_value(0, c.id), c.stored);
    EXPECT_EQ(sim.counters().control_writes, 1);
  }
}

// Bounds are inclusive: 64 and -64 pass while 65 fails with the driver's range error. A 64-bit
// value one step past its maximum fails the same way. 3999999999 exceeds a signed 32-bit int yet
// must be stored intact. An unknown id fails with the library's own message rather than an ioctl
// error.
INSTANTIATE_TEST_SUITE_P(
    Cases, Writes,
    ::testing::Values(
        WriteCase{"integer_maximum", kBase + 0, 64, nullptr, 64},
        WriteCase{"integer_minimum", kBase + 0, -64, nullptr, -64},
        WriteCase{"integer_above_maximum", kBase + 0, 65,
                  "VIDIOC_S_EXT_CTRLS: Numerical result out of range (os error 34)"},
        WriteCase{"integer64_minimum", kBase + 6, -1099511627776, nullptr, -1099511627776},
        WriteCase{"integer64_above_maximum", kBase + 6, 1099511627778,
                  "VIDIOC_S_EXT_CTRLS: Numerical result out of range (os error 34)"},
        WriteCase{"u8", kBase + 1, 17, nullptr, 17},
        WriteCase{"u32_beyond_int32", kBase + 3, 3999999999, nullptr, 3999999999},
        WriteCase{"boolean", kBase + 7, 1, nullptr, 1},
        WriteCase{"menu_last_item", kBase + 4, 3, nullptr, 3},
        WriteCase{"menu_beyond_last_item", kBase + 4, 4,
                  "VIDIOC_S_EXT_CTRLS: Numerical result out of range (os error 34)"},
        WriteCase{"rounded_to_the_step", kBase + 14, 44, nullptr, 40},
        WriteCase{"read_only", kBase + 13, 1,
                  "VIDIOC_S_EXT_CTRLS: Permission denied (os error 13)"},
        WriteCase{"disabled", kBase + 10, 1, "VIDIOC_S_EXT_CTRLS: Invalid argument (os error 22)"},
        WriteCase{"unknown_control", 0x009a090a, 1, "the camera has no control 0x009a090a"}),
    ByName{});

// refuseWrite makes the simulation fail the write with EIO even though 300 lies in range, and the
// error names the call and keeps the driver's errno text; the stored value stays 100.
TEST(Controls, RefusedWriteCarriesTheDriversReason) {
  simcam::Simulation sim(R"({"devices": [{"number": 0, "controls": [
      {"id": "0x009a090d", "min": 100, "max": 500, "value": 100, "refuseWrite": "EIO"}]}]})");
  simcam::ScopedSeam install(sim);
  auto camera = Camera::open(0u, {});
  ASSERT_TRUE(camera.ok());
  auto written = camera->set_control(0x009a090d, 300);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "VIDIOC_S_EXT_CTRLS: Input/output error (os error 5)");
  EXPECT_EQ(sim.control_value(0, 0x009a090d), 100);
}

}  // namespace
}  // namespace ombrix::v4l2
