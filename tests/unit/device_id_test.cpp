// What a device id names: its four forms, told apart byte for byte.

#include "platform/device_id.hpp"

#include <gtest/gtest.h>

#include "support/case_name.hpp"

namespace ombrix {
namespace {

using ombrix::testing::ByName;

// One parameter set: a name for the generated test, the text, and the DeviceId that text must
// parse to.
struct Case {
  const char* name;
  std::string text;
  DeviceId id;
};

// TestWithParam lets INSTANTIATE_TEST_SUITE_P run the single body below once for each Case.
class DeviceIds : public ::testing::TestWithParam<Case> {};

// Each text must parse to its id, and writing that id must give the same text back, so nothing is
// lost in either direction.
TEST_P(DeviceIds, NameTheirDeviceAndWriteBackAsTheyCame) {
  const Case& c = GetParam();
  // The streamed text names the failing input, which matters because some texts are empty or only
  // a space.
  EXPECT_EQ(parse_device_id(c.text), c.id) << c.text;
  EXPECT_EQ(device_id_text(c.id), c.text);
}

// Prefixes match only in exact lowercase, and the rest after "net:" or "live:" is kept verbatim,
// colons included. A camera index comes only from an optional single '+' and decimal digits
// fitting in 32 bits, so 4294967295 gets an index and 4294967296 does not.
INSTANTIATE_TEST_SUITE_P(
    Forms, DeviceIds,
    ::testing::Values(Case{"screen", "screen", ScreenId{}},
                      // Only the six exact bytes are the screen; anything else is a camera.
                      Case{"screen_capitalised", "Screen", CameraId{"Screen", {}}},
                      Case{"screen_and_space", "screen ", CameraId{"screen ", {}}},
                      Case{"empty", "", CameraId{"", {}}}, Case{"space", " ", CameraId{" ", {}}},
                      Case{"network", "net:phone", NetworkId{"phone"}},
                      Case{"network_name_keeps_its_case", "net:Phone", NetworkId{"Phone"}},
                      Case{"network_without_name", "net:", NetworkId{""}},
                      Case{"network_name_with_colon", "net:a:b", NetworkId{"a:b"}},
                      Case{"network_prefix_capitalised", "NET:phone", CameraId{"NET:phone", {}}},
                      Case{"net_without_colon", "net", CameraId{"net", {}}},
                      Case{"live", "live:phone", LiveId{"phone"}},
                      Case{"live_without_name", "live:", LiveId{""}},
                      Case{"live_name_with_network_prefix", "live:net:x", LiveId{"net:x"}},
                      Case{"live_prefix_capitalised", "Live:phone", CameraId{"Live:phone", {}}},
                      // Camera ids keep their text; the index is what /dev/videoN they name.
                      Case{"camera_zero", "0", CameraId{"0", 0}},
                      Case{"camera_plus_sign", "+3", CameraId{"+3", 3}},
                      Case{"camera_leading_zero", "03", CameraId{"03", 3}},
                      Case{"camera_largest", "4294967295", CameraId{"4294967295", 4294967295u}},
                      Case{"camera_beyond_32_bits", "4294967296", CameraId{"4294967296", {}}},
                      Case{"camera_minus_sign", "-3", CameraId{"-3", {}}},
                      Case{"camera_two_plus_signs", "++3", CameraId{"++3", {}}},
                      Case{"camera_plus_alone", "+", CameraId{"+", {}}},
                      Case{"camera_trailing_space", "3 ", CameraId{"3 ", {}}},
                      Case{"camera_device_path", "/dev/video0", CameraId{"/dev/video0", {}}}),
    ByName{});

}  // namespace
}  // namespace ombrix
