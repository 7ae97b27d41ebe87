// The screen sources' pure parts: argument lists, temporary files, the
// recording's rules, the JPEG stream split and the request body.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "api/bodies.hpp"
#include "camera/jpeg.hpp"
#include "platform/json/read.hpp"
#include "platform/process/process.hpp"
#include "screen/files.hpp"
#include "screen/grab.hpp"
#include "screen/pipeline.hpp"
#include "screen/portal.hpp"
#include "screen/record.hpp"
#include "support/app.hpp"

using namespace ombrix;
namespace fs = std::filesystem;

namespace {

// Points TMPDIR at a fresh directory for one test.
class TempDirScope {
 public:
  TempDirScope() {
    if (const char* old = std::getenv("TMPDIR")) saved_ = old;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  ~TempDirScope() {
    if (saved_) {
      ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  const fs::path& path() const { return dir_.path(); }

 private:
  ombrix::testing::TempDir dir_;
  std::optional<std::string> saved_;
};

std::uint64_t counter_in(const std::string& path) {
  const auto dash = path.rfind('-');
  return std::stoull(path.substr(dash + 1, path.rfind('.') - dash - 1));
}

std::string jpeg(std::uint32_t w, std::uint32_t h, std::uint8_t shade) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3, shade);
  auto encoded = camera::encode_rgb_jpeg(rgb, w, h);
  EXPECT_TRUE(encoded.ok());
  return std::string(encoded->begin(), encoded->end());
}

}  // namespace

TEST(ScreenFiles, TempPathsShareOneCounterAndFollowTmpdir) {
  TempDirScope tmp;
  const std::string pid = std::to_string(::getpid());
  const std::string grab = screen::temp_path("jpg");
  const std::string video = screen::record_args(screen::MP4, 7).path;
  const std::string picture = screen::grab_args(7).path;
  const std::uint64_t n = counter_in(grab);
  EXPECT_EQ(grab, tmp.path().string() + "/ombrix-screen-" + pid + "-" + std::to_string(n) + ".jpg");
  EXPECT_EQ(video,
            tmp.path().string() + "/ombrix-screen-" + pid + "-" + std::to_string(n + 1) + ".mp4");
  EXPECT_EQ(counter_in(picture), n + 2);
  EXPECT_TRUE(picture.ends_with(".jpg"));

  ::unsetenv("TMPDIR");
  EXPECT_TRUE(screen::temp_path("webm").starts_with("/tmp/ombrix-screen-" + pid + "-"));
}

TEST(ScreenFiles, OutputIsCreatedExclusivelyPrivatelyAndRemoved) {
  TempDirScope tmp;
  std::string path;
  {
    auto claimed = screen::claim_output([] { return screen::grab_args(3); });
    ASSERT_TRUE(claimed.ok()) << claimed.error();
    path = claimed->file.path();
    EXPECT_EQ(claimed->pipeline.path, path);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 0);
    // A name that exists already is never opened over.
    auto again = screen::TempFile::create(path);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), EEXIST);
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(ScreenFiles, TakenNamesArePassedOver) {
  TempDirScope tmp;
  const std::uint64_t next = counter_in(screen::temp_path("jpg")) + 1;
  const std::string pid = std::to_string(::getpid());
  for (std::uint64_t n : {next, next + 1}) {
    ombrix::testing::write_file(
        tmp.path() / ("ombrix-screen-" + pid + "-" + std::to_string(n) + ".jpg"), "planted");
  }
  auto claimed = screen::claim_output([] { return screen::grab_args(3); });
  ASSERT_TRUE(claimed.ok()) << claimed.error();
  EXPECT_EQ(counter_in(claimed->file.path()), next + 2);
  EXPECT_EQ(ombrix::testing::read_file(
                tmp.path() / ("ombrix-screen-" + pid + "-" + std::to_string(next) + ".jpg")),
            "planted");
}

TEST(ScreenFiles, AnUnwritableDirectoryIsReported) {
  TempDirScope tmp;
  ::setenv("TMPDIR", (tmp.path() / "missing").c_str(), 1);
  auto claimed = screen::claim_output([] { return screen::grab_args(3); });
  ASSERT_FALSE(claimed.ok());
  EXPECT_TRUE(claimed.error().starts_with("could not create the temporary file " +
                                          (tmp.path() / "missing").string() + "/ombrix-screen-"))
      << claimed.error();
  EXPECT_TRUE(claimed.error().ends_with(": No such file or directory (os error 2)"))
      << claimed.error();
}

TEST(ScreenPipelines, GrabArguments) {
  TempDirScope tmp;
  const auto built = screen::grab_args(36);
  const std::vector<std::string> expected{"-q",
                                          "pipewiresrc",
                                          "path=36",
                                          "num-buffers=12",
                                          "!",
                                          "videoconvert",
                                          "!",
                                          "jpegenc",
                                          "quality=90",
                                          "!",
                                          "filesink",
                                          "buffer-mode=2",
                                          process::gst_property("location", built.path)};
  EXPECT_EQ(built.args, expected);
}

TEST(ScreenPipelines, RecordingArguments) {
  TempDirScope tmp;
  const auto webm = screen::record_args(screen::WEBM, 4294967295u);
  const std::vector<std::string> webm_expected{"-q",
                                               "-e",
                                               "pipewiresrc",
                                               "path=4294967295",
                                               "!",
                                               "videorate",
                                               "!",
                                               "video/x-raw,framerate=15/1",
                                               "!",
                                               "videoconvert",
                                               "!",
                                               "vp8enc",
                                               "!",
                                               "webmmux",
                                               "!",
                                               "filesink",
                                               process::gst_property("location", webm.path)};
  EXPECT_EQ(webm.args, webm_expected);
  EXPECT_TRUE(webm.path.ends_with(".webm"));

  // MP4 pins 4:2:0 before the encoder: from RGB it would otherwise pick 4:4:4.
  const auto mp4 = screen::record_args(screen::MP4, 0);
  const std::vector<std::string> mp4_expected{"-q",
                                              "-e",
                                              "pipewiresrc",
                                              "path=0",
                                              "!",
                                              "videorate",
                                              "!",
                                              "video/x-raw,framerate=15/1",
                                              "!",
                                              "videoconvert",
                                              "!",
                                              "video/x-raw,format=I420",
                                              "!",
                                              "x264enc",
                                              "!",
                                              "mp4mux",
                                              "!",
                                              "filesink",
                                              process::gst_property("location", mp4.path)};
  EXPECT_EQ(mp4.args, mp4_expected);
  EXPECT_TRUE(mp4.path.ends_with(".mp4"));
}

TEST(ScreenPipelines, TimedCommand) {
  EXPECT_EQ(screen::timed_command(7, 2, {"-q", "x"}),
            (std::vector<std::string>{"timeout", "--foreground", "-k", "2", "-s", "INT", "7",
                                      "gst-launch-1.0", "-q", "x"}));
}

TEST(ScreenRecording, FormatsInAnyLetterCase) {
  struct Case {
    std::optional<std::string> asked;
    std::string outcome;  // the format's content type, or the message
  } cases[] = {
      {std::nullopt, "video/webm"},
      {"", "video/webm"},
      {"webm", "video/webm"},
      {"WebM", "video/webm"},
      {"mp4", "video/mp4"},
      {"MP4", "video/mp4"},
      {"avi", "unknown video format 'avi' (use webm or mp4)"},
      {"MP4 ", "unknown video format 'mp4 ' (use webm or mp4)"},
      {"MKV", "unknown video format 'mkv' (use webm or mp4)"},
      // Full lower-casing: the dotted capital I grows a combining dot, and a
      // sigma that ends a word takes its final form.
      {"İ", "unknown video format 'i\u0307' (use webm or mp4)"},
      {"ΟΔΟΣ ΣΑ", "unknown video format 'οδος σα' (use webm or mp4)"},
  };
  for (const auto& c : cases) {
    auto format = screen::video_format(c.asked);
    EXPECT_EQ(format ? std::string(format->content_type) : format.error(), c.outcome)
        << c.asked.value_or("(none)");
  }
  EXPECT_EQ(screen::video_format("MP4")->extension, "mp4");
  EXPECT_EQ(screen::video_format(std::nullopt)->encoder, "vp8enc");
}

TEST(ScreenRecording, Seconds) {
  struct Case {
    std::optional<std::uint32_t> asked;
    std::uint32_t secs;
  } cases[] = {
      {std::nullopt, 5}, {0, 1},     {1, 1},     {119, 119},
      {120, 120},        {121, 120}, {600, 120}, {std::numeric_limits<std::uint32_t>::max(), 120}};
  for (const auto& c : cases) EXPECT_EQ(screen::record_secs(c.asked), c.secs);
}

TEST(ScreenTexts, Messages) {
  EXPECT_EQ(screen::portal_step_error("choose what to capture", "Portal request was cancelled"),
            "could not choose what to capture: Portal request was cancelled");
  EXPECT_EQ(screen::not_granted_error("Portal request was cancelled"),
            "screen capture was not granted (Portal request was cancelled). The first time, a "
            "\"share your screen\" dialog appears — choose a monitor and allow it, and every "
            "later capture is silent.");
  EXPECT_EQ(screen::pipeline_spawn_error("No such file or directory (os error 2)"),
            "could not run the capture pipeline (No such file or directory (os error 2)). Screen "
            "capture needs gstreamer: install gstreamer1.0-tools and gstreamer1.0-pipewire (plus "
            "gstreamer1.0-plugins-good for encoders).");
}

TEST(ScreenGrabSplit, TheLastCompleteJpegOfAStream) {
  const std::string a = jpeg(16, 8, 10), b = jpeg(8, 8, 200), c = jpeg(24, 16, 90);
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<std::string> last;
  } cases[] = {
      {"one", a, a},
      {"three back to back", a + b + c, c},
      {"a cut-off last one", a + b + c.substr(0, c.size() - 1), b},
      {"junk after the last", a + b + "junk", b},
      {"cut off in its header", a + c.substr(0, 10), a},
      {"empty", "", std::nullopt},
      {"only the start marker", "\xFF\xD8\xFF\xD9", "\xFF\xD8\xFF\xD9"},
      {"not a JPEG", "GIF89a", std::nullopt},
      {"a first one cut off", a.substr(0, a.size() / 2) + b, std::nullopt},
  };
  for (const auto& k : cases) {
    const auto last = screen::last_jpeg(k.bytes);
    ASSERT_EQ(last.has_value(), k.last.has_value()) << k.name;
    if (last) {
      EXPECT_EQ(std::string(*last), *k.last) << k.name;
    }
  }
}

TEST(ScreenGrabSplit, EntropyDataKeepsStuffedBytesRestartsAndFill) {
  // SOI, APP0, SOS, then entropy-coded data holding a stuffed 0xFF and a
  // restart marker, fill bytes, EOI; twice, the second slightly different.
  const std::string head("\xFF\xD8\xFF\xE0\x00\x04JF\xFF\xDA\x00\x04\x01\x02", 14);
  const std::string first = head + std::string("\x12\xFF\x00\x34\xFF\xD3\x56\xFF\xFF\xFF\xD9", 11);
  const std::string second = head + std::string("\x77\xFF\x00\xFF\xD0\xFF\xD9", 7);
  EXPECT_EQ(std::string(*screen::last_jpeg(first)), first);
  EXPECT_EQ(std::string(*screen::last_jpeg(first + second)), second);
  // A segment whose length runs past the end is no picture.
  EXPECT_FALSE(screen::last_jpeg(std::string("\xFF\xD8\xFF\xE0\x00\x40JF", 8)));
}

TEST(ScreenRecordBody, ReadByTheRecordRules) {
  using Body = api::RecordBody;
  struct Case {
    std::string text;
    bool valid;
    std::optional<std::uint32_t> secs;
    std::optional<std::string> format;
  } cases[] = {
      {"{}", true, std::nullopt, std::nullopt},
      {R"({"secs":null,"format":null})", true, std::nullopt, std::nullopt},
      {R"({"secs":3,"format":"MP4","other":[1,{"x":2}]})", true, 3, "MP4"},
      {R"({"secs":4294967295})", true, 4294967295u, std::nullopt},
      {R"([7,"webm"])", true, 7, "webm"},
      {R"([])", true, std::nullopt, std::nullopt},
      {R"({"secs":4294967296})", false, {}, {}},
      {R"({"secs":-1})", false, {}, {}},
      {R"({"secs":1.5})", false, {}, {}},
      {R"({"secs":"5"})", false, {}, {}},
      {R"({"format":5})", false, {}, {}},
      {R"({"secs":1,"secs":2})", false, {}, {}},
      {R"([1,"webm",3])", false, {}, {}},
      {R"("webm")", false, {}, {}},
  };
  for (const auto& c : cases) {
    auto body = json::read_first_value<Body>(c.text);
    ASSERT_EQ(body.ok(), c.valid) << c.text;
    if (!body) continue;
    EXPECT_EQ(body->secs, c.secs) << c.text;
    EXPECT_EQ(body->format, c.format) << c.text;
  }
}
