// The real program's descriptors: what its children are given, and what it
// does when it runs short of them.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "screen/rig.hpp"
#include "support/app.hpp"
#include "support/process.hpp"
#include "support/simulated.hpp"
#include "support/slowdown.hpp"

namespace fs = std::filesystem;
using namespace ombrix::testing;
using nlohmann::json;

namespace {

// Connections opened and closed as fast as the program takes them, from a
// thread of their own, until the burst ends.
class AcceptBurst {
 public:
  explicit AcceptBurst(unsigned short port) {
    thread_ = std::thread([this, port] {
      while (!done_) {
        int fd = connect_loopback(port);
        if (fd >= 0) {
          ::close(fd);
          ++made_;
        }
      }
    });
  }
  ~AcceptBurst() {
    done_ = true;
    thread_.join();
  }
  int made() const { return made_; }

 private:
  std::atomic<bool> done_{false};
  std::atomic<int> made_{0};
  std::thread thread_;
};

// A `timeout` found on the program's search path before the real one: it
// writes down the descriptors it was started with, one "<fd> <target>" a
// line, and fails as a grab that got no frame.
fs::path plant_recording_timeout(const fs::path& bin, const fs::path& records) {
  fs::create_directories(bin);
  fs::create_directories(records);
  const fs::path script = bin / "timeout";
  write_file(script,
             "#!/bin/sh\nexec find /proc/self/fd/ -mindepth 1 -maxdepth 1 -printf '%f %l\\n' >" +
                 (records / "fds.").string() + "$$\n");
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

}  // namespace

// Every child the program starts while connections are being accepted as
// fast as they come holds its three standard descriptors and nothing of the
// program's: no socket, no listener, no pipe of another child.
TEST(ChildDescriptors, AChildStartedDuringABurstOfAcceptsHoldsNoneOfOurs) {
  TempDir dir;
  plant_recording_timeout(dir.path() / "bin", dir.path() / "records");
  const char* path = std::getenv("PATH");
  SimulatedMachine machine(
      R"({"devices": []})", {},
      {{"PATH", (dir.path() / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")}});
  auto added = machine.app().post_json(
      "/api/sources", json{{"name", "door"}, {"url", "rtsp://127.0.0.1:9/stream"}}.dump());
  ASSERT_EQ(added.status, 200) << added.body;

  constexpr int GRABS = 30;
  {
    AcceptBurst burst(machine.app().port());
    for (int i = 0; i < GRABS; ++i) {
      auto reply = machine.app().get("/api/frame.jpg?device=net%3Adoor");
      EXPECT_NE(reply.status, 200) << reply.body;
    }
    EXPECT_GT(burst.made(), 0);
  }
  ASSERT_TRUE(machine.app().process().alive());

  int records = 0;
  for (const auto& entry : fs::directory_iterator(dir.path() / "records")) {
    ++records;
    std::istringstream lines(read_file(entry.path()));
    for (std::string line; std::getline(lines, line);) {
      const int fd = std::stoi(line);
      // Beyond the three, only what find opens itself: its working
      // directory and the directory it lists.
      if (fd > 2) {
        EXPECT_TRUE(line.ends_with("/fd") || line.ends_with(" " + fs::current_path().string()))
            << entry.path() << ": " << line;
      }
    }
  }
  EXPECT_EQ(records, GRABS);
}

namespace {

std::size_t open_descriptors(pid_t pid) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++count;
  return count;
}

std::string status_line(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(key + ":")) return line;
  return {};
}

// A client that connects without waiting for the connection and sends nothing.
int idle_client(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ||
      errno == EINPROGRESS)
    return fd;
  ::close(fd);
  return -1;
}

// One whole HTTP/1.1 exchange on a connection made beforehand; "" when the
// connection ended (or the limit passed) before a whole head came.
std::string exchange_on(int fd, const std::string& target, std::chrono::milliseconds limit) {
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    return {};
  std::string got;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (got.find("\r\n\r\n") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return {};
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return {};
    got.append(chunk, static_cast<std::size_t>(n));
  }
  return got;
}

}  // namespace

// The program raises its soft descriptor limit to the hard one.
TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardOneAtStart) {
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max != RLIM_INFINITY && mine.rlim_max <= 256) GTEST_SKIP() << "a low hard limit";
  // Started with a small soft limit under the same hard one (it inherits ours).
  rlimit small = mine;
  small.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &small), 0);
  auto machine = std::make_unique<SimulatedMachine>(R"({"devices": []})");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);

  std::ifstream limits("/proc/" + std::to_string(machine->app().process().pid()) + "/limits");
  std::string line;
  while (std::getline(limits, line) && !line.starts_with("Max open files")) {
  }
  std::istringstream fields(line.substr(std::string("Max open files").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, hard) << line;
  EXPECT_NE(soft, "256") << line;
}

// With the descriptors all but used up by idle clients, a screen grab on a
// connection made before is answered (its picture, or the error that says
// why there is none), and the program lives on and answers once they leave.
TEST(DescriptorLimit, AScreenGrabDuringExhaustionIsAnsweredAndTheProgramLives) {
  ScreenRig rig;
  auto env = rig.client_env();
  env.erase("XDG_CONFIG_HOME");
  nlohmann::json portal{{"node_id", rig.node()}, {"restore_token", "t"}};
  rig.configure_portal(portal);
  SimulatedMachine machine(R"({"devices": []})", {}, env);
  AppProcess& app = machine.app();
  const pid_t pid = app.process().pid();

  // A low limit, a few dozen above what the program holds now.
  const std::size_t held = open_descriptors(pid);
  const std::string limit = std::to_string(held + 80);
  auto lowered = run({"prlimit", "--pid", std::to_string(pid), "--nofile=" + limit + ":" + limit});
  ASSERT_EQ(lowered.exit_code, 0) << lowered.err;

  const int kept = connect_loopback(app.port());
  ASSERT_GE(kept, 0);
  ASSERT_NE(exchange_on(kept, "/api/health", harness_limit(std::chrono::seconds(30))), "");

  // Far more idle clients than the limit leaves room for; those that the
  // program does not take wait in its listen queue (so none is waited for).
  std::vector<int> flood;
  for (int i = 0; i < 400; ++i) {
    int fd = idle_client(app.port());
    if (fd >= 0) flood.push_back(fd);
  }
  // Until the program has taken all it will: its count has not grown for two
  // seconds (it takes no client into its reserve, and lets such ones go).
  std::size_t before = 0;
  const auto give_up = std::chrono::steady_clock::now() + harness_limit(std::chrono::seconds(60));
  for (auto grew = std::chrono::steady_clock::now();
       std::chrono::steady_clock::now() - grew < std::chrono::seconds(2) &&
       std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::size_t now = open_descriptors(pid);
    if (now > before) {
      before = now;
      grew = std::chrono::steady_clock::now();
    }
  }
  RecordProperty("descriptors_at_exhaustion", std::to_string(before) + " of " + limit);

  const std::string grabbed =
      exchange_on(kept, "/api/frame.jpg?device=screen", harness_limit(std::chrono::seconds(120)));
  EXPECT_NE(grabbed, "") << "the grab was not answered: " << app.process().err();
  EXPECT_TRUE(grabbed.starts_with("HTTP/1.1 200") || grabbed.starts_with("HTTP/1.1 400") ||
              grabbed.starts_with("HTTP/1.1 500"))
      << grabbed.substr(0, 400);
  RecordProperty("grab_during_exhaustion", grabbed.substr(0, 200));
  ASSERT_TRUE(app.process().alive()) << app.process().state() << "\n" << app.process().err();

  for (int fd : flood) ::close(fd);
  ::close(kept);
  auto health = app.get("/api/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_TRUE(app.process().alive()) << app.process().state();
  RecordProperty("peak_rss", status_line(pid, "VmHWM"));
}
