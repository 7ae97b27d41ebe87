// The focus and camera control routes of the real program, with simulated
// cameras offered to it through the preload library, over real HTTP.

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/app.hpp"
#include "support/simulated.hpp"

using namespace ombrix::testing;
using nlohmann::json;

namespace {

// Camera 2 is the focusable one and so the first camera; 0 has a zoom and a
// brightness; 3 has none of the controls this program knows.
std::string cameras(const std::string& focus_sizes = "[[640, 480]]") {
  return R"({"devices": [
  {"number": 0, "name": "Desk Cam", "controls": [
    {"id": "0x009a090d", "min": 100, "max": 500, "step": 10, "default": 100},
    {"id": "0x00980900", "default": 128}]},
  {"number": 2, "name": "Focus Cam",
   "formats": [{"format": "YUYV", "sizes": )" +
         focus_sizes + R"(}],
   "controls": [{"id": "0x009a090a", "min": 0, "max": 250, "step": 5, "default": 0},
                {"id": "0x009a090c", "type": "BOOLEAN", "default": 1}],
   "scene": {"peak": 120}},
  {"number": 3, "name": "Bare Cam"}
]})";
}

const std::string KNOWN =
    "Focus, FocusAuto, Zoom, Pan, Tilt, Exposure, Brightness, Contrast, Saturation, Sharpness, "
    "Gain, WhiteBalance";

// A body posted to a route and the answer it gets.
struct PostCase {
  std::string body;
  int status;
  std::string reply;  // a prefix for the router's plain-text rejections
};

// The start of the router's answer to a body that does not decode.
const std::string UNDECODABLE = "Failed to deserialize the JSON body into the target type: ";

std::vector<std::int64_t> sample_positions(const json& sweep) {
  std::vector<std::int64_t> out;
  for (const auto& s : sweep.at("samples")) out.push_back(s.at("focus").get<std::int64_t>());
  return out;
}

std::vector<std::int64_t> expected_positions() {
  std::vector<std::int64_t> out;
  for (std::int64_t p = 0; p <= 240; p += 15) out.push_back(p);
  for (std::int64_t p = 105; p <= 135; p += 5) out.push_back(p);
  return out;
}

// The control of that name in a GET /api/controls reply.
json control(const std::string& body, const std::string& name) {
  const json reply = json::parse(body);
  for (const auto& c : reply.at("controls"))
    if (c.at("name") == name) return c;
  return nullptr;
}

}  // namespace

TEST(FocusRoute, AnEmptyBodySweepsTheFirstCameraAndLeavesItsFocusAtTheBest) {
  SimulatedMachine machine(cameras());
  const AppProcess& app = machine.app();
  auto reply = app.post_json("/api/focus", "{}");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_TRUE(reply.body.starts_with(
      R"({"device":"2","sweep":{"focus":120,"range":[0,250],"samples":[{"focus":0,"sharpness":)"))
      << reply.body;
  json body = json::parse(reply.body);
  const json& sweep = body["sweep"];
  EXPECT_EQ(sample_positions(sweep), expected_positions());
  ASSERT_EQ(sweep["samples"].size(), 24u);
  // The best score is that of the first sample at 120, and no sample beats it.
  EXPECT_EQ(sweep["sharpness"], sweep["samples"][8]["sharpness"]);
  for (const auto& s : sweep["samples"])
    EXPECT_LE(s["sharpness"].get<double>(), sweep["sharpness"].get<double>());

  // Null members count as absent, other members are ignored.
  auto nulls =
      app.post_json("/api/focus", R"({"device":null,"width":null,"height":7,"nonce":[1]})");
  ASSERT_EQ(nulls.status, 200) << nulls.body;
  EXPECT_EQ(json::parse(nulls.body)["device"], "2");

  auto controls = app.get("/api/controls?device=2");
  ASSERT_EQ(controls.status, 200);
  EXPECT_EQ(
      controls.body,
      R"({"controls":[{"default":0,"kind":"int","max":250,"min":0,"name":"Focus","step":5,"value":120},)"
      R"({"default":1,"kind":"bool","max":1,"min":0,"name":"FocusAuto","step":1,"value":0}],"device":"2"})");
}

TEST(FocusRoute, FailuresAnswerTheirStatusAndMessage) {
  SimulatedMachine machine(cameras());
  const AppProcess& app = machine.app();
  const PostCase cases[] = {
      {R"({"device":"0"})", 400,
       R"({"error":"camera 0 has no software-adjustable focus, so there is nothing to sweep. Its focus is fixed or mechanical."})"},
      {R"({"device":"screen","width":1})", 400, R"({"error":"open camera screen: )"},
      {R"({"device":5})", 422, UNDECODABLE},
      {R"({"device":"0","device":"2"})", 422, UNDECODABLE},
      {R"({"width":-1})", 422, UNDECODABLE},
  };
  for (const auto& c : cases) {
    auto reply = app.post_json("/api/focus", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_TRUE(reply.body.starts_with(c.reply)) << c.body << " -> " << reply.body;
  }
  json report = machine.report();
  EXPECT_EQ(report["2"]["opens"], 0) << "no sweep reached the focus camera";
  EXPECT_EQ(report["0"]["controlWrites"], 0);
}

TEST(FocusRoute, ACrashInTheCameraLibraryFailsTheJob) {
  std::string description = cameras();
  const std::string scene = R"("scene": {"peak": 120})";
  description.replace(description.find(scene), scene.size(),
                      scene + R"(, "faults": {"crashGrabs": [5]})");
  SimulatedMachine machine(description);
  auto reply = machine.app().post_json("/api/focus", R"({"device":"2"})");
  EXPECT_EQ(reply.status, 500);
  EXPECT_TRUE(reply.body.starts_with(R"({"error":"task )")) << reply.body;
  EXPECT_NE(reply.body.find(" panicked"), std::string::npos) << reply.body;
  // The program goes on, and the camera is free again.
  auto controls = machine.app().get("/api/controls?device=2");
  EXPECT_EQ(controls.status, 200) << controls.body;
  EXPECT_EQ(machine.report()["2"]["openDescriptors"], 0);
}

TEST(FocusRoute, NoCameraAnswers404) {
  SimulatedMachine machine(R"({"devices": []})");
  auto reply = machine.app().post_json("/api/focus", R"({"device":""})");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(
      reply.body,
      R"({"error":"No camera found. Plug in a USB webcam — any UVC camera works and no driver is needed."})");
  auto controls = machine.app().get("/api/controls");
  EXPECT_EQ(controls.status, 404);
  EXPECT_EQ(controls.body, reply.body);
}

TEST(ControlsRoute, ListsTheReadableControlsInTableOrder) {
  SimulatedMachine machine(cameras());
  const AppProcess& app = machine.app();
  struct Case {
    std::string query;
    std::string body;
  } cases[] = {
      {"?device=0",
       R"({"controls":[{"default":100,"kind":"int","max":500,"min":100,"name":"Zoom","step":10,"value":100},)"
       R"({"default":128,"kind":"int","max":255,"min":0,"name":"Brightness","step":1,"value":128}],"device":"0"})"},
      {"?device=3&width=640&nonce=7", R"({"controls":[],"device":"3"})"},
      {"?device=",
       R"({"controls":[{"default":0,"kind":"int","max":250,"min":0,"name":"Focus","step":5,"value":0},)"
       R"({"default":1,"kind":"bool","max":1,"min":0,"name":"FocusAuto","step":1,"value":1}],"device":"2"})"},
  };
  for (const auto& c : cases) {
    auto reply = app.get("/api/controls" + c.query);
    EXPECT_EQ(reply.status, 200) << c.query;
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.body, c.body) << c.query;
  }
  EXPECT_EQ(app.get("/api/controls").body, cases[2].body) << "no query is no device";
}

TEST(ControlsRoute, QueriesThatDoNotDecodeAndIdsThatNameNoCamera) {
  SimulatedMachine machine(cameras());
  const AppProcess& app = machine.app();
  const std::string rejected = "Failed to deserialize query string: ";
  for (const std::string query : {"?device=0&width=abc", "?device=0&height=", "?device=0&width=-1",
                                  "?device=0&width=4294967296", "?device=0&width=1&width=2"}) {
    auto reply = app.get("/api/controls" + query);
    EXPECT_EQ(reply.status, 400) << query;
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8") << query;
    EXPECT_TRUE(reply.body.starts_with(rejected)) << query << " -> " << reply.body;
  }
  auto twice = app.get("/api/controls?device=0&device=2");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, rejected + "duplicate field `device`");
  EXPECT_EQ(app.get("/api/controls?device=0&width=%2B4294967295").status, 200)
      << "one + is allowed";

  // The screen and network forms are not cameras to this route.
  for (const std::string id : {"screen", "net:phone", "live:phone"}) {
    auto reply = app.get("/api/controls?device=" + id);
    EXPECT_EQ(reply.status, 400) << id;
    EXPECT_TRUE(reply.body.starts_with(R"({"error":"open camera )" + id + ": ")) << reply.body;
  }
  // Only the one request that decoded with a real camera id opened a camera.
  json report = machine.report();
  EXPECT_EQ(report["0"]["opens"], 1);
  EXPECT_EQ(report["2"]["opens"], 0);
  EXPECT_EQ(report["3"]["opens"], 0);
}

TEST(ControlsRoute, SettingAControlByName) {
  SimulatedMachine machine(cameras());
  const AppProcess& app = machine.app();
  const PostCase cases[] = {
      {R"({"device":"0","name":"zoom","value":300})", 200,
       R"({"control":"Zoom","device":"0","range":[100,500],"value":300,"was":100})"},
      {R"({"device":"0","name":"ZOOM","value":500})", 200,
       R"({"control":"Zoom","device":"0","range":[100,500],"value":500,"was":300})"},
      {R"({"device":"0","name":"zoom","value":501})", 400,
       R"({"error":"Zoom takes 100..500, got 501"})"},
      {R"({"device":"0","name":"zoom","value":99})", 400,
       R"({"error":"Zoom takes 100..500, got 99"})"},
      {R"({"device":"0","name":"iris","value":1})", 400,
       R"({"error":"no control called 'iris'. This build knows: )" + KNOWN + R"("})"},
      {R"({"device":"2","name":"","value":100})", 200,
       R"({"control":"Focus","device":"2","range":[0,250],"value":100,"was":0})"},
      {R"(["0","white balance",7])", 400, R"({"error":"this camera has no WhiteBalance control"})"},
      {R"(["0","brightness",7])", 200,
       R"({"control":"Brightness","device":"0","range":[0,255],"value":7,"was":128})"},
      // No device: the first camera, which has no zoom.
      {R"({"device":null,"name":"zoom","value":300})", 400,
       R"({"error":"this camera has no Zoom control"})"},
      {R"({"device":"screen","name":"zoom","value":300})", 400,
       R"({"error":"open camera screen: )"},
      {R"({"device":"0","name":"zoom","value":5.5})", 422, UNDECODABLE},
      {R"({"device":"0","name":"zoom","value":5.0})", 422, UNDECODABLE},
      {R"({"device":"0","name":"zoom","value":"300"})", 422, UNDECODABLE},
      {R"({"device":"0","name":"zoom"})", 422, UNDECODABLE},
      {R"({"device":"0","value":300})", 422, UNDECODABLE},
      {R"({"device":"0","name":"zoom","name":"pan","value":300})", 422, UNDECODABLE},
  };
  for (const auto& c : cases) {
    auto reply = app.post_json("/api/controls", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_TRUE(reply.body.starts_with(c.reply)) << c.body << " -> " << reply.body;
    if (c.status == 422) {
      EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8") << c.body;
    } else {
      EXPECT_EQ(reply.header("content-type"), "application/json") << c.body;
      if (c.status == 200) {
        EXPECT_EQ(reply.body, c.reply);
      }
    }
  }
  // The refused and rejected writes left the zoom where the last accepted one put it.
  auto now = app.get("/api/controls?device=0");
  EXPECT_EQ(control(now.body, "Zoom")["value"], 500);
  EXPECT_EQ(control(now.body, "Brightness")["value"], 7);
  EXPECT_EQ(machine.report()["0"]["controlWrites"], 3);
}

TEST(CameraLock, RequestsDuringASweepWaitForItAndThenSucceed) {
  // Full-HD frames only: each of the sweep's 96 frames is slow to render and
  // to score, so the sweep holds the camera for a while.
  SimulatedMachine machine(cameras("[[1920, 1080]]"));
  const AppProcess& app = machine.app();
  auto sweep = std::async(std::launch::async,
                          [&] { return app.post_json("/api/focus", R"({"device":"2"})"); });

  // Wait (boundedly) until the sweep has its camera streaming.
  ASSERT_TRUE(machine.await_count("2", "streamons", 1)) << "the sweep never started";

  // The controls are read only once the sweep has let go of the camera, so
  // they show the focus where the sweep left it.
  auto controls = app.get("/api/controls?device=2");
  auto listed = app.get("/api/devices");
  auto swept = sweep.get();
  ASSERT_EQ(swept.status, 200) << swept.body;
  EXPECT_EQ(json::parse(swept.body)["sweep"]["focus"], 120);
  ASSERT_EQ(controls.status, 200) << controls.body;
  EXPECT_EQ(control(controls.body, "Focus")["value"], 120);
  EXPECT_EQ(control(controls.body, "FocusAuto")["value"], 0);
  EXPECT_EQ(listed.status, 200);

  json after = machine.report()["2"];
  EXPECT_EQ(after["openDescriptors"], 0);
  EXPECT_EQ(after["frames"], 96);
}
