// The grab's and the recording's own commands, run by the real timeout and
// gst-launch-1.0, with videotestsrc standing in for the portal's stream: how
// each reads what its pipeline left when the time limit ended it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/process.hpp"
#include "screen/grab.hpp"
#include "screen/pipeline.hpp"
#include "screen/record.hpp"
#include "screen/run.hpp"
#include "support/app.hpp"
#include "support/jpeg.hpp"
#include "support/process.hpp"

using namespace ombrix;
namespace fs = std::filesystem;

namespace {

// The stand-in for pipewiresrc: an element with its properties (the steps'
// own properties of the source follow them), then elements up to the link
// where the steps' pipeline goes on, and a branch added at the end.
struct Source {
  std::vector<std::string> element;
  std::vector<std::string> then;
  std::vector<std::string> branch;
};

struct Ran {
  process::Exit ended;
  std::string content;
};

// TMPDIR pointed at a private directory while a test runs.
class PrivateTmp {
 public:
  PrivateTmp() { ::setenv("TMPDIR", dir_.path().c_str(), 1); }
  ~PrivateTmp() { ::unsetenv("TMPDIR"); }
  const fs::path& path() const { return dir_.path(); }

 private:
  ombrix::testing::TempDir dir_;
};

// Where the stream also goes, raw, so that a test sees how far it has got:
// `then` tees it off under the name "side" (I420 frames of w x h take
// w * h * 3 / 2 bytes), with a queue on the main branch too.
std::vector<std::string> side_branch(const fs::path& file) {
  return {"side.",      "!",
          "queue",      "!",
          "filesink",   "buffer-mode=2",
          "sync=false", process::gst_property("location", file.string())};
}

std::uintmax_t size_of(const fs::path& file) {
  std::error_code missing;
  const auto size = fs::file_size(file, missing);
  return missing ? 0 : size;
}

// Runs the steps' command with `source` in place of the portal's stream.
// Without `ready`, the steps' own time limit ends it. With it, `timeout` is
// told its time is up (SIGALRM, exactly as when its limit passes) once
// `ready` holds: a loaded machine may spend any fixed length on starting
// gst-launch-1.0 alone, and what follows the limit is what these tests are
// about. The steps' grace applies either way.
Ran run_steps(const screen::CaptureSteps& steps, const Source& source,
              const std::function<bool()>& ready = {}) {
  screen::PipelineArgs built = steps.pipeline(0);
  auto& args = built.args;
  auto at = std::find(args.begin(), args.end(), "pipewiresrc");
  EXPECT_NE(at, args.end());
  at = args.erase(at, at + 2);  // the element and its node
  at = args.insert(at, source.element.begin(), source.element.end());
  at = std::find(at, args.end(), "!");
  args.insert(at, source.then.begin(), source.then.end());
  args.insert(args.end(), source.branch.begin(), source.branch.end());
  const unsigned secs = ready ? 600 : steps.secs;
  const std::vector<std::string> command = screen::timed_command(secs, steps.grace, args);

  const std::string err_path = built.path + ".err";
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  EXPECT_EQ(spawned, 0);
  if (spawned != 0) return {};

  int status = 0;
  if (ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (!ready() && std::chrono::steady_clock::now() < deadline &&
           ::waitpid(pid, &status, WNOHANG) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(ready()) << "the stream never got that far";
    ::kill(pid, SIGALRM);
  }
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  Ran result;
  if (WIFEXITED(status)) result.ended.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.ended.signal = WTERMSIG(status);
  result.ended.err = ombrix::testing::read_file(err_path);
  if (fs::exists(built.path)) result.content = ombrix::testing::read_file(built.path);
  fs::remove(built.path);
  fs::remove(err_path);
  return result;
}

TEST(ScreenGrabCommand, TheTimeLimitKeepsThePicturesAlreadyWritten) {
  struct Case {
    const char* what;
    Source source;
    bool picture;  // else the message for none
  } cases[] = {
      // A still desktop: a frame every two seconds; the limit comes after
      // the third.
      {"slow stream",
       {{"videotestsrc", "is-live=true"},
        {"!", "video/x-raw,format=I420,width=160,height=120,framerate=1/2", "!", "tee", "name=side",
         "!", "queue"},
        {}},
       true},
      // A stream that never starts: the grab's own limit ends it.
      {"silent stream", {{"appsrc", "is-live=true"}, {}, {}}, false},
  };
  const screen::CaptureSteps steps = screen::grab_steps();
  const PrivateTmp tmp;
  std::vector<Ran> runs(std::size(cases));
  {
    // Each case waits out the ten-second limit; they wait side by side.
    std::vector<std::jthread> waits;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      Source source = cases[i].source;
      std::function<bool()> ready;
      if (cases[i].picture) {
        const fs::path side = tmp.path() / "side.raw";
        source.branch = side_branch(side);
        ready = [side] { return size_of(side) >= 3 * 160 * 120 * 3 / 2; };
      }
      waits.emplace_back([&, i, source, ready] { runs[i] = run_steps(steps, source, ready); });
    }
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Ran& run = runs[i];
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(run.ended.code, process::TIMEOUT_EXPIRED) << run.ended.err;
    EXPECT_EQ(steps.failure(run.ended), std::nullopt);
    auto taken = steps.take(run.ended, run.content);
    if (!cases[i].picture) {
      ASSERT_FALSE(taken.ok());
      EXPECT_EQ(taken.error(),
                "gst-launch could not capture the screen: no picture arrived within 10 seconds");
      continue;
    }
    ASSERT_TRUE(taken.ok()) << taken.error();
    // Two or three pictures arrived, fewer than the twelve asked for; the
    // last whole one is answered.
    EXPECT_GT(taken->size(), 0u);
    EXPECT_LT(taken->size(), run.content.size());
    EXPECT_TRUE(run.content.ends_with(*taken));
    const auto decoded = ombrix::testing::decode_jpeg(*taken);
    EXPECT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.width, 160u);
    EXPECT_EQ(decoded.height, 120u);
  }
  fs::remove(tmp.path() / "side.raw");
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// The encoder and muxer finish the file after the interrupt. Here every
// frame takes half a second on its way to them, so the frames queued when
// the second is up take seconds to drain: longer than a grab's grace. The
// recording's grace waits for them, and the file is whole. (On a machine so
// loaded that gst-launch-1.0 takes the whole second to start there is
// nothing to drain, and only the exit is checked.)
TEST(ScreenRecordCommand, ADrainLongerThanAGrabsGraceFinishesTheFile) {
  const PrivateTmp tmp;
  const screen::CaptureSteps steps = screen::record_steps(screen::MP4, 1);
  EXPECT_GT(steps.grace, screen::GRAB_KILL_GRACE_SECS);
  const Ran run =
      run_steps(steps, {{"videotestsrc", "is-live=true"},
                        {"!", "video/x-raw,format=I420,width=320,height=240,framerate=15/1", "!",
                         "queue", "max-size-buffers=0", "max-size-bytes=0", "max-size-time=0", "!",
                         "identity", "sleep-time=500000"},
                        {}});
  EXPECT_EQ(run.ended.code, process::TIMEOUT_EXPIRED) << run.ended.err;
  EXPECT_EQ(steps.failure(run.ended), std::nullopt);
  auto taken = steps.take(run.ended, run.content);
  if (!taken.ok()) {
    EXPECT_EQ(taken.error(), "the recording came out empty — the screen stream produced no frames");
    return;
  }
  const fs::path file = tmp.path() / "drained.mp4";
  ombrix::testing::write_file(file, *taken);
  auto probe = ombrix::testing::run(
      {"ffprobe", "-v", "error", "-count_frames", "-show_streams", "-of", "json", file.string()});
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  const auto streams = nlohmann::json::parse(probe.out)["streams"];
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0]["codec_name"], "h264");
  EXPECT_GE(std::stoi(streams[0]["nb_read_frames"].get<std::string>()), 1);
}

// The interrupt reaches gst-launch-1.0 once: a second one would end it while
// the muxer finishes the file, which then lacks its length and index, or even
// its header, while the exit status still says the time was up.
TEST(ScreenRecordCommand, InterruptedRecordingsAreWholeFiles) {
  const PrivateTmp tmp;
  const screen::CaptureSteps steps = screen::record_steps(screen::WEBM, 2);
  std::vector<Ran> runs(6);
  {
    std::vector<std::jthread> recordings;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const fs::path side = tmp.path() / ("side-" + std::to_string(i) + ".raw");
      recordings.emplace_back([&, i, side] {
        runs[i] = run_steps(steps,
                            {{"videotestsrc", "is-live=true"},
                             {"!", "video/x-raw,format=I420,width=160,height=120,framerate=15/1",
                              "!", "tee", "name=side", "!", "queue"},
                             side_branch(side)},
                            [side] { return size_of(side) >= 15 * 160 * 120 * 3 / 2; });
      });
    }
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE("recording " + std::to_string(i));
    EXPECT_EQ(runs[i].ended.code, process::TIMEOUT_EXPIRED) << runs[i].ended.err;
    const fs::path file = tmp.path() / ("whole-" + std::to_string(i) + ".webm");
    ombrix::testing::write_file(file, runs[i].content);
    auto probe = ombrix::testing::run(
        {"ffprobe", "-v", "error", "-show_format", "-of", "json", file.string()});
    ASSERT_EQ(probe.exit_code, 0) << probe.err;
    const auto format = nlohmann::json::parse(probe.out)["format"];
    EXPECT_TRUE(format.contains("duration")) << format.dump();
    EXPECT_EQ(screen::recording_failure(runs[i].ended), std::nullopt);
  }
}

// The real muxers' files for a stream stopped before its first frame, after
// one and after three, whole and cut short: only a whole file with a frame is
// a recording. The stop before the first frame is what a loaded machine gets
// when the start of gst-launch-1.0 takes the asked time, and it ends well.
TEST(ScreenRecordCommand, AFileWithoutFramesIsNoRecording) {
  const PrivateTmp tmp;
  const std::string empty = "the recording came out empty — the screen stream produced no frames";
  for (const screen::VideoFormat& format : {screen::WEBM, screen::MP4}) {
    for (const int frames : {0, 1, 3}) {
      SCOPED_TRACE(std::string(format.name) + ", " + std::to_string(frames) + " frames");
      const fs::path file = tmp.path() / ("made." + std::string(format.extension));
      std::vector<std::string> command{
          "gst-launch-1.0",
          "-q",
          "-e",
          "videotestsrc",
          "num-buffers=" + std::to_string(frames),
          "!",
          "video/x-raw,format=I420,width=160,height=120,framerate=15/1",
          "!",
          std::string(format.encoder),
          "!",
          std::string(format.muxer),
          "!",
          "filesink",
          "location=" + file.string()};
      const auto made = ombrix::testing::run(command);
      ASSERT_EQ(made.exit_code, 0) << made.err;
      const std::string whole = ombrix::testing::read_file(file);
      const screen::CaptureSteps steps = screen::record_steps(format, 1);
      const process::Exit ended{process::TIMEOUT_EXPIRED, {}, "", ""};
      EXPECT_EQ(screen::recording_holds_frames(format, whole), frames > 0);
      auto taken = steps.take(ended, whole);
      if (frames > 0) {
        ASSERT_TRUE(taken.ok()) << taken.error();
        EXPECT_EQ(*taken, whole);
      } else {
        EXPECT_EQ(taken.error(), empty);
      }
      for (const std::size_t cut : {std::size_t{1}, std::size_t{7}, whole.size() / 2}) {
        EXPECT_FALSE(screen::recording_holds_frames(format, whole.substr(0, whole.size() - cut)))
            << cut;
      }
    }
  }
}

TEST(ScreenRecordCommand, EveryFailureSaysWhatHappened) {
  // What `timeout` answers for a command that outlives its grace.
  auto killed = ombrix::testing::run_to_end(
      process::run(process::bounded_command(1, 1, {"sh", "-c", "trap '' INT; exec sleep 30"})));
  ASSERT_TRUE(killed.ok()) << killed.error();
  EXPECT_TRUE(process::killed_by_timeout(*killed))
      << "code " << killed->code.value_or(-1) << ", signal " << killed->signal.value_or(-1);

  const std::string drained =
      "the pipeline did not finish the file within 30 seconds of the stop and was killed";
  struct Case {
    process::Exit ended;
    std::optional<std::string> message;
  } cases[] = {
      {{0, {}, "", ""}, std::nullopt},
      {{process::TIMEOUT_EXPIRED, {}, "", "a warning\n"}, std::nullopt},
      {*killed, "screen recording failed: " + drained},
      {{{}, SIGKILL, "", " stalled\n"}, "screen recording failed: " + drained + ": stalled"},
      {{1, {}, "", "ERROR: no element \"x264enc\"\n"},
       "screen recording failed: ERROR: no element \"x264enc\""},
      {{1, {}, "", ""}, "screen recording failed: gst-launch-1.0 exited with status 1"},
      {{{}, SIGSEGV, "", "\n"}, "screen recording failed: gst-launch-1.0 was ended by signal 11"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(screen::recording_failure(c.ended), c.message) << c.ended.err;
  }
}

}  // namespace
