// RTSP grabs through the real timeout and gst-launch-1.0, against a real RTSP
// server on loopback (tests/fixtures/netcam/rtsp_camera.py), a port where
// nothing listens and a server that accepts and never answers. Each grab
// takes up to 8 seconds by design, so the cases of a test run side by side.

#include "platform/asio.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "net_cam/net_cam.hpp"
#include "platform/text.hpp"
#include "netcam/http_camera.hpp"
#include "netcam/on_runtime.hpp"
#include "netcam/rtsp_camera.hpp"
#include "support/app.hpp"
#include "support/process.hpp"
#include "support/slowdown.hpp"

namespace ombrix::net_cam {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using Grab = std::future<std::optional<Result<JpegFrame>>>;

// Every grab writes below a temporary directory of this suite's own, which
// must be empty again after each test.
class NetCamRtsp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = std::make_unique<testing::TempDir>();
    fs::create_directory(scratch_->path() / "tmp");
    ::setenv("TMPDIR", (scratch_->path() / "tmp").c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("TMPDIR");
    scratch_.reset();
  }
  void SetUp() override {
    if (auto why = testing::RtspCamera::missing()) GTEST_SKIP() << *why;
  }
  void TearDown() override {
    fs::path tmp = scratch_->path() / "tmp";
    auto left = names_in(tmp);
    // The test's own scratch directories live there too.
    std::erase_if(left, [](const std::string& name) { return !name.starts_with("ombrix-rtsp-"); });
    EXPECT_EQ(left, std::set<std::string>{}) << "left behind";
  }

  Result<JpegFrame> take(Grab& grab) { return std::move(*grab.get()); }

  static std::unique_ptr<testing::TempDir> scratch_;
  testing::OnRuntime runtime_{2, 2};
};

std::unique_ptr<testing::TempDir> NetCamRtsp::scratch_;

bool complete_jpeg(const SharedBytes& jpeg) {
  return jpeg.size() > 4 && jpeg[0] == 0xFF && jpeg[1] == 0xD8 && jpeg[jpeg.size() - 2] == 0xFF &&
         jpeg.back() == 0xD9;
}

TEST_F(NetCamRtsp, JpegAndH264CamerasGiveTheirNewestFrame) {
  testing::RtspCamera jpeg_camera("jpeg");
  testing::RtspCamera h264_camera("h264");
  // The grab has six seconds for the whole pipeline, which a starved machine
  // can spend starting gst-launch and the session: a grab that ended that
  // way, with nothing said, and only that way, is made again within the
  // harness's limit (the program's limit stays as it is).
  const auto until =
      std::chrono::steady_clock::now() + testing::harness_limit(std::chrono::seconds(90));
  Grab from_jpeg = runtime_.start(grab(jpeg_camera.url()));
  Grab from_h264 = runtime_.start(grab(h264_camera.url()));
  for (auto [pending, url] :
       {std::pair{&from_jpeg, jpeg_camera.url()}, std::pair{&from_h264, h264_camera.url()}}) {
    auto frame = take(*pending);
    while (!frame.ok() && frame.error() == "no frame arrived from " + url + " within 6s: " &&
           std::chrono::steady_clock::now() < until) {
      Grab again = runtime_.start(grab(url));
      frame = take(again);
    }
    ASSERT_TRUE(frame.ok()) << frame.error();
    EXPECT_TRUE(complete_jpeg(frame->jpeg));
    EXPECT_EQ(frame->width, 320u);
    EXPECT_EQ(frame->height, 240u);
  }
}

TEST_F(NetCamRtsp, CamerasThatGiveNoFrameSayWhy) {
  testing::RtspCamera camera("jpeg");
  std::string closed = "rtsp://127.0.0.1:" + std::to_string(testing::free_port()) + "/cam";
  // Accepts and never answers: gst-launch would ignore the interrupt for 20 s
  // here; the kill two seconds after it ends the grab.
  testing::HttpCamera silent([](testing::CameraLink& link) { link.hold(); }, false);
  std::string hung = "rtsp://127.0.0.1:" + std::to_string(silent.port()) + "/cam";
  std::string wrong_path = camera.url() + "-not-here";

  struct Case {
    std::string url;
    std::string complaint;  // in gst-launch's standard error
  } cases[] = {
      {closed, "Could not open resource for reading and writing."},
      {wrong_path, "Not Found"},
      {hung, ""},
  };
  std::vector<Grab> grabs;
  for (const auto& c : cases) grabs.push_back(runtime_.start(grab(c.url)));
  for (std::size_t i = 0; i < grabs.size(); ++i) {
    auto frame = take(grabs[i]);
    ASSERT_FALSE(frame.ok()) << cases[i].url;
    std::string start = "no frame arrived from " + cases[i].url + " within 6s: ";
    EXPECT_TRUE(frame.error().starts_with(start)) << frame.error();
    EXPECT_NE(frame.error().find(cases[i].complaint), std::string::npos) << frame.error();
    EXPECT_NE(frame.error().back(), '\n');
  }
}

// The URL reaches rtspsrc as one value whatever it holds: no element is added
// (no file appears outside the grab's directory) and no property is switched
// (a dead camera's URL that names a live one still gives no frame).
TEST_F(NetCamRtsp, UrlsCannotAddElementsOrSwitchTheCamera) {
  testing::RtspCamera camera("jpeg");
  testing::TempDir outside;
  auto secret = outside.path() / "secret";
  auto pwned = (outside.path() / "pwned").string();
  testing::write_file(secret, "local file");
  const std::string live = camera.url();
  const std::string dead = "rtsp://127.0.0.1:" + std::to_string(testing::free_port()) + "/cam";
  const std::string copy_file = "fakesink filesrc location=" + secret.string() +
                                " ! filesink location=" + pwned + " rtspsrc location=" + live;

  auto with_tabs = [](std::string text) {
    for (auto& c : text)
      if (c == ' ') c = '\t';
    return text;
  };
  struct Case {
    std::string url;
    bool may_grab;  // the odd URL may still reach the live camera
  } cases[] = {
      {dead + "/x\" ! filesink location=\"" + pwned, false},
      {dead + "/x\\\" ! filesink location=" + pwned, false},
      {live + "?\" ! " + copy_file + " name=cam\"", true},
      {live + "?\\\" ! " + copy_file + " name=cam\\\"", true},
      {live + "\t!\t" + with_tabs(copy_file), true},
      {live + "\n!\n" + with_tabs(copy_file), true},
      {dead + "\tlocation=" + live, false},
      {dead + "\nlocation=" + live, false},
      {dead + "\\", false},
      {dead + "/NULL", false},
  };
  std::vector<Grab> grabs;
  for (const auto& c : cases) grabs.push_back(runtime_.start(grab(c.url)));
  for (std::size_t i = 0; i < grabs.size(); ++i) {
    auto frame = take(grabs[i]);
    if (!cases[i].may_grab) {
      EXPECT_FALSE(frame.ok()) << cases[i].url;
    }
    if (!frame.ok()) {
      // A URL with a space or a control character never reaches a pipeline.
      if (text::has_space_or_control(cases[i].url)) {
        EXPECT_EQ(frame.error(), "the camera URL holds a space or a control character");
      } else {
        EXPECT_TRUE(
            frame.error().starts_with("no frame arrived from " + cases[i].url + " within 6s"))
            << frame.error();
      }
    }
  }
  EXPECT_EQ(names_in(outside.path()), std::set<std::string>{"secret"});
}

// Names already taken where the grab's directory would go (a directory
// holding planted frames, a link to somewhere else) are never used: the grab
// passes over them to the next counter value, writes nothing into them and
// leaves them as they were.
TEST_F(NetCamRtsp, TakenDirectoryNamesArePassedOverAndLeftAlone) {
  std::uint64_t number = upcoming_rtsp_grab();
  fs::path rival = rtsp_dir(number);
  EXPECT_EQ(rival, fs::path(::getenv("TMPDIR")) / ("ombrix-rtsp-" + std::to_string(::getpid()) +
                                                   "-" + std::to_string(number)));
  fs::create_directories(rival);
  testing::write_file(rival / "planted.jpg", "not ours");
  testing::TempDir outside;
  testing::write_file(outside.path() / "secret", "x");
  fs::path link = rtsp_dir(number + 1);
  fs::create_directory_symlink(outside.path(), link);

  auto frame = runtime_.wait(grab("rtsp://127.0.0.1:1/cam"));
  ASSERT_FALSE(frame.ok());
  EXPECT_TRUE(frame.error().starts_with("no frame arrived from rtsp://127.0.0.1:1/cam within 6s: "))
      << frame.error();
  EXPECT_EQ(upcoming_rtsp_grab(), number + 3);
  EXPECT_EQ(names_in(rival), std::set<std::string>{"planted.jpg"});
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(names_in(outside.path()), std::set<std::string>{"secret"});
  // The grab's own directory, the third name, is gone with it.
  EXPECT_FALSE(fs::exists(rtsp_dir(number + 2)));
  fs::remove_all(rival);
  fs::remove(link);
}

TEST_F(NetCamRtsp, AMissingTimeoutProgramIsReported) {
  std::string path = ::getenv("PATH");
  testing::TempDir empty;
  ::setenv("PATH", empty.path().c_str(), 1);
  auto frame = runtime_.wait(grab("rtsp://127.0.0.1:1/cam"));
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(frame.ok());
  EXPECT_EQ(frame.error(),
            "could not run gst-launch for RTSP (No such file or directory (os error 2)). Install "
            "gstreamer1.0-tools and gstreamer1.0-plugins-good.");
}

}  // namespace
}  // namespace ombrix::net_cam
