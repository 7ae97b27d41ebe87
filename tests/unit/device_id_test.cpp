// What a device id names: its four forms, told apart byte for byte.

#include "platform/device_id.hpp"

#include <gtest/gtest.h>

namespace ombrix {
namespace {

struct Case {
  std::string text;
  DeviceId id;
};

class DeviceIds : public testing::TestWithParam<Case> {};

TEST_P(DeviceIds, NameTheirDeviceAndWriteBackAsTheyCame) {
  const Case& c = GetParam();
  EXPECT_EQ(parse_device_id(c.text), c.id) << c.text;
  EXPECT_EQ(device_id_text(c.id), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, DeviceIds,
    testing::Values(
        Case{"screen", ScreenId{}},
        // Only the six exact bytes are the screen; anything else is a camera.
        Case{"Screen", CameraId{"Screen", {}}}, Case{"screen ", CameraId{"screen ", {}}},
        Case{"", CameraId{"", {}}}, Case{" ", CameraId{" ", {}}},
        Case{"net:phone", NetworkId{"phone"}}, Case{"net:Phone", NetworkId{"Phone"}},
        Case{"net:", NetworkId{""}}, Case{"net:a:b", NetworkId{"a:b"}},
        Case{"NET:phone", CameraId{"NET:phone", {}}}, Case{"net", CameraId{"net", {}}},
        Case{"live:phone", LiveId{"phone"}}, Case{"live:", LiveId{""}},
        Case{"live:net:x", LiveId{"net:x"}}, Case{"Live:phone", CameraId{"Live:phone", {}}},
        // Camera ids keep their text; the index is what /dev/videoN they name.
        Case{"0", CameraId{"0", 0}}, Case{"+3", CameraId{"+3", 3}}, Case{"03", CameraId{"03", 3}},
        Case{"4294967295", CameraId{"4294967295", 4294967295u}},
        Case{"4294967296", CameraId{"4294967296", {}}}, Case{"-3", CameraId{"-3", {}}},
        Case{"++3", CameraId{"++3", {}}}, Case{"+", CameraId{"+", {}}},
        Case{"3 ", CameraId{"3 ", {}}}, Case{"/dev/video0", CameraId{"/dev/video0", {}}}));

}  // namespace
}  // namespace ombrix
