// GET /api/frame.jpg of the real program for the devices that are not USB
// cameras: registered network cameras (a scripted HTTP camera and a real RTSP
// server on loopback), the desktop through a private portal and PipeWire, and
// live ids while no phone can be connected.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "netcam/http_camera.hpp"
#include "netcam/rtsp_camera.hpp"
#include "screen/asking_again.hpp"
#include "screen/grab.hpp"
#include "screen/rig.hpp"
#include "support/app.hpp"
#include "support/frame_reply.hpp"
#include "support/jpeg.hpp"
#include "support/simulated.hpp"

namespace fs = std::filesystem;
using namespace ombrix::testing;
using nlohmann::json;

namespace {

// The reply's error message, or the whole body when it is not an error object.
std::string error_of(const Exchange& reply) {
  json body = json::parse(reply.body, nullptr, false);
  if (body.is_object() && body.contains("error") && body["error"].is_string())
    return body["error"].get<std::string>();
  return reply.body;
}

// The program without cameras (the simulation offers none), with its own configuration.
struct Program : SimulatedMachine {
  explicit Program(std::map<std::string, std::string> env = {})
      : SimulatedMachine(R"({"devices": []})", {}, std::move(env)) {}
  void add_source(const std::string& name, const std::string& url) const {
    auto reply = app().post_json("/api/sources", json{{"name", name}, {"url", url}}.dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
  }
};

}  // namespace

TEST(NetworkFrame, AnHttpCameraAnswersExactlyItsJpeg) {
  const std::string jpeg = test_jpeg(640, 480, 300);
  HttpCamera snapshot([&](CameraLink& link) { link.send(ok_headers() + jpeg); });
  // A stream that never ends: its first whole frame is the answer.
  const std::string first = test_jpeg(320, 240), second = test_jpeg(160, 120);
  HttpCamera stream([&](CameraLink& link) {
    if (link.send(ok_headers("multipart/x-mixed-replace; boundary=frame") + mjpeg_part(first) +
                  mjpeg_part(second)))
      link.hold();
  });
  Program program;
  const AppProcess& app = program.app();
  program.add_source("phone", snapshot.url("/shot.jpg?q=1"));
  program.add_source("door", stream.url("/video"));

  auto reply = app.get("/api/frame.jpg?device=net:phone&width=64&height=48");
  expect_frame_reply(reply, "snapshot");
  EXPECT_EQ(reply.body, jpeg);
  ASSERT_EQ(snapshot.requests().size(), 1u);
  EXPECT_TRUE(snapshot.requests()[0].starts_with("GET /shot.jpg?q=1 HTTP/1.1\r\n"))
      << "the size is not passed on: " << snapshot.requests()[0];

  auto streamed = app.get("/api/frame.jpg?device=net:door");
  expect_frame_reply(streamed, "MJPEG stream");
  EXPECT_EQ(streamed.body, first);

  // The settings' device may be a network id too.
  ASSERT_EQ(app.post_json("/api/settings", R"({"device":"net:phone"})").status, 200);
  for (const std::string query : {"", "?device="}) {
    auto by_settings = app.get("/api/frame.jpg" + query);
    expect_frame_reply(by_settings, "from the settings" + query);
    EXPECT_EQ(by_settings.body, jpeg);
  }
  EXPECT_EQ(snapshot.requests().size(), 3u) << "nothing is cached: every request fetches";
}

TEST(NetworkFrame, NamesThatNoSourceHasAre404) {
  Program program;
  program.add_source("phone", "http://127.0.0.1:9/shot.jpg");
  struct Case {
    std::string id, message;
  } cases[] = {
      {"net:",
       "no camera source named ''. Register it first, e.g. ombrix add-source  "
       "http://192.168.1.50:8080/shot.jpg"},
      {"net:Phone",
       "no camera source named 'Phone'. Register it first, e.g. ombrix add-source Phone "
       "http://192.168.1.50:8080/shot.jpg"},
  };
  for (const auto& c : cases) {
    auto reply = program.app().get("/api/frame.jpg?device=" + c.id);
    EXPECT_EQ(reply.status, 404) << c.id;
    EXPECT_EQ(reply.header("content-type"), "application/json") << c.id;
    EXPECT_EQ(reply.header("access-control-allow-origin"), "*") << c.id;
    EXPECT_EQ(error_of(reply), c.message) << c.id;
  }
}

TEST(NetworkFrame, AFailedFetchIs400WithItsMessage) {
  HttpCamera missing(
      [](CameraLink& link) { link.send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"); });
  Program program;
  program.add_source("gone", missing.url("/shot.jpg"));
  program.add_source("secure", "https://127.0.0.1:1/shot.jpg");
  struct Case {
    std::string id, message;
  } cases[] = {
      {"net:gone", "the camera answered 'HTTP/1.1 404 Not Found', not 200 OK"},
      {"net:secure",
       "https camera URLs are not supported yet — a phone on your own network serves plain http "
       "(e.g. http://192.168.x.x:8080/shot.jpg). Use that, or an rtsp:// URL."},
  };
  for (const auto& c : cases) {
    auto reply = program.app().get("/api/frame.jpg?device=" + c.id);
    EXPECT_EQ(reply.status, 400) << c.id;
    EXPECT_EQ(error_of(reply), c.message) << c.id;
  }
  EXPECT_EQ(missing.connections(), 1u);
}

TEST(NetworkFrame, AnRtspCameraAnswersAJpeg) {
  if (auto why = RtspCamera::missing()) GTEST_SKIP() << *why;
  RtspCamera camera("jpeg");
  Program program;
  program.add_source("rtsp", camera.url());
  // The grab has six seconds for the whole pipeline, which a loaded machine
  // can spend before the camera's first frame is decoded; an agent asks again.
  auto reply = program.app().get("/api/frame.jpg?device=net:rtsp");
  for (int again = 0;
       again < 4 && reply.status == 400 && reply.body.find("within 6s") != std::string::npos;
       ++again) {
    reply = program.app().get("/api/frame.jpg?device=net:rtsp");
  }
  expect_frame_reply(reply, "RTSP");
  EXPECT_TRUE(decode_jpeg(reply.body).ok);
  EXPECT_TRUE(reply.body.ends_with("\xFF\xD9"));
}

TEST(LiveFrame, WithoutPhonesEveryLiveIdIs503) {
  Program program;
  for (const std::string query :
       {"?device=live:phone", "?device=live:", "?device=live:x&height=9"}) {
    auto reply = program.app().get("/api/frame.jpg" + query);
    EXPECT_EQ(reply.status, 503) << query;
    EXPECT_EQ(reply.header("content-type"), "application/json") << query;
    EXPECT_EQ(reply.header("access-control-allow-origin"), "*") << query;
    EXPECT_EQ(reply.body,
              R"({"error":"the phone camera is connected but has not sent a frame yet"})")
        << query;
  }
}

// ---- the desktop -------------------------------------------------------------

namespace {

struct FileId {
  ino_t inode = 0;
  timespec modified{};
  bool operator==(const FileId& other) const {
    return inode == other.inode && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec;
  }
};

FileId file_id(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  return {info.st_ino, info.st_mtim};
}

int count_of(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
    ++n;
  return n;
}

}  // namespace

// One private desktop for the whole suite; each test starts its own program on it.
class ScreenFrame : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rig_ = new ScreenRig(); }
  static void TearDownTestSuite() {
    delete rig_;
    rig_ = nullptr;
  }

  void SetUp() override {
    auto env = rig_->client_env();
    env.erase("XDG_CONFIG_HOME");  // the program keeps its state.json in its own directory
    program_ = std::make_unique<Program>(env);
  }

  void behave(json config) const {
    if (!config.contains("node_id")) config["node_id"] = rig_->node();
    rig_->configure_portal(config);
  }
  Exchange grab() const { return program_->app().get("/api/frame.jpg?device=screen&width=7"); }
  // A grab as a client that means to get a picture makes it (see asking_again.hpp).
  Exchange grab_asking_again(std::size_t& tries) const {
    return ombrix::testing::ask_while_out_of_time(
        [this] { return grab(); },
        [](const Exchange& reply) {
          return reply.status == 400 && error_of(reply) == ombrix::testing::screen_out_of_time();
        },
        tries);
  }
  Exchange grab_asking_again() const {
    std::size_t tries = 0;
    return grab_asking_again(tries);
  }
  std::string stored() const { return read_file(program_->state_path()); }

  static ScreenRig* rig_;
  std::unique_ptr<Program> program_;
};

ScreenRig* ScreenFrame::rig_ = nullptr;

TEST_F(ScreenFrame, AGrabAnswersAJpegAndStoresANewTokenOnce) {
  behave({{"restore_token", "token-one"}});
  auto reply = grab_asking_again();
  expect_frame_reply(reply, "screen");
  const DecodedJpeg picture = decode_jpeg(reply.body);
  EXPECT_TRUE(picture.ok) << "dead daemons: " << rig_->dead_daemons();
  EXPECT_EQ(picture.width, 320u) << "the query's size does not reach the desktop";
  EXPECT_EQ(picture.height, 240u);
  EXPECT_EQ(count_of(reply.body, "\xFF\xD8"), 1) << "one picture";
  ASSERT_TRUE(fs::exists(program_->state_path()));
  EXPECT_EQ(json::parse(stored())["screenRestoreToken"], "token-one");
  const FileId written = file_id(program_->state_path());

  // The same token again: offered (by every try), granted, and state.json is
  // left alone.
  const auto offered_before = rig_->portal_calls("SelectSources").size();
  std::size_t tries = 0;
  expect_frame_reply(grab_asking_again(tries), "the same token");
  const auto offers = rig_->portal_calls("SelectSources");
  ASSERT_EQ(offers.size(), offered_before + tries);
  for (std::size_t i = offered_before; i < offers.size(); ++i) {
    EXPECT_EQ(offers[i]["options"]["restore_token"], "token-one") << "try " << i - offered_before;
  }
  EXPECT_TRUE(file_id(program_->state_path()) == written) << "state.json was rewritten";

  // A new token replaces it.
  behave({{"restore_token", "token-two"}});
  expect_frame_reply(grab_asking_again(), "a new token");
  EXPECT_EQ(json::parse(stored())["screenRestoreToken"], "token-two");
}

TEST_F(ScreenFrame, AFailedGrabIs400AndLeavesTheStoredTokenAsItWas) {
  behave({{"restore_token", "kept"}});
  expect_frame_reply(grab_asking_again(), "first grant");
  const std::string before = stored();
  const FileId written = file_id(program_->state_path());

  behave({{"mode", "cancel"}, {"restore_token", "never-stored"}});
  auto reply = grab();
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(error_of(reply),
            "screen capture was not granted (Portal request was cancelled). The first time, a "
            "\"share your screen\" dialog appears — choose a monitor and allow it, and every later "
            "capture is silent.");
  EXPECT_EQ(stored(), before);
  EXPECT_TRUE(file_id(program_->state_path()) == written);
  EXPECT_EQ(program_->app().get("/api/settings").status, 200) << "the program goes on";
}

// A stored token that the portal refuses is dropped, and the same grab asks
// once more without one: the screen works again without editing any file.
TEST_F(ScreenFrame, ARefusedTokenIsDroppedAndTheGrabAsksOnceWithout) {
  behave({{"restore_token", "old-token"}});
  expect_frame_reply(grab_asking_again(), "first grant");
  ASSERT_EQ(json::parse(stored())["screenRestoreToken"], "old-token");

  behave({{"refuse_token", "old-token"}, {"restore_token", "new-token"}});
  const auto before = rig_->portal_calls("SelectSources").size();
  expect_frame_reply(grab_asking_again(), "after the refusal");
  const auto offers = rig_->portal_calls("SelectSources");
  ASSERT_GE(offers.size(), before + 2);
  EXPECT_EQ(offers[before]["options"]["restore_token"], "old-token");
  EXPECT_FALSE(offers[before + 1]["options"].contains("restore_token"));
  EXPECT_EQ(json::parse(stored())["screenRestoreToken"], "new-token");

  // Refused with the token and without: asked twice, the error answered, and
  // the refused token is gone all the same.
  behave({{"refuse_token", "new-token"}, {"mode", "dbus_error"}, {"at", "SelectSources"}});
  const auto asked = rig_->portal_calls("SelectSources").size();
  auto refused = grab();
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(error_of(refused),
            "could not choose what to capture: Portal request failed: "
            "org.freedesktop.portal.Error.Failed: refused");
  EXPECT_EQ(rig_->portal_calls("SelectSources").size(), asked + 2);
  EXPECT_TRUE(json::parse(stored())["screenRestoreToken"].is_null());
}

// Only a token of the form portals hand out is offered or kept: one grown
// past reason in state.json, or one with spaces, is dropped unoffered, and a
// portal's odd token is not stored.
TEST_F(ScreenFrame, OnlyTokensOfASaneFormAndSizeAreOfferedOrKept) {
  auto env = rig_->client_env();
  env.erase("XDG_CONFIG_HOME");
  // One copy of the program at a time on a desktop session: the fixture's
  // gives way to each machine below, and comes back for the last grab.
  program_.reset();
  for (const std::string& odd :
       {std::string(15u << 20, 'a'), std::string("two words"), std::string(257, 'b')}) {
    TempDir config;
    write_file(config.path() / "ombrix" / "state.json",
               json{{"screenRestoreToken", odd}, {"sources", json::array()}}.dump());
    SimulatedMachine machine(R"({"devices": []})", config.path(), env);
    behave({{"restore_token", "good-token"}});
    const auto before = rig_->portal_calls("SelectSources").size();
    Exchange reply = machine.app().get("/api/frame.jpg?device=screen&width=7");
    EXPECT_NE(reply.status, 0) << odd.size();
    const auto offers = rig_->portal_calls("SelectSources");
    ASSERT_GT(offers.size(), before) << odd.size();
    EXPECT_FALSE(offers[before]["options"].contains("restore_token")) << odd.size();
    const json kept = json::parse(read_file(machine.state_path()))["screenRestoreToken"];
    EXPECT_TRUE(kept.is_null() || kept == "good-token") << odd.size();
  }
  program_ = std::make_unique<Program>(env);
  behave({{"restore_token", "not a token"}});
  auto reply = grab_asking_again();
  expect_frame_reply(reply, "an odd token handed back");
  EXPECT_FALSE(fs::exists(program_->state_path()) &&
               json::parse(stored())["screenRestoreToken"] == "not a token");
}
