// Pairing through the real program on a LAN address of its own: two network
// namespaces made by the test, joined by a veth pair and to nothing else. The
// program runs in one with a default route over the pair; the phone's clients
// (curl, the WebSocket client) run in the other; the control API is asked from
// inside the program's namespace, on its loopback.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/app.hpp"
#include "support/desktop.hpp"
#include "support/memory.hpp"
#include "support/process.hpp"

namespace ombrix {
namespace {

using ombrix::testing::Background;
using ombrix::testing::Outcome;
using ombrix::testing::run;
using namespace std::chrono_literals;

const std::string WS_CLIENT = OMBRIX_SOURCE_DIR "/tests/fixtures/pairing/ws_client.py";
const std::string TLS_FLOOD = OMBRIX_SOURCE_DIR "/tests/fixtures/pairing/tls_flood.py";

bool ok(const std::vector<std::string>& argv) {
  return run(argv).exit_code == 0;
}

// A namespace removed when the test ends, whatever happened.
class Namespace {
 public:
  explicit Namespace(std::string name) : name_(std::move(name)) {
    made_ = ok({"ip", "netns", "add", name_}) && ok({"ip", "-n", name_, "link", "set", "lo", "up"});
  }
  ~Namespace() { run({"ip", "netns", "delete", name_}); }
  bool made() const { return made_; }
  const std::string& name() const { return name_; }

  std::vector<std::string> exec(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
    return argv;
  }

 private:
  std::string name_;
  bool made_ = false;
};

// The real program inside a namespace, with its own configuration and port.
class ProgramIn {
 public:
  ProgramIn(const Namespace& ns, const std::filesystem::path& config)
      : ns_(ns), port_(std::to_string(ombrix::testing::free_port())) {
    // The window needs a display and a session bus; both are reached through
    // socket files, which a network namespace leaves visible.
    std::vector<std::string> argv = {"env", "XDG_CONFIG_HOME=" + config.string(),
                                     "OMBRIX_PORT=" + port_};
    for (const auto& [name, value] : ombrix::testing::Desktop::shared().env())
      argv.push_back(name + "=" + value);
    argv.push_back(OMBRIX_APP);
    program_ = std::make_unique<Background>(ns.exec(std::move(argv)));
  }

  // curl against the control API from inside the namespace.
  Outcome api(const std::string& path, std::vector<std::string> extra = {}) const {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "60"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("http://127.0.0.1:" + port_ + path);
    return run(ns_.exec(argv));
  }

  // The program itself: `ip netns exec` and `env` each exec it in their place.
  pid_t pid() const { return program_->pid(); }

  // Its memory and descriptors, read from /proc.
  long resident() const { return ombrix::testing::resident(pid()).now; }
  long peak() const { return ombrix::testing::resident(pid()).peak; }
  void reset_peak() const { ombrix::testing::reset_peak(pid()); }
  long descriptors() const { return ombrix::testing::descriptors(pid()); }

  // The program's own connections on `port`, accepted and still open: those
  // with a socket, not those the kernel holds in its listen queue.
  long connections_on(int port) const {
    std::ifstream table("/proc/" + std::to_string(pid()) + "/net/tcp");
    std::string line;
    std::getline(table, line);
    long n = 0;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      int local_port = std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
      if (local_port == port && state != "0A" && inode != "0") ++n;
    }
    return n;
  }

  bool ready() const {
    for (int i = 0; i < 1200; ++i) {
      if (api("/api/health").exit_code == 0) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  const Namespace& ns_;
  std::string port_;
  std::unique_ptr<Background> program_;
};

class PairingOnALan : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    std::string id = std::to_string(::getpid());
    program_ns_ = std::make_unique<Namespace>("ombrix-pc-" + id);
    phone_ns_ = std::make_unique<Namespace>("ombrix-ph-" + id);
    ASSERT_TRUE(program_ns_->made() && phone_ns_->made());
    std::string a = "oxa" + id.substr(id.size() > 8 ? id.size() - 8 : 0);
    std::string b = "oxb" + id.substr(id.size() > 8 ? id.size() - 8 : 0);
    const std::string& pc = program_ns_->name();
    const std::string& ph = phone_ns_->name();
    ASSERT_TRUE(
        ok({"ip", "link", "add", a, "netns", pc, "type", "veth", "peer", "name", b, "netns", ph}));
    ASSERT_TRUE(ok({"ip", "-n", pc, "addr", "add", "10.213.7.1/24", "dev", a}));
    ASSERT_TRUE(ok({"ip", "-n", ph, "addr", "add", "10.213.7.2/24", "dev", b}));
    ASSERT_TRUE(ok({"ip", "-n", pc, "link", "set", a, "up"}));
    ASSERT_TRUE(ok({"ip", "-n", ph, "link", "set", b, "up"}));
    ASSERT_TRUE(ok({"ip", "-n", pc, "route", "add", "default", "via", "10.213.7.2"}));
  }

  Outcome phone_curl(std::vector<std::string> args) const {
    std::vector<std::string> argv = {"curl", "-sS", "-k", "--max-time", "60"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(phone_ns_->exec(argv));
  }

  // Opens a pairing session and gives its port and token.
  static std::pair<std::string, std::string> start_pairing(const ProgramIn& program) {
    auto started = program.api("/api/connect/start", {"-X", "POST"});
    auto info = nlohmann::json::parse(started.out)["info"];
    const std::string url = info["url"];
    return {std::to_string(info["port"].get<int>()), url.substr(url.find("?t=") + 3)};
  }

  void set_phone_link(const char* state) const {
    std::string id = std::to_string(::getpid());
    std::string b = "oxb" + id.substr(id.size() > 8 ? id.size() - 8 : 0);
    ASSERT_TRUE(ok({"ip", "-n", phone_ns_->name(), "link", "set", b, state}));
  }

  ombrix::testing::TempDir config_;
  std::unique_ptr<Namespace> program_ns_;
  std::unique_ptr<Namespace> phone_ns_;
};

template <class F>
bool eventually(F done) {
  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

TEST_F(PairingOnALan, APhonePairsStreamsAndRegisters) {
  ProgramIn program(*program_ns_, config_.path());
  ASSERT_TRUE(program.ready());

  auto started = program.api("/api/connect/start", {"-X", "POST"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  auto info = nlohmann::json::parse(started.out)["info"];
  const std::string url = info["url"];
  EXPECT_EQ(info["ip"], "10.213.7.1");
  const std::string prefix =
      "https://10.213.7.1:" + std::to_string(info["port"].get<int>()) + "/?t=";
  ASSERT_EQ(url.rfind(prefix, 0), 0U) << url;
  const std::string token = url.substr(prefix.size());
  EXPECT_EQ(token.size(), 32U);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Starting again answers the same session.
  auto again = program.api("/api/connect/start", {"-X", "POST"});
  EXPECT_EQ(nlohmann::json::parse(again.out)["info"]["url"], url);

  // The phone opens the link over HTTP/2 and HTTP/1.1.
  for (const char* version : {"--http2", "--http1.1"}) {
    auto page = phone_curl({version, "-w", "%{http_version}", url});
    ASSERT_EQ(page.exit_code, 0) << page.err;
    EXPECT_NE(page.out.find("Ombrix — this phone as a camera"), std::string::npos);
    EXPECT_EQ(page.out.substr(page.out.size() - 1), std::string(version) == "--http2" ? "2" : "1");
  }

  // The QR code decodes back to the link.
  auto svg = program.api("/api/connect/qr.svg?nonce=1");
  ASSERT_EQ(svg.exit_code, 0);
  ombrix::testing::write_file(config_.path() / "qr.svg", svg.out);
  ASSERT_TRUE(ok({"rsvg-convert", "-o", (config_.path() / "qr.png").string(),
                  (config_.path() / "qr.svg").string()}));
  auto decoded = run({"zbarimg", "--quiet", "--raw", (config_.path() / "qr.png").string()});
  EXPECT_EQ(decoded.out, url + "\n") << decoded.err;

  // A phone streams; the frame route answers its picture.
  const std::string port = std::to_string(info["port"].get<int>());
  const std::string go = (config_.path() / "go").string();
  Background phone(phone_ns_->exec(
      {"/usr/bin/python3", WS_CLIENT, "10.213.7.1", port, "/stream?t=" + token + "&name=phone",
       "bin:ffd8ffd9cafe", "wait:" + go, "bin:ffd8ffd9beef", "wait:" + go + "2", "close"}));
  ASSERT_TRUE(phone.wait_for_err("done bin:ffd8ffd9cafe", 120s)) << phone.err();
  auto frame_is = [&](const std::string& bytes) {
    auto frame = program.api("/api/frame.jpg?device=live:phone");
    return frame.exit_code == 0 && frame.out == bytes;
  };
  EXPECT_TRUE(eventually([&] { return frame_is("\xff\xd8\xff\xd9\xca\xfe"); }));
  auto head = program.api("/api/frame.jpg?device=live:phone", {"-D", "-", "-o", "/dev/null"});
  EXPECT_NE(head.out.find("x-content-type-options: nosniff\r\n"), std::string::npos) << head.out;
  auto status = nlohmann::json::parse(program.api("/api/connect/status").out);
  EXPECT_EQ(status["active"], true);
  EXPECT_EQ(status["liveDevice"], "live:phone");
  EXPECT_EQ(status["registered"], false);

  // The manual page's registration marks the session.
  auto registered = phone_curl(
      {"--data-urlencode", "token=" + token, "--data-urlencode", "name=ipcam", "--data-urlencode",
       "url=http://10.213.7.2:8080/shot.jpg", "https://10.213.7.1:" + port + "/register"});
  EXPECT_NE(registered.out.find("<h1>Connected</h1>"), std::string::npos) << registered.out;
  status = nlohmann::json::parse(program.api("/api/connect/status").out);
  EXPECT_EQ(status["registered"], true);
  auto state = ombrix::testing::read_file(config_.path() / "ombrix" / "state.json");
  EXPECT_NE(state.find("http://10.213.7.2:8080/shot.jpg"), std::string::npos) << state;

  // After a stop the link is dead, but the phone streams on.
  EXPECT_EQ(program.api("/api/connect/stop", {"-X", "POST"}).out, R"({"active":false})");
  EXPECT_NE(phone_curl({url}).exit_code, 0);
  std::ofstream(go) << "";
  EXPECT_TRUE(eventually([&] { return frame_is("\xff\xd8\xff\xd9\xbe\xef"); }));
  status = nlohmann::json::parse(program.api("/api/connect/status").out);
  EXPECT_EQ(status["active"], false);
  EXPECT_EQ(status["liveDevice"], "live:phone");
  std::ofstream(go + "2") << "";
  ASSERT_TRUE(phone.wait_for_err("closed", 120s));

  // A new session has a new token; the old one is refused.
  auto fresh = nlohmann::json::parse(program.api("/api/connect/start", {"-X", "POST"}).out);
  const std::string fresh_url = fresh["info"]["url"];
  EXPECT_NE(fresh_url.substr(fresh_url.size() - 32), token);
  auto old_token = phone_curl({"--data-urlencode", "token=" + token, "--data-urlencode", "name=x",
                               "--data-urlencode", "url=http://h/x",
                               fresh_url.substr(0, fresh_url.find("/?t=")) + "/register"});
  EXPECT_NE(old_token.out.find("<h1>Link expired</h1>"), std::string::npos) << old_token.out;
}

// A phone that leaves the network says no goodbye: its link goes down while
// its session is open. Pinged and unanswered, the session ends within the
// silence bound, and the feed leaves the device list.
TEST_F(PairingOnALan, APhoneWhoseLinkGoesDownLeavesTheDeviceList) {
  ProgramIn program(*program_ns_, config_.path());
  ASSERT_TRUE(program.ready());
  auto [port, token] = start_pairing(program);
  Background phone(
      phone_ns_->exec({"/usr/bin/python3", WS_CLIENT, "10.213.7.1", port,
                       "/stream?t=" + token + "&name=phone", "bin:ffd8ffd9", "idle:600"}));
  auto listed = [&] {
    return program.api("/api/devices").out.find("\"live:phone\"") != std::string::npos;
  };
  ASSERT_TRUE(eventually(listed));
  // A quiet phone that answers its pings stays.
  ASSERT_TRUE(phone.wait_for_err("ping ombrix", 120s)) << phone.err();
  EXPECT_TRUE(listed());

  set_phone_link("down");
  auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return !listed(); }));
  auto took =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  std::cerr << "[ figures ] a phone whose link went down left the device list after "
            << took.count() << " s\n";
  auto status = nlohmann::json::parse(program.api("/api/connect/status").out);
  EXPECT_EQ(status["liveDevice"], nullptr);
  EXPECT_EQ(status["active"], true) << "the watchdog, not the session, ends pairing";
  auto frame = program.api("/api/frame.jpg?device=live:phone", {"-w", "\n%{http_code}"});
  EXPECT_EQ(frame.out,
            "{\"error\":\"the phone camera is connected but has not sent a frame yet\"}\n503");
}

// Thousands of idle TLS connections from the network, bounded in count and
// time: the control API answers every request meanwhile, the program's
// memory and descriptors stay bounded, and a phone pairs and streams after.
TEST_F(PairingOnALan, AnIdleTlsFloodLeavesTheProgramAnswering) {
  ProgramIn program(*program_ns_, config_.path());
  ASSERT_TRUE(program.ready());
  auto [port, token] = start_pairing(program);
  // Settled before the peak is reset: the first requests' allocations are made.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(program.api("/api/health").exit_code, 0);
  const long before = program.resident();
  const long descriptors_before = program.descriptors();
  program.reset_peak();

  Background flood(
      phone_ns_->exec({"/usr/bin/python3", TLS_FLOOD, "10.213.7.1", port, "3000", "40"}));
  long most_descriptors = 0;
  long most_connections = 0;
  int answered = 0;
  int asked = 0;
  while (flood.alive()) {
    ++asked;
    if (program.api("/api/health").exit_code == 0) ++answered;
    most_descriptors = std::max(most_descriptors, program.descriptors());
    most_connections = std::max(most_connections, program.connections_on(std::stoi(port)));
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(flood.wait_for_err("handshaken", 120s)) << flood.err();
  const long peak = program.peak();
  std::cerr << "[ figures ] idle TLS flood (" << flood.err().substr(0, flood.err().find('\n'))
            << "): resident " << before / 1024 << " MiB before, peak " << peak / 1024
            << " MiB; descriptors " << descriptors_before << " before, at most " << most_descriptors
            << "; pairing connections at most " << most_connections << "; health answered "
            << answered << " of " << asked << "\n";
  EXPECT_EQ(answered, asked);
  EXPECT_GT(asked, 0);
  EXPECT_LT(peak - before, ombrix::testing::GROWTH_LIMIT_KB) << "KiB";
  // The bound is on connections served; a socket closes just after its
  // connection has left its place, so a few may be seen on their way out.
  EXPECT_LE(most_connections, 32 + 8);
  EXPECT_GT(most_connections, 0) << "the flood reached the program";

  // The flood is gone: a phone pairs and streams.
  Background phone(
      phone_ns_->exec({"/usr/bin/python3", WS_CLIENT, "10.213.7.1", port,
                       "/stream?t=" + token + "&name=phone", "bin:ffd8ffd9aa55", "idle:600"}));
  EXPECT_TRUE(eventually([&] {
    auto frame = program.api("/api/frame.jpg?device=live:phone");
    return frame.exit_code == 0 && frame.out == "\xff\xd8\xff\xd9\xaa\x55";
  })) << phone.err();
}

// A camera URL that would put a second request into a fetch is refused on
// the control API too, and the control API sees no request from it.
TEST_F(PairingOnALan, ACameraUrlCannotCarryRequests) {
  ProgramIn program(*program_ns_, config_.path());
  ASSERT_TRUE(program.ready());
  auto settings_before = program.api("/api/settings").out;
  const std::string smuggled =
      "{\"name\":\"cam\",\"url\":\"http://127.0.0.1:1/x HTTP/1.1\\r\\nHost: a\\r\\n\\r\\nPOST "
      "/api/settings HTTP/1.1\\r\\n\"}";
  auto added = program.api("/api/sources", {"-X", "POST", "-H", "content-type: application/json",
                                            "--data-binary", smuggled, "-w", "\n%{http_code}"});
  EXPECT_EQ(added.out,
            "{\"error\":\"a camera URL may not contain spaces or control characters\"}\n400");
  const std::string long_url =
      "{\"name\":\"cam\",\"url\":\"http://10.0.0.5/" + std::string(2100, 'a') + "\"}";
  added = program.api("/api/sources", {"-X", "POST", "-H", "content-type: application/json",
                                       "--data-binary", long_url, "-w", "\n%{http_code}"});
  EXPECT_NE(added.out.find("a camera URL may be at most 2048 bytes long"), std::string::npos)
      << added.out;
  EXPECT_EQ(program.api("/api/sources").out, "{\"sources\":[]}");
  EXPECT_EQ(program.api("/api/settings").out, settings_before);
}

TEST_F(PairingOnALan, TwoStartsAtOnceOpenOneSession) {
  ProgramIn program(*program_ns_, config_.path());
  ASSERT_TRUE(program.ready());
  Outcome first;
  Outcome second;
  std::thread other([&] { second = program.api("/api/connect/start", {"-X", "POST"}); });
  first = program.api("/api/connect/start", {"-X", "POST"});
  other.join();
  ASSERT_EQ(first.exit_code, 0);
  EXPECT_EQ(first.out, second.out);
  auto status = nlohmann::json::parse(program.api("/api/connect/status").out);
  EXPECT_EQ(status["info"]["url"], nlohmann::json::parse(first.out)["info"]["url"]);
}

TEST_F(PairingOnALan, WithOnlyLoopbackStartingFails) {
  Namespace alone("ombrix-lo-" + std::to_string(::getpid()));
  ASSERT_TRUE(alone.made());
  ProgramIn program(alone, config_.path());
  ASSERT_TRUE(program.ready());
  auto started = program.api("/api/connect/start", {"-X", "POST", "-w", "\n%{http_code}"});
  EXPECT_EQ(started.out,
            "{\"error\":\"could not find this machine's address on the local network — is Wi-Fi "
            "connected?\"}\n400");
  EXPECT_EQ(program.api("/api/connect/status").out,
            R"({"active":false,"liveDevice":null,"registered":false})");
}

}  // namespace
}  // namespace ombrix
