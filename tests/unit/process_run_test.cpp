// Child processes awaited on the runtime, against real programs.

#include "platform/asio.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "platform/process/process.hpp"
#include "support/app.hpp"

namespace ombrix::process {
namespace {

namespace asio = boost::asio;

asio::awaitable<std::optional<Result<Exit>>> held(std::vector<std::string> argv) {
  co_return co_await run(std::move(argv));
}

asio::awaitable<std::optional<Result<Exit>>> held_by(std::vector<std::string> argv,
                                                     std::shared_ptr<Running> running) {
  co_return co_await run(std::move(argv), std::move(running));
}

// On an io_context run by this thread alone: a wait that blocked a thread
// would block everything else on it too.
Result<Exit> run_here(std::vector<std::string> argv) {
  asio::io_context io;
  auto done = asio::co_spawn(io, held(std::move(argv)), asio::use_future);
  io.run();
  return std::move(*done.get());
}

// A signal sent through the handle while the child runs reaches it; once
// the child is reaped the handle reaches nobody, whoever takes its id.
TEST(ProcessRun, TheRunningHandleSignalsTheChildUntilItIsReaped) {
  auto running = std::make_shared<Running>();
  EXPECT_FALSE(running->signal(SIGTERM));  // nothing started yet
  asio::io_context io;
  auto done = asio::co_spawn(io, held_by({"sleep", "600"}, running), asio::use_future);
  std::thread loop([&] { io.run(); });
  // Until the child has started the handle reaches nobody: asked again.
  while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    running->signal(SIGTERM);
  }
  loop.join();
  auto ran = std::move(*done.get());
  ASSERT_TRUE(ran.ok()) << ran.error();
  EXPECT_EQ(ran->signal, SIGTERM);
  EXPECT_FALSE(running->signal(SIGTERM));
}

TEST(ProcessRun, CapturesBothStreamsAndTheExitCode) {
  auto ran = run_here({"sh", "-c", "printf 'to out'; printf 'to err' >&2; exit 3"});
  ASSERT_TRUE(ran.ok()) << ran.error();
  EXPECT_EQ(ran->out, "to out");
  EXPECT_EQ(ran->err, "to err");
  EXPECT_EQ(ran->code, 3);
  EXPECT_EQ(ran->signal, std::nullopt);
}

TEST(ProcessRun, ReportsTheSignalThatEndedTheChild) {
  auto ran = run_here({"sh", "-c", "kill -KILL $$"});
  ASSERT_TRUE(ran.ok()) << ran.error();
  EXPECT_EQ(ran->code, std::nullopt);
  EXPECT_EQ(ran->signal, SIGKILL);
}

TEST(ProcessRun, PassesArgumentsUnchangedWithoutAShell) {
  std::vector<std::string> odd = {"a b", "$HOME", "\"q\"", "tab\there", "new\nline", "", "*"};
  std::vector<std::string> argv = {"printf", "[%s]"};
  argv.insert(argv.end(), odd.begin(), odd.end());
  auto ran = run_here(argv);
  ASSERT_TRUE(ran.ok()) << ran.error();
  std::string expected;
  for (const auto& arg : odd) expected += "[" + arg + "]";
  EXPECT_EQ(ran->out, expected);
}

TEST(ProcessRun, StartFailuresGiveTheSystemText) {
  testing::TempDir dir;
  auto plain = dir.path() / "not-executable";
  testing::write_file(plain, "#!/bin/sh\n");
  struct Case {
    std::string program;
    std::string text;
  } cases[] = {
      {"ombrix-no-such-program", "No such file or directory (os error 2)"},
      {plain.string(), "Permission denied (os error 13)"},
      {"", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto ran = run_here({c.program});
    ASSERT_FALSE(ran.ok()) << c.program;
    EXPECT_EQ(ran.error(), c.text) << c.program;
  }
  EXPECT_EQ(run_here({}).error(), "No such file or directory (os error 2)");
}

// Megabytes on both streams at once: a reader that drained one pipe before
// the other would leave the child stuck on a full pipe.
TEST(ProcessRun, DrainsLargeOutputOnBothStreams) {
  auto ran = run_here({"sh", "-c",
                       "head -c 3000000 /dev/zero | tr '\\0' e >&2 & "
                       "head -c 5000000 /dev/zero | tr '\\0' o; wait"});
  ASSERT_TRUE(ran.ok()) << ran.error();
  EXPECT_EQ(ran->out, std::string(5000000, 'o'));
  EXPECT_EQ(ran->err, std::string(3000000, 'e'));
  EXPECT_EQ(ran->code, 0);
}

std::string link_of(const std::string& path) {
  std::error_code error;
  return std::filesystem::read_symlink(path, error).string();
}

// Pipes a child may hold: its two outputs, and whatever this test process
// itself was given without close-on-exec by whoever started it.
std::set<std::string> expected_child_pipes() {
  std::set<std::string> pipes = {"1", "2"};
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::string name = entry.path().filename();
    int fd = std::stoi(name);
    if (fd > 2 && link_of(entry.path()).starts_with("pipe:") && ::fcntl(fd, F_GETFD) == 0)
      pipes.insert(name);
  }
  return pipes;
}

// Standard input is the parent's; the only pipes the child holds are its
// standard output and standard error, none of ours (the ends kept by this
// process, or those of other runs).
TEST(ProcessRun, ChildGetsOurStandardInputAndOnlyItsOwnPipes) {
  auto input = run_here({"readlink", "/proc/self/fd/0"});
  ASSERT_TRUE(input.ok()) << input.error();
  EXPECT_EQ(input->out, link_of("/proc/self/fd/0") + "\n");

  auto pipes = run_here({"find", "/proc/self/fd/", "-mindepth", "1", "-maxdepth", "1", "-lname",
                         "pipe:*", "-printf", "%f\n"});
  ASSERT_TRUE(pipes.ok()) << pipes.error();
  std::set<std::string> found;
  std::istringstream lines(pipes->out);
  for (std::string line; std::getline(lines, line);) found.insert(line);
  EXPECT_EQ(found, expected_child_pipes());
}

// The program ignores SIGPIPE for itself; its children must not inherit that.
TEST(ProcessRun, ChildStartsWithDefaultSignalHandling) {
  auto previous = ::signal(SIGPIPE, SIG_IGN);
  auto ran = run_here({"grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status"});
  ::signal(SIGPIPE, previous);
  ASSERT_TRUE(ran.ok()) << ran.error();
  std::istringstream lines(ran->out);
  std::string blocked, ignored;
  std::getline(lines, blocked);
  std::getline(lines, ignored);
  EXPECT_EQ(blocked, "SigBlk:\t0000000000000000");
  ASSERT_TRUE(ignored.starts_with("SigIgn:\t")) << ran->out;
  auto mask = std::stoull(ignored.substr(8), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << ran->out;
}

// One thread, two children: the first exits only once the second has run,
// so the first's wait must leave the thread free to start the second.
TEST(ProcessRun, WaitingLeavesTheThreadFree) {
  testing::TempDir dir;
  auto flag = (dir.path() / "flag").string();
  asio::io_context io;
  auto first =
      asio::co_spawn(io,
                     held({"timeout", "20", "sh", "-c",
                           "while [ ! -e '" + flag + "' ]; do sleep 0.02; done; echo saw it"}),
                     asio::use_future);
  auto second = asio::co_spawn(io, held({"touch", flag}), asio::use_future);
  io.run();
  auto waited = std::move(*first.get());
  ASSERT_TRUE(waited.ok()) << waited.error();
  EXPECT_EQ(waited->code, 0);
  EXPECT_EQ(waited->out, "saw it\n");
  EXPECT_TRUE(second.get()->ok());
}

// Several runs on a multi-threaded io_context at once, each with its own output.
TEST(ProcessRun, ConcurrentRunsKeepTheirOwnOutput) {
  asio::io_context io;
  std::vector<std::future<std::optional<Result<Exit>>>> runs;
  for (int i = 0; i < 16; ++i)
    runs.push_back(asio::co_spawn(
        io, held({"sh", "-c", "printf " + std::to_string(i) + "; exit " + std::to_string(i)}),
        asio::use_future));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&io] { io.run(); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 16; ++i) {
    auto ran = std::move(*runs[static_cast<std::size_t>(i)].get());
    ASSERT_TRUE(ran.ok()) << ran.error();
    EXPECT_EQ(ran->out, std::to_string(i));
    EXPECT_EQ(ran->code, i);
  }
}

}  // namespace
}  // namespace ombrix::process
