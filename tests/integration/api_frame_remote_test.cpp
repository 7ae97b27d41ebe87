// GET /api/frame.jpg of the real program for the devices that are not USB
// cameras: registered network cameras (a scripted HTTP camera and a real RTSP
// server on loopback), the desktop through a private portal and PipeWire, and
// live ids while no phone can be connected.

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <sys/stat.h>

#include <csetjmp>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "netcam/http_camera.hpp"
#include "netcam/rtsp_camera.hpp"
#include "screen/rig.hpp"
#include "support/app.hpp"

namespace fs = std::filesystem;
using namespace ombrix::testing;
using nlohmann::json;

namespace {

const std::string PRELOAD = OMBRIX_BINARY_DIR "/tests/fixtures/preload/libombrix_simcam_preload.so";
const std::string VARY = "origin, access-control-request-method, access-control-request-headers";

struct JpegFailure {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

// Decodes the first picture of `bytes` in full; false for anything libjpeg refuses.
bool decodes(const std::string& bytes, unsigned* width = nullptr, unsigned* height = nullptr) {
  jpeg_decompress_struct info{};
  JpegFailure failure{};
  info.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = [](j_common_ptr common) {
    std::longjmp(reinterpret_cast<JpegFailure*>(common->err)->jump, 1);
  };
  if (setjmp(failure.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&info, TRUE);
  jpeg_start_decompress(&info);
  std::vector<unsigned char> row(static_cast<std::size_t>(info.output_width) *
                                 info.output_components);
  while (info.output_scanline < info.output_height) {
    unsigned char* rows[] = {row.data()};
    jpeg_read_scanlines(&info, rows, 1);
  }
  if (width) *width = info.output_width;
  if (height) *height = info.output_height;
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

void expect_frame_reply(const Exchange& reply, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.headers.count("content-type"), 1u);
  EXPECT_EQ(reply.header("content-type"), "image/jpeg");
  EXPECT_EQ(reply.headers.count("cache-control"), 1u);
  EXPECT_EQ(reply.header("cache-control"), "no-store, max-age=0");
  EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
  EXPECT_EQ(reply.header("vary"), VARY);
  ASSERT_GE(reply.body.size(), 4u);
  EXPECT_EQ(reply.body.substr(0, 2), "\xFF\xD8");
}

// The reply's error message, or the whole body when it is not an error object.
std::string error_of(const Exchange& reply) {
  json body = json::parse(reply.body, nullptr, false);
  if (body.is_object() && body.contains("error") && body["error"].is_string())
    return body["error"].get<std::string>();
  return reply.body;
}

// The program without cameras (the simulation offers none), with its own configuration.
struct Program {
  explicit Program(std::map<std::string, std::string> env = {}) {
    write_file(dir.path() / "cameras.json", R"({"devices": []})");
    env["LD_PRELOAD"] = PRELOAD;
    env["OMBRIX_SIMCAM"] = (dir.path() / "cameras.json").string();
    app = std::make_unique<AppProcess>(dir.path() / "config", std::move(env));
  }
  fs::path state() const { return dir.path() / "config" / "ombrix" / "state.json"; }
  void add_source(const std::string& name, const std::string& url) const {
    auto reply = app->post_json("/api/sources", json{{"name", name}, {"url", url}}.dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
  }
  TempDir dir;
  std::unique_ptr<AppProcess> app;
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
  const AppProcess& app = *program.app;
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
    auto reply = program.app->get("/api/frame.jpg?device=" + c.id);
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
    auto reply = program.app->get("/api/frame.jpg?device=" + c.id);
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
  auto reply = program.app->get("/api/frame.jpg?device=net:rtsp");
  expect_frame_reply(reply, "RTSP");
  EXPECT_TRUE(decodes(reply.body));
  EXPECT_TRUE(reply.body.ends_with("\xFF\xD9"));
}

TEST(LiveFrame, WithoutPhonesEveryLiveIdIs503) {
  Program program;
  for (const std::string query :
       {"?device=live:phone", "?device=live:", "?device=live:x&height=9"}) {
    auto reply = program.app->get("/api/frame.jpg" + query);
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
  Exchange grab() const { return program_->app->get("/api/frame.jpg?device=screen&width=7"); }
  std::string stored() const { return read_file(program_->state()); }

  static ScreenRig* rig_;
  std::unique_ptr<Program> program_;
};

ScreenRig* ScreenFrame::rig_ = nullptr;

TEST_F(ScreenFrame, AGrabAnswersAJpegAndStoresANewTokenOnce) {
  behave({{"restore_token", "token-one"}});
  auto reply = grab();
  expect_frame_reply(reply, "screen");
  unsigned width = 0, height = 0;
  EXPECT_TRUE(decodes(reply.body, &width, &height)) << "dead daemons: " << rig_->dead_daemons();
  EXPECT_EQ(width, 320u) << "the query's size does not reach the desktop";
  EXPECT_EQ(height, 240u);
  EXPECT_EQ(count_of(reply.body, "\xFF\xD8"), 1) << "one picture";
  ASSERT_TRUE(fs::exists(program_->state()));
  EXPECT_EQ(json::parse(stored())["screenRestoreToken"], "token-one");
  const FileId written = file_id(program_->state());

  // The same token again: offered, granted, and state.json is left alone.
  const auto offered_before = rig_->portal_calls("SelectSources").size();
  expect_frame_reply(grab(), "the same token");
  const auto offers = rig_->portal_calls("SelectSources");
  ASSERT_EQ(offers.size(), offered_before + 1);
  EXPECT_EQ(offers.back()["options"]["restore_token"], "token-one");
  EXPECT_TRUE(file_id(program_->state()) == written) << "state.json was rewritten";

  // A new token replaces it.
  behave({{"restore_token", "token-two"}});
  expect_frame_reply(grab(), "a new token");
  EXPECT_EQ(json::parse(stored())["screenRestoreToken"], "token-two");
}

TEST_F(ScreenFrame, AFailedGrabIs400AndLeavesTheStoredTokenAsItWas) {
  behave({{"restore_token", "kept"}});
  expect_frame_reply(grab(), "first grant");
  const std::string before = stored();
  const FileId written = file_id(program_->state());

  behave({{"mode", "cancel"}, {"restore_token", "never-stored"}});
  auto reply = grab();
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(error_of(reply),
            "screen capture was not granted (Portal request was cancelled). The first time, a "
            "\"share your screen\" dialog appears — choose a monitor and allow it, and every later "
            "capture is silent.");
  EXPECT_EQ(stored(), before);
  EXPECT_TRUE(file_id(program_->state()) == written);
  EXPECT_EQ(program_->app->get("/api/settings").status, 200) << "the program goes on";
}
