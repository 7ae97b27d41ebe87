// The screen grab and the recording with their real pipelines: gst-launch-1.0
// reads a real PipeWire node that the fake portal grants, and the results are
// checked by independent decoders (libjpeg, ffprobe).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "api/app.hpp"
#include "api/routes.hpp"
#include "api/screen.hpp"
#include "screen/asking_again.hpp"
#include "screen/grab.hpp"
#include "screen/portal.hpp"
#include "screen/rig.hpp"
#include "screen/run.hpp"
#include "support/jpeg.hpp"

using namespace ombrix;
using Json = nlohmann::json;
using ombrix::testing::decode_jpeg;
using ombrix::testing::DecodedJpeg;
using ombrix::testing::ScreenRig;
namespace fs = std::filesystem;

namespace {

Json ffprobe(const fs::path& file) {
  auto probe = ombrix::testing::run({"ffprobe", "-v", "error", "-show_streams", "-show_format",
                                     "-count_frames", "-of", "json", file.string()});
  EXPECT_EQ(probe.exit_code, 0) << probe.err;
  return Json::parse(probe.out, nullptr, false);
}

class ScreenCapture : public ::testing::Test {
 protected:
  ScreenCapture() {
    rig_.export_env();
    fs::create_directories(tmp());
    ::setenv("TMPDIR", tmp().c_str(), 1);
    app_ = api::make_app({}, {});
  }
  ~ScreenCapture() override { ::unsetenv("TMPDIR"); }

  fs::path tmp() const { return rig_.dir() / "tmp"; }

  // Temporary files of this process that are still there.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    const std::string ours = "ombrix-screen-" + std::to_string(::getpid()) + "-";
    for (const auto& entry : fs::directory_iterator(tmp())) {
      if (entry.path().filename().string().starts_with(ours)) names.push_back(entry.path());
    }
    return names;
  }

  void behave(Json config) {
    if (!config.contains("node_id")) config["node_id"] = rig_.node();
    rig_.configure_portal(config);
  }

  Result<std::string> grab() { return ombrix::testing::run_to_end(screen::grab_frame(*app_)); }

  // A grab as a client that means to get a picture makes it (see asking_again.hpp).
  Result<std::string> grab_asking_again(std::size_t& tries) {
    return ombrix::testing::ask_while_out_of_time(
        [this] { return grab(); },
        [](const Result<std::string>& grabbed) {
          return !grabbed.ok() && grabbed.error() == ombrix::testing::screen_out_of_time();
        },
        tries);
  }

  http::Reply record(api::RecordBody body) {
    return ombrix::testing::run_to_end(api::handle_screen_record(app_, std::move(body)));
  }

  std::optional<std::string> stored_token() {
    return app_->store.with([](api::Store& store) { return store.screenRestoreToken; });
  }

  ScreenRig rig_;
  api::AppHandle app_;
};

}  // namespace

TEST_F(ScreenCapture, AGrabAnswersOneWholeJpegAndKeepsTheToken) {
  behave({{"restore_token", "first-token"}});
  std::size_t first_tries = 0;
  auto picture = grab_asking_again(first_tries);
  ASSERT_TRUE(picture.ok()) << picture.error() << " (dead daemons: " << rig_.dead_daemons() << ")";
  // Exactly one picture: the pipeline wrote twelve, the last is answered.
  ASSERT_TRUE(screen::last_jpeg(*picture).has_value());
  EXPECT_EQ(screen::last_jpeg(*picture)->size(), picture->size());
  EXPECT_TRUE(picture->ends_with("\xFF\xD9"));
  const DecodedJpeg decoded = decode_jpeg(*picture);
  EXPECT_TRUE(decoded.ok);
  EXPECT_EQ(decoded.width, 320u);
  EXPECT_EQ(decoded.height, 240u);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  EXPECT_EQ(stored_token(), "first-token");
  EXPECT_NE(ombrix::testing::read_file(api::Store::path()).find("\"first-token\""),
            std::string::npos);

  // The next grab offers it; a portal that hands back no token leaves it kept.
  // A try that ran out of time stored nothing, so the tries before the
  // first picture offered no token and every later one offers this one.
  behave({{"restore_token", nullptr}});
  std::size_t second_tries = 0;
  const auto again = grab_asking_again(second_tries);
  ASSERT_TRUE(again.ok()) << again.error();
  const auto selected = rig_.portal_calls("SelectSources");
  ASSERT_EQ(selected.size(), first_tries + second_tries);
  for (std::size_t i = 0; i < selected.size(); ++i) {
    SCOPED_TRACE(i);
    if (i < first_tries) {
      EXPECT_FALSE(selected[i]["options"].contains("restore_token"));
    } else {
      EXPECT_EQ(selected[i]["options"]["restore_token"], "first-token");
    }
  }
  EXPECT_EQ(stored_token(), "first-token");
}

TEST_F(ScreenCapture, AFailedGrabKeepsTheStoredTokenAndLeavesNoFile) {
  app_->store.with([](api::Store& store) { store.screenRestoreToken = "kept"; });
  behave({{"mode", "cancel"}, {"restore_token", "new"}});
  auto cancelled = grab();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(), screen::not_granted_error("Portal request was cancelled"));
  EXPECT_EQ(stored_token(), "kept");

  // A node that does not exist leaves pipewiresrc waiting: the grab is stopped.
  behave({{"node_id", 4000}, {"restore_token", "new"}});
  auto stale = grab();
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error(),
            "gst-launch could not capture the screen: no picture arrived within 10 seconds");
  EXPECT_EQ(stored_token(), "kept");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(api::Store::path()));
}

// A recording holds the stream from its first frame to the interrupt, at the
// fixed rate; how much of the asked time the start of gst-launch takes is up
// to the machine's load, so the length is checked against the frames in the
// file and against the asked time as a ceiling.
TEST_F(ScreenCapture, RecordingsAreRealVideos) {
  struct Case {
    std::optional<std::uint32_t> secs_asked;
    const char* format;  // none when null
    std::string content_type, codec, container;
  } cases[] = {
      {3, "MP4", "video/mp4", "h264", "mov,mp4"},
      {3, nullptr, "video/webm", "vp8", "matroska,webm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    behave({{"restore_token", "video-token"}});
    api::RecordBody body{c.secs_asked, std::nullopt};
    if (c.format != nullptr) body.format = c.format;
    const http::Reply reply = record(body);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    ASSERT_EQ(reply.headers().size(), 1u);
    EXPECT_EQ(reply.header("content-type"), c.content_type);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});

    const fs::path file = rig_.dir() / ("video." + c.codec);
    ombrix::testing::write_file(file, reply.body);
    const Json probe = ffprobe(file);
    ASSERT_TRUE(probe.is_object());
    ASSERT_EQ(probe["streams"].size(), 1u);
    const Json& stream = probe["streams"][0];
    EXPECT_EQ(stream["codec_name"], c.codec);
    EXPECT_EQ(stream["width"], 320);
    EXPECT_EQ(stream["height"], 240);
    EXPECT_TRUE(probe["format"]["format_name"].get<std::string>().starts_with(c.container));
    ASSERT_TRUE(stream["nb_read_frames"].is_string()) << probe.dump();
    ASSERT_TRUE(probe["format"]["duration"].is_string()) << probe.dump();
    const int frames = std::stoi(stream["nb_read_frames"].get<std::string>());
    const double duration = std::stod(probe["format"]["duration"].get<std::string>());
    EXPECT_GE(frames, 2);
    // 15 frames a second, give or take the last frame's length and a frame
    // of rounding; never longer than asked, beyond the muxer's rounding.
    EXPECT_NEAR(duration, frames / 15.0, 2.5 / 15) << frames << " frames";
    EXPECT_LE(duration, *c.secs_asked + 0.5);
    if (c.codec == "h264") {
      // Browsers play High 4:2:0, not High 4:4:4.
      EXPECT_EQ(stream["pix_fmt"], "yuv420p");
      EXPECT_EQ(stream["profile"], "High");
    }
    EXPECT_EQ(stored_token(), "video-token");
    app_->store.with([](api::Store& store) { store.screenRestoreToken.reset(); });
  }
}

TEST_F(ScreenCapture, RecordingFailures) {
  // An unknown format is refused before the portal is asked.
  http::Reply avi = record({std::nullopt, "AVI"});
  EXPECT_EQ(avi.status, 400u);
  EXPECT_EQ(Json::parse(avi.body),
            (Json{{"error", "unknown video format 'avi' (use webm or mp4)"}}));
  EXPECT_TRUE(rig_.portal_log().empty());

  behave({{"mode", "fail"}});
  http::Reply refused = record({1, std::nullopt});
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(Json::parse(refused.body)["error"],
            screen::not_granted_error("Portal request didn't succeed with no information"));

  // A stream that never delivers leaves no recording, and no file.
  behave({{"node_id", 4000}, {"restore_token", "never"}});
  http::Reply empty = record({1, "webm"});
  EXPECT_EQ(empty.status, 400u);
  const std::string message = Json::parse(empty.body)["error"];
  EXPECT_EQ(message, "the recording came out empty — the screen stream produced no frames");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(stored_token(), std::nullopt);
}

// The pipeline programs missing or failing, on a bus without PipeWire.
class ScreenCaptureWithoutPipewire : public ::testing::Test {
 protected:
  ScreenCaptureWithoutPipewire() : rig_(ScreenRig::Options{.pipewire = false}) {
    rig_.export_env();
    fs::create_directories(rig_.dir() / "tmp");
    ::setenv("TMPDIR", (rig_.dir() / "tmp").c_str(), 1);
    if (const char* path = std::getenv("PATH")) path_ = path;
  }
  ~ScreenCaptureWithoutPipewire() override {
    ::setenv("PATH", path_.c_str(), 1);
    ::unsetenv("TMPDIR");
  }

  bool no_leftovers() const { return fs::is_empty(rig_.dir() / "tmp"); }

  ScreenRig rig_;
  api::AppHandle app_ = api::make_app({}, {});
  std::string path_;
};

TEST_F(ScreenCaptureWithoutPipewire, MissingProgramsAndAnUnreachableStream) {
  // Only `timeout` on the search path: the grab names the packages to install.
  const fs::path bin = rig_.dir() / "bin";
  fs::create_directories(bin);
  const std::string found = ombrix::testing::run({"sh", "-c", "command -v timeout"}).out;
  fs::create_symlink(found.substr(0, found.find('\n')), bin / "timeout");
  ::setenv("PATH", bin.c_str(), 1);
  auto grab = ombrix::testing::run_to_end(screen::grab_frame(*app_));
  ASSERT_FALSE(grab.ok());
  EXPECT_EQ(grab.error(), screen::pipeline_spawn_error("No such file or directory (os error 2)"));

  // The recording reports what `timeout` said about it.
  auto recorded = ombrix::testing::run_to_end(api::handle_screen_record(app_, {1, "webm"}));
  EXPECT_EQ(recorded.status, 400u);
  const std::string message = Json::parse(recorded.body)["error"];
  EXPECT_TRUE(message.starts_with("screen recording failed: ")) << message;
  EXPECT_NE(message.find("gst-launch-1.0"), std::string::npos) << message;

  // Not even `timeout`.
  ::setenv("PATH", (rig_.dir() / "nothing").c_str(), 1);
  recorded = ombrix::testing::run_to_end(api::handle_screen_record(app_, {1, "webm"}));
  EXPECT_EQ(Json::parse(recorded.body)["error"],
            screen::pipeline_spawn_error("No such file or directory (os error 2)"));

  // With the programs but no PipeWire, gst-launch fails and says why.
  ::setenv("PATH", path_.c_str(), 1);
  grab = ombrix::testing::run_to_end(screen::grab_frame(*app_));
  ASSERT_FALSE(grab.ok());
  EXPECT_TRUE(grab.error().starts_with("gst-launch could not capture the screen: "))
      << grab.error();
  EXPECT_GT(grab.error().size(), std::string("gst-launch could not capture the screen: ").size());
  EXPECT_TRUE(no_leftovers());
  EXPECT_EQ(app_->store.copy().screenRestoreToken, std::nullopt);
}
