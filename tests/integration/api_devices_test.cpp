// The device list and the network source routes of the real program, with
// simulated cameras offered to it through the preload library, over real HTTP.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "support/app.hpp"
#include "support/simulated.hpp"

namespace fs = std::filesystem;
using namespace ombrix::testing;

namespace {

// Camera 0 cannot set its focus, camera 1 is busy elsewhere and so left out,
// camera 2 can: it is listed first and is "best".
const std::string CAMERAS = R"({"devices": [
  {"number": 0, "name": "Desk Cam", "controls": [{"id": "0x00980900", "default": 128}]},
  {"number": 1, "name": "Busy Cam", "faults": {"open": "EBUSY"}},
  {"number": 2, "name": "Focus Cam", "controls": [{"id": "0x009a090a", "max": 250, "step": 5}]}
]})";

// The note that closes every /api/devices reply; both device list tests compare whole bodies, so
// any change to its wording must be made here too.
const std::string NOTE =
    "focusable = the focus can be set from software. Kinds: camera (a USB/UVC webcam), screen "
    "(this desktop), network (a phone or IP camera you registered). Ask for one with device=<id>.";

// The screen entry as the list gives it: it is there with or without cameras, after every camera
// and before any network source.
const std::string SCREEN =
    R"({"description":"The desktop, through the screen-capture portal","focusable":false,)"
    R"("id":"screen","kind":"screen","name":"This screen"})";

}  // namespace

// A network source is registered first so that the list holds all three kinds, in the order
// cameras, screen, network.
TEST(DeviceList, CamerasFocusableFirstThenScreenThenSources) {
  SimulatedMachine machine(CAMERAS);
  const AppProcess& app = machine.app();
  ASSERT_EQ(
      app.post_json("/api/sources", R"({"name":"phone","url":"http://10.0.0.2:8080/shot.jpg"})")
          .status,
      200);
  // Busy Cam fails to open with EBUSY and must be absent from the list, while Focus Cam, number 2,
  // comes before Desk Cam, number 0, because it is focusable.
  auto reply = app.get("/api/devices");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  // Shared by the "best" member and the first list entry; "best" carries the same members but no
  // "kind".
  const std::string focus_cam =
      R"("description":"Video4Linux Device @ /dev/video2","focusable":true,"id":"2")";
  EXPECT_EQ(
      reply.body,
      R"({"best":{)" + focus_cam + R"(,"name":"Focus Cam"},"devices":[{)" + focus_cam +
          R"(,"kind":"camera","name":"Focus Cam"},)"
          R"({"description":"Video4Linux Device @ /dev/video0","focusable":false,"id":"0","kind":"camera","name":"Desk Cam"},)" +
          SCREEN +
          R"x(,{"focusable":false,"id":"net:phone","kind":"network","name":"phone (phone / IP camera)","url":"http://10.0.0.2:8080/shot.jpg"}],"note":")x" +
          NOTE + R"("})");
}

// With no cameras, "best" is null and the screen entry is the list's only member.
TEST(DeviceList, NoCameraLeavesTheScreenAloneAndBestNull) {
  SimulatedMachine machine(R"({"devices": []})");
  auto reply = machine.app().get("/api/devices");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"best":null,"devices":[)" + SCREEN + R"(],"note":")" + NOTE + R"("})");
}

// The braces end the first machine before state.json is read and before a second machine starts on
// the same configuration directory.
TEST(Sources, RegisteredListedRemovedAndKeptAcrossARestart) {
  TempDir config;
  const fs::path state = config.path() / "ombrix" / "state.json";
  {
    SimulatedMachine machine(CAMERAS, config.path());
    const AppProcess& app = machine.app();
    EXPECT_EQ(app.get("/api/sources").body, R"({"sources":[]})");

    // The blanks around the name and URL are trimmed, and the unknown "note" member is ignored;
    // the reply names the trimmed "phone".
    auto added = app.post_json(
        "/api/sources", R"({"name":" phone ","url":" http://10.0.0.2:8080/shot.jpg ","note":1})");
    EXPECT_EQ(added.status, 200);
    EXPECT_EQ(
        added.body,
        R"({"added":"phone","sources":[{"name":"phone","url":"http://10.0.0.2:8080/shot.jpg"}]})");

    // The array form is the same record; a name registered again moves to the end.
    auto array = app.post_json("/api/sources", R"(["door", "rtsp://10.0.0.9/live"])");
    EXPECT_EQ(array.status, 200);
    EXPECT_EQ(
        array.body,
        R"({"added":"door","sources":[{"name":"phone","url":"http://10.0.0.2:8080/shot.jpg"},)"
        R"({"name":"door","url":"rtsp://10.0.0.9/live"}]})");
    // Registering "phone" again replaces its URL and moves it behind "door".
    auto again = app.post_json("/api/sources", R"(["phone", "https://10.0.0.3/x"])");
    EXPECT_EQ(again.body,
              R"({"added":"phone","sources":[{"name":"door","url":"rtsp://10.0.0.9/live"},)"
              R"({"name":"phone","url":"https://10.0.0.3/x"}]})");
    EXPECT_EQ(
        app.get("/api/sources").body,
        R"({"sources":[{"name":"door","url":"rtsp://10.0.0.9/live"},{"name":"phone","url":"https://10.0.0.3/x"}]})");

    // The name is taken as sent: a leading blank names nothing.
    auto blank = app.post_json("/api/sources/remove", R"({"name":" phone"})");
    EXPECT_EQ(blank.status, 404);
    EXPECT_EQ(blank.body, R"({"error":"no source named ' phone'"})");

    // Removal takes the one-element array form as well as the object.
    auto removed = app.post_json("/api/sources/remove", R"(["phone"])");
    EXPECT_EQ(removed.status, 200);
    EXPECT_EQ(removed.body,
              R"({"removed":"phone","sources":[{"name":"door","url":"rtsp://10.0.0.9/live"}]})");
    // A second removal of the same name finds nothing and answers 404.
    auto twice = app.post_json("/api/sources/remove", R"({"name":"phone"})");
    EXPECT_EQ(twice.status, 404);
    EXPECT_EQ(twice.body, R"({"error":"no source named 'phone'"})");
  }
  // Only what the routes left is saved, pretty-printed with two-space indents, next to a null
  // screenRestoreToken.
  EXPECT_EQ(read_file(state),
            "{\n  \"screenRestoreToken\": null,\n  \"sources\": [\n    {\n      \"name\": "
            "\"door\",\n      \"url\": \"rtsp://10.0.0.9/live\"\n    }\n  ]\n}");

  // After a restart the saved source is listed again and shows up in the device list as net:door.
  SimulatedMachine restarted(CAMERAS, config.path());
  EXPECT_EQ(restarted.app().get("/api/sources").body,
            R"({"sources":[{"name":"door","url":"rtsp://10.0.0.9/live"}]})");
  auto devices = restarted.app().get("/api/devices").body;
  EXPECT_NE(
      devices.find(
          R"x({"focusable":false,"id":"net:door","kind":"network","name":"door (phone / IP camera)","url":"rtsp://10.0.0.9/live"})x"),
      std::string::npos)
      << devices;
}

// Every refusal here is a JSON error from the handler, unlike the decoder's 422 plain-text answers
// checked below.
TEST(Sources, RefusalsAnswerTheirTexts) {
  SimulatedMachine machine(CAMERAS);
  const AppProcess& app = machine.app();
  struct Case {
    std::string path, body;
    int status;
    std::string reply;
  } cases[] = {
      {"/api/sources/remove", R"({"name":"phone"})", 404, R"({"error":"no source named 'phone'"})"},
      {"/api/sources", R"({"name":"front.door","url":"ftp://x"})", 400,
       R"x({"error":"a source name must be letters, numbers, - or _ (it becomes device net:<name>)"})x"},
      {"/api/sources", R"({"name":"door","url":" HTTP://x "})", 400,
       R"({"error":"'HTTP://x' is not a camera URL — expected http://, https:// or rtsp://"})"},
  };
  for (const auto& c : cases) {
    auto reply = app.post_json(c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.header("content-type"), "application/json") << c.body;
    EXPECT_EQ(reply.body, c.reply) << c.body;
  }
  // Bodies of the wrong shape never reach the handler.
  for (const std::string body :
       {R"({"name":"door"})", R"(["door"])", R"({"name":1,"url":"http://x"})"}) {
    // A missing URL, a one-element array and a numeric name each fail to decode, so the decoder
    // answers 422 in plain text.
    auto reply = app.post_json("/api/sources", body);
    EXPECT_EQ(reply.status, 422) << body;
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8") << body;
  }
  // No refused or undecodable body added a source.
  EXPECT_EQ(app.get("/api/sources").body, R"({"sources":[]})");
}

// The failed save answers 400 with the OS error, yet the listing shows the change: the list in
// memory keeps it.
TEST(Sources, AFailedSaveAnswersTheErrorAndKeepsTheChange) {
  TempDir root;
  // The configuration directory lies under a regular file, so it cannot be made.
  write_file(root.path() / "blocker", "not a directory");
  SimulatedMachine machine(CAMERAS, root.path() / "blocker");
  const AppProcess& app = machine.app();

  auto added =
      app.post_json("/api/sources", R"({"name":"phone","url":"http://10.0.0.2/shot.jpg"})");
  EXPECT_EQ(added.status, 400);
  EXPECT_EQ(added.body, R"x({"error":"Not a directory (os error 20)"})x");
  EXPECT_EQ(app.get("/api/sources").body,
            R"({"sources":[{"name":"phone","url":"http://10.0.0.2/shot.jpg"}]})");

  // Removal behaves the same way: the save fails, but the source is gone from the list.
  auto removed = app.post_json("/api/sources/remove", R"({"name":"phone"})");
  EXPECT_EQ(removed.status, 400);
  EXPECT_EQ(removed.body, R"x({"error":"Not a directory (os error 20)"})x");
  EXPECT_EQ(app.get("/api/sources").body, R"({"sources":[]})");
}

// state.json stays far inside what the program reads back, so that whatever
// the routes accepted is there after a restart: a source's name and URL are
// bounded, and so is their number.
TEST(Sources, WhatSourcesMayHoldIsBoundedAndAllOfItReadsBackAfterARestart) {
  TempDir config;
  // The 16-byte prefix plus 2032 'u' gives exactly 2048 bytes, the largest URL allowed; one more
  // 'u' makes the refused 2049.
  const std::string long_url = "http://10.0.0.2/" + std::string(2048 - 16, 'u');
  {
    SimulatedMachine machine(CAMERAS, config.path());
    const AppProcess& app = machine.app();
    struct Case {
      std::string name, url, error;
    } refused[] = {
        {std::string(65, 'n'), "http://x", "a source name may be at most 64 characters long"},
        {"door", long_url + "u", "a camera URL may be at most 2048 bytes long (this one has 2049)"},
    };
    for (const auto& c : refused) {
      // Bodies are built with nlohmann::json so that long strings are escaped properly, and the
      // expected error is dumped the same way so the two compare byte for byte.
      auto reply =
          app.post_json("/api/sources", nlohmann::json{{"name", c.name}, {"url", c.url}}.dump());
      EXPECT_EQ(reply.status, 400) << c.error;
      const std::string expected = nlohmann::json{{"error", c.error}}.dump();
      EXPECT_EQ(reply.body, expected);
    }
    // Names are 60 'n' plus the index 0 to 63, so 61 or 62 characters, under the limit of 64; each
    // takes a maximal URL, which fills all 64 places with the largest records.
    for (int i = 0; i < 64; ++i) {
      auto reply = app.post_json(
          "/api/sources",
          nlohmann::json{{"name", std::string(60, 'n') + std::to_string(i)}, {"url", long_url}}
              .dump());
      ASSERT_EQ(reply.status, 200) << i << ": " << reply.body;
    }
    // A 65th distinct name is refused once the bound is reached.
    auto one_more = app.post_json("/api/sources", R"({"name":"door","url":"http://door"})");
    EXPECT_EQ(one_more.status, 400);
    EXPECT_EQ(
        one_more.body,
        R"({"error":"there are already 64 camera sources, as many as can be kept; remove one first"})");
    // A name already there is replaced, not added.
    auto replaced = app.post_json(
        "/api/sources",
        nlohmann::json{{"name", std::string(60, 'n') + "0"}, {"url", "http://new"}}.dump());
    EXPECT_EQ(replaced.status, 200) << replaced.body;
  }
  // With 64 sources of about 2 KiB each, the file is roughly 130 KiB, well below the 1 MiB (1 <<
  // 20 = 1,048,576 bytes) checked here.
  const auto bytes = fs::file_size(config.path() / "ombrix" / "state.json");
  EXPECT_LT(bytes, 1u << 20);
  // The size goes into the test's recorded properties, so its growth can be followed across runs.
  RecordProperty("state_json_bytes", std::to_string(bytes));

  SimulatedMachine restarted(CAMERAS, config.path());
  auto listed = nlohmann::json::parse(restarted.app().get("/api/sources").body);
  // All 64 records come back, and the replaced one is last, as a re-registered name moves to the
  // end.
  ASSERT_EQ(listed["sources"].size(), 64u);
  EXPECT_EQ(listed["sources"].back()["url"], "http://new");
}

// A state.json that is there but does not load (here: past the read limit)
// is moved aside whole, said once, and the next add starts a fresh file
// beside it instead of writing over the user's cameras and token.
TEST(Sources, AStateFileThatDoesNotLoadIsMovedAsideAndKept) {
  TempDir config;
  const fs::path state = config.path() / "ombrix" / "state.json";
  // Sources of about 1 KiB each are appended until the text passes 17 MiB (17 << 20 = 17,825,792
  // bytes). The size is checked before each append, so the file ends just past that mark plus the
  // closing "]}".
  std::string big = R"({"screenRestoreToken":"kept","sources":[)";
  for (int i = 0; big.size() < (17u << 20); ++i) {
    if (i > 0) big += ",";
    big += R"({"name":"cam)" + std::to_string(i) + R"(","url":"http://10.0.0.2/)" +
           std::string(1000, 'u') + R"("})";
  }
  big += "]}";
  write_file(state, big);

  SimulatedMachine machine(CAMERAS, config.path());
  const AppProcess& app = machine.app();
  // The file did not load, so the program starts with no sources.
  EXPECT_EQ(app.get("/api/sources").body, R"({"sources":[]})");
  auto added = app.post_json("/api/sources", R"({"name":"door","url":"http://door"})");
  EXPECT_EQ(added.status, 200) << added.body;

  // The old file is kept byte for byte beside the new one, which holds only the newly added
  // source.
  EXPECT_EQ(read_file(state.string() + ".unread"), big);
  EXPECT_NE(read_file(state).find("\"door\""), std::string::npos);
  // The program's standard error must name the OS error and the file's new place.
  const std::string said = machine.app().process().err();
  const std::string line =
      "[ombrix] state.json could not be read (File too large (os error 27)); "
      "it was moved to " +
      state.string() + ".unread";
  EXPECT_NE(said.find(line), std::string::npos) << said;
  // The first and last places of the prefix are equal, so after the previous check the message
  // appears exactly once.
  EXPECT_EQ(said.find("[ombrix] state.json"), said.rfind("[ombrix] state.json")) << said;
}
