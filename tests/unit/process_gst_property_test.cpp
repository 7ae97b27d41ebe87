// gst_property against the real gst-launch-1.0: each value, used as a
// filesink location relative to a fresh directory, must create exactly one
// file with exactly that name, and nothing else.

#include "platform/asio.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <optional>
#include <set>
#include <vector>

#include "platform/process/process.hpp"
#include "support/app.hpp"

namespace ombrix::process {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::names_in;

// The call to run is wrapped in a coroutine so that co_spawn can start it and hand its result to a
// future.
asio::awaitable<std::optional<Result<Exit>>> held(std::vector<std::string> argv) {
  co_return co_await run(std::move(argv));
}

// Runs gst-launch-1.0 in `dir`, so that relative locations land there.
Result<Exit> gst_launch_in(const fs::path& dir, std::vector<std::string> args) {
  // In the script, $0 is "sh" and $1 is the directory. The shell changes into that directory, and
  // shift drops $1. exec then runs gst-launch-1.0 with the remaining arguments, each passed whole
  // by "$@".
  std::vector<std::string> argv = {"sh", "-c", "cd \"$1\" && shift && exec gst-launch-1.0 \"$@\"",
                                   "sh", dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  asio::io_context io;
  auto done = asio::co_spawn(io, held(std::move(argv)), asio::use_future);
  // run returns once the single spawned coroutine finishes, so the future is ready when get is
  // called.
  io.run();
  return std::move(*done.get());
}

Result<Exit> write_one_file(const fs::path& dir, const std::string& location_argument) {
  // fakesrc sends one buffer and ends, so filesink writes one file. location_argument is the whole
  // property argument as one argv entry.
  return gst_launch_in(dir, {"-q", "fakesrc", "num-buffers=1", "!", "filesink", location_argument});
}

class GstLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::TempDir probe;
    // This probe pipeline writes no file. If it fails to start or exits non-zero, every test in
    // the fixture is skipped.
    auto ran = gst_launch_in(probe.path(), {"-q", "fakesrc", "num-buffers=1", "!", "fakesink"});
    if (!ran.ok() || ran->code != 0)
      GTEST_SKIP() << "gst-launch-1.0 cannot run here: install gstreamer1.0-tools";
  }
};

// A slash would turn the name into a path through a directory. Byte 0 cannot appear inside an argv
// string.
std::string bytes_1_to_127_but_slash() {
  std::string all;
  for (int c = 1; c < 128; ++c)
    if (c != '/') all += static_cast<char>(c);
  return all;
}

TEST_F(GstLaunch, EveryValueReachesThePropertyUnchanged) {
  const std::vector<std::string> values = {
      "plain.jpg",
      "NULL",
      "\"quoted\"",
      "\"",
      "\\",
      "ends with a backslash\\",
      "  spaces at both ends  ",
      "tab\tline feed\ncarriage return\rvertical tab\vform feed\f",
      "x\" ! filesink location=\"pwned",
      "x\\\" ! fakesink",
      "x\tfakesrc\tnum-buffers=1\t!\tfilesink\tlocation=pwned",
      "x\nfakesrc num-buffers=1 ! filesink location=pwned",
      "x\tlocation=pwned",
      "f%03d ' ! , ; = ( ) { } %",
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
      "\x01\x1F\x7F control",
      bytes_1_to_127_but_slash(),
  };
  for (const auto& value : values) {
    // A fresh directory for each value means names_in sees only this run's files.
    testing::TempDir dir;
    auto ran = write_one_file(dir.path(), gst_property("location", value));
    ASSERT_TRUE(ran.ok()) << ran.error();
    EXPECT_EQ(ran->code, 0) << value << "\n" << ran->err;
    // Exactly one file named value is expected. If the value were split into extra pipeline
    // elements, another file such as "pwned" would appear.
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{value}) << ran->err;
  }
}

// The same check catches what an unquoted value does, so the test above has teeth.
TEST_F(GstLaunch, AnUnquotedValueWithTabsBuildsASecondBranch) {
  testing::TempDir dir;
  // Without gst_property, the tabs separate tokens, so gst-launch builds a second
  // fakesrc-to-filesink branch that writes "pwned".
  auto ran =
      write_one_file(dir.path(), "location=x\tfakesrc\tnum-buffers=1\t!\tfilesink\tlocation=pwned");
  ASSERT_TRUE(ran.ok()) << ran.error();
  EXPECT_TRUE(names_in(dir.path()).contains("pwned"));
}

}  // namespace
}  // namespace ombrix::process
