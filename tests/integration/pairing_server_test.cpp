// The pairing HTTPS server on a real loopback socket with real clients:
// openssl s_client for the handshake, curl over HTTP/1.1 and HTTP/2 for the
// routes, a WebSocket client over TLS for the live feeds, and raw sockets
// where no client would do what is tested.

#include <utility>
// Asio 1.74's awaitable.hpp needs <utility> ahead of it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "api/app.hpp"
#include "connect/routes.hpp"
#include "connect/server.hpp"
#include "connect/session.hpp"
#include "netcam/on_runtime.hpp"
#include "support/app.hpp"
#include "support/memory.hpp"
#include "support/process.hpp"

namespace ombrix::connect {
namespace {

using ombrix::testing::Background;
using ombrix::testing::Outcome;
using ombrix::testing::run;
using namespace std::chrono_literals;

// The pairing token handed to the router in SetUp; every registration body and stream query that
// should succeed is built from it, while empty, wrong, duplicated or lengthened values must be
// refused.
const std::string TOKEN = "00112233445566778899aabbccddeeff";
// Run by phone() as a background process with host, port, target and then its steps; it reports
// progress on its stderr, which the tests wait on with wait_for_err.
const std::string WS_CLIENT = OMBRIX_SOURCE_DIR "/tests/fixtures/pairing/ws_client.py";
// Started once per ALPN protocol in the shut-down test; its stderr is expected to read "answered"
// and, only after the shut-down, "closed".
const std::string KEEPALIVE_CLIENT =
    OMBRIX_SOURCE_DIR "/tests/fixtures/pairing/keepalive_client.py";

// Polls `done` until it holds, for at most two minutes: long enough for any load.
template <class F>
bool eventually(F done) {
  // The deadline is fixed once, so the total wait stays bounded however long each call to done
  // takes.
  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check after the deadline, so a condition that became true during the final sleep
  // still counts.
  return done();
}

using ombrix::testing::reset_peak;
using ombrix::testing::resident;

// Room for the allocator's and the TLS streams' own; a sanitizer's bookkeeping
// grows with what is touched, so it is given more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long SLACK_KIB = 256 * 1024;
#else
// In KiB, like every memory figure here: 48 * 1024 KiB is 48 MiB of room added to the computed
// bound.
constexpr long SLACK_KIB = 48 * 1024;
#endif

// Each test gets a fresh config directory, app, self-signed certificate and server on an ephemeral
// loopback port; TearDown shuts the server down.
class PairingServer : public ::testing::Test {
 protected:
  // The variable is set before the app is made, so anything resolved through it lands in this
  // test's own temporary directory.
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
    app_ = api::make_app({}, {});
    auto tls = self_signed_tls({127, 0, 0, 1});
    ASSERT_TRUE(tls) << tls.error();
    // Shared between the test and the server coroutine: it reports the bound endpoint and is what
    // shutdown is called on.
    handle_ = std::make_shared<PairingServerHandle>();
    // live_times() is virtual and called here, not in a constructor, so an override in a derived
    // fixture such as PhonesSilentFor is the one used.
    std::shared_ptr<const http::Router> router =
        pairing_router(PairingServerState{TOKEN, app_, live_times()});
    // Port 0 lets the system choose a free port; the real one is read back once listening.
    tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
    // Spawned detached on the runtime's executor; the lambda gives the server the runtime's next
    // executor each time it calls it.
    boost::asio::co_spawn(runtime_.runtime().executor(),
                          serve_pairing(at, std::move(tls).value(), handle_, router,
                                        [this] { return runtime_.runtime().next_executor(); }),
                          boost::asio::detached);
    // Blocks until the listener is bound, so no test connects before the socket exists; the port
    // is kept as text because every client command line takes it so.
    auto bound = runtime_.wait(handle_->listening());
    ASSERT_TRUE(bound);
    port_ = std::to_string(bound->port());
  }
  // Tests that already called shutdown() reach this call a second time.
  void TearDown() override { handle_->shutdown(); }

  // The live sessions' times: a phone's own unless a test says otherwise.
  virtual SessionTimes live_times() const { return {}; }

  // Base URL every curl call is built from.
  std::string base() const { return "https://127.0.0.1:" + port_; }

  // curl over TLS (certificate not checked: it is self-signed) with -i.
  Outcome curl(std::vector<std::string> args) const {
    // -i puts the status line and headers into the output ahead of the body, which the route test
    // splits at the first blank line; --max-time bounds each call to 60 s.
    std::vector<std::string> argv = {"curl", "-sS", "-k", "-i", "--max-time", "60"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }

  // Returns stdout and stderr joined, so a check finds a handshake line or an alert whichever
  // stream it was written to; stdin gets input, empty by default.
  std::string s_client(std::vector<std::string> args, const std::string& input = "") const {
    std::vector<std::string> argv = {"openssl", "s_client", "-connect", "127.0.0.1:" + port_};
    argv.insert(argv.end(), args.begin(), args.end());
    auto outcome = run(argv, {}, input);
    return outcome.out + outcome.err;
  }

  // Looks the feed up through the app's live map inside with(); a null result is how tests see
  // that a session has ended and left the list.
  live::FeedHandle feed(const std::string& name) {
    return app_->live.with([&](live::FeedMap& feeds) -> live::FeedHandle {
      auto found = feeds.find(name);
      return found == feeds.end() ? nullptr : found->second;
    });
  }

  // Empty when no feed of that name is listed, otherwise whatever latest_frame gives for it.
  std::optional<SharedBytes> latest(const std::string& name) {
    auto known = feed(name);
    if (!known) return std::nullopt;
    return live::latest_frame(*known);
  }

  // The steps follow the target on the script's command line; the returned Background owns the
  // running process.
  std::unique_ptr<Background> phone(const std::string& target, std::vector<std::string> steps) {
    std::vector<std::string> argv = {"/usr/bin/python3", WS_CLIENT, "127.0.0.1", port_, target};
    argv.insert(argv.end(), steps.begin(), steps.end());
    return std::make_unique<Background>(argv);
  }

  // Besides the app's configuration, holds the "go" files that a phone's wait step waits on,
  // letting a test choose when each phone goes on.
  ombrix::testing::TempDir config_;
  // Members are destroyed in reverse order of declaration, so handle_ and app_ go before runtime_.
  ombrix::testing::OnRuntime runtime_{2, 2};
  api::AppHandle app_;
  ServerHandle handle_;
  std::string port_;
};

// Each case lists the s_client arguments and the substrings its output must contain.
TEST_F(PairingServer, SpeaksTls13WithItsSuitesAndAlpn) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> seen;
  };
  // The default offer gets AES-256-GCM and X25519, with h2 chosen when offered; an offer of
  // ChaCha20 alone, or of P-384 alone, is still accepted.
  const std::vector<Case> cases = {
      {{"-alpn", "h2,http/1.1"},
       {"New, TLSv1.3, Cipher is TLS_AES_256_GCM_SHA384", "ALPN protocol: h2",
        "Server Temp Key: X25519"}},
      {{"-alpn", "http/1.1"}, {"ALPN protocol: http/1.1"}},
      {{}, {"No ALPN negotiated"}},
      {{"-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"},
       {"New, TLSv1.3, Cipher is TLS_CHACHA20_POLY1305_SHA256"}},
      {{"-groups", "P-384"}, {"New, TLSv1.3", "Server Temp Key: ECDH, secp384r1"}},
  };
  for (const auto& c : cases) {
    std::string text = s_client(c.args);
    for (const auto& part : c.seen) EXPECT_NE(text.find(part), std::string::npos) << part << text;
  }
  // Refused: TLS 1.2 and key-exchange groups outside the list.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-tls1_2"}, std::vector<std::string>{"-groups", "ffdhe2048"}}) {
    std::string text = s_client(args);
    EXPECT_NE(text.find("Cipher is (NONE)"), std::string::npos) << text;
    EXPECT_NE(text.find("alert"), std::string::npos) << text;
  }
}

// The absence of that line shows the server sent no certificate request.
TEST_F(PairingServer, ServesItsCertificateWithNoClientCertificateAsked) {
  std::string text = s_client({"-showcerts"});
  EXPECT_EQ(text.find("Acceptable client certificate CA names"), std::string::npos) << text;
  auto begin = text.find("-----BEGIN CERTIFICATE-----");
  auto end = text.find("-----END CERTIFICATE-----");
  ASSERT_NE(begin, std::string::npos);
  // 25 is the length of "-----END CERTIFICATE-----", so the substring ends with the full end
  // marker; the newline is added for openssl x509.
  std::string pem = text.substr(begin, end + 25 - begin) + "\n";
  // Searching again from the end marker finds no second certificate, so the chain sent is one
  // certificate long.
  EXPECT_EQ(text.find("-----BEGIN CERTIFICATE-----", end), std::string::npos) << "one certificate";
  auto read = run({"openssl", "x509", "-noout", "-text"}, {}, pem);
  EXPECT_NE(read.out.find("IP Address:127.0.0.1, DNS:localhost"), std::string::npos) << read.out;
  EXPECT_NE(read.out.find("Subject: CN = Ombrix pairing"), std::string::npos) << read.out;
}

// A plain HTTP request sent to the TLS port must get no HTTP answer back.
TEST_F(PairingServer, AnswersPlainHttpWithNothing) {
  int fd = ombrix::testing::connect_loopback(static_cast<std::uint16_t>(std::stoi(port_)));
  ASSERT_GE(fd, 0);
  // The loop below ends on close (recv returns 0) or on this 60 s timeout (recv returns -1).
  timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_GT(::send(fd, request.data(), request.size(), 0), 0);
  std::string got;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) got.append(buffer, n);
  ::close(fd);
  // Nothing read may contain an HTTP status line.
  EXPECT_EQ(got.find("HTTP/"), std::string::npos) << got;
  EXPECT_NE(n, -1) << "closed, not timed out";
}

// A client that connects and never sends a byte is closed by the server.
TEST_F(PairingServer, ClosesAConnectionThatNeverHandshakes) {
  int fd = ombrix::testing::connect_loopback(static_cast<std::uint16_t>(std::stoi(port_)));
  ASSERT_GE(fd, 0);
  // Set far above the server's limit, so that a timeout shows up as -1 rather than as a close.
  timeval limit{120, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  auto began = std::chrono::steady_clock::now();
  char byte;
  ssize_t n = ::recv(fd, &byte, 1, 0);
  auto waited = std::chrono::steady_clock::now() - began;
  ::close(fd);
  // 0 is an orderly close by the peer; -1 would mean the 120 s receive timeout ran out.
  EXPECT_EQ(n, 0) << "the server closed the connection";
  // Only a lower bound is checked; the upper bound is the receive timeout.
  EXPECT_GE(waited, 9s) << "not before the handshake limit";
}

TEST_F(PairingServer, RoutesOverBothHttpVersions) {
  struct Case {
    std::vector<std::string> args;
    const char* status;
    std::string body_part;
  };
  // The page at / is served whatever t holds; POST to / and GET on /register are both 405 with
  // empty bodies.
  const std::vector<Case> cases = {
      {{base() + "/?t=whatever"}, " 200", "<title>Ombrix — this phone as a camera</title>"},
      {{base() + "/manual"}, " 200", "<title>Connect a phone to Ombrix</title>"},
      {{base() + "/nothing"}, " 404", ""},
      {{"-X", "POST", base() + "/"}, " 405", ""},
      {{base() + "/register"}, " 405", ""},
  };
  for (const char* version : {"--http1.1", "--http2"}) {
    for (const auto& c : cases) {
      auto args = c.args;
      args.insert(args.begin(), version);
      auto outcome = curl(args);
      ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
      const std::string& out = outcome.out;
      // curl prints "HTTP/2" for version 2 and "HTTP/1.1" otherwise, so the expected prefix
      // follows the flag.
      std::string want = std::string(version) == "--http2" ? "HTTP/2" : "HTTP/1.1";
      // rfind with position 0 is a starts-with test: the output must begin with the version and
      // status.
      EXPECT_EQ(out.rfind(want + c.status, 0), 0U) << version << " " << c.args.back() << out;
      auto body_at = out.find("\r\n\r\n");
      std::string body = out.substr(body_at + 4);
      if (c.body_part.empty()) {
        EXPECT_EQ(body, "") << c.args.back();
      } else {
        EXPECT_NE(body.find(c.body_part), std::string::npos) << c.args.back();
        EXPECT_NE(out.find("content-type: text/html; charset=utf-8"), std::string::npos);
      }
      // No header of any kind starting with access-control- may appear.
      EXPECT_EQ(out.find("access-control-"), std::string::npos) << "no cross-origin layer";
    }
  }
}

TEST_F(PairingServer, RegistersOnlyWithTheToken) {
  // Extra headers go after the body and the URL last, each request over HTTP/2.
  auto post = [&](std::vector<std::string> extra, const std::string& body) {
    std::vector<std::string> args = {"--http2", "-X", "POST", "--data-binary", body};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(base() + "/register");
    auto outcome = curl(args);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    return outcome.out;
  };
  const std::vector<std::string> form = {"-H", "content-type: application/x-www-form-urlencoded"};
  struct Case {
    std::vector<std::string> type;
    std::string body;
    std::string seen;
  };
  // A wrong content type gets 415 even with the right token; missing and duplicate fields are
  // reported as deserialization errors; a wrong or empty token reads "Link expired"; a valid token
  // with an invalid name reads "Could not connect".
  const std::vector<Case> cases = {
      {{"-H", "content-type: text/plain"},
       "token=" + TOKEN + "&name=a&url=http://h/x",
       "HTTP/2 415"},
      {form, "name=a&url=http://h/x", "Failed to deserialize form body: missing field `token`"},
      {form, "url=x", "Failed to deserialize form body: missing field `token`"},
      {form, "token=" + TOKEN + "&url=x", "missing field `name`"},
      {form, "token=a&token=b&name=a&url=x", "duplicate field `token`"},
      {form, "token=wrong&name=cam&url=http%3A%2F%2F192.168.1.50%3A8080%2Fshot.jpg",
       "<h1>Link expired</h1><p>This pairing code is no longer valid. Start pairing again from "
       "Ombrix.</p>"},
      {form, "token=&name=cam&url=http://h/x", "<h1>Link expired</h1>"},
      {form, "token=" + TOKEN + "&name=bad+name%3C%3E&url=http://h/x",
       "<h1>Could not connect</h1>"},
  };
  for (const auto& c : cases) {
    std::string out = post(c.type, c.body);
    EXPECT_NE(out.find(c.seen), std::string::npos) << c.body << "\n" << out;
  }
  // None of the refused cases may have registered anything.
  EXPECT_TRUE(app_->store.copy().sources.empty());

  // The unknown extra field is accepted, and the percent-encoded URL is stored decoded.
  std::string out = post(
      form, "token=" + TOKEN + "&name=cam&url=http%3A%2F%2F192.168.1.50%3A8080%2Fshot.jpg&extra=1");
  EXPECT_NE(out.find("<h1>Connected</h1><p>Your phone is now a camera in Ombrix. You can close "
                     "this page.</p>"),
            std::string::npos)
      << out;
  auto sources = app_->store.copy().sources;
  ASSERT_EQ(sources.size(), 1U);
  EXPECT_EQ(sources[0].name, "cam");
  EXPECT_EQ(sources[0].url, "http://192.168.1.50:8080/shot.jpg");
}

TEST_F(PairingServer, StreamRefusesBeforeUpgrading) {
  const std::vector<std::string> upgrade = {
      "-H", "Connection: Upgrade",       "-H", "Upgrade: websocket",
      "-H", "Sec-WebSocket-Version: 13", "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="};
  struct Case {
    std::vector<std::string> args;
    std::string seen;
  };
  // The first two cases are sent without upgrade headers: the right token then gets 400, and a
  // wrong token is reported as a missing upgrade, so the upgrade check answers before the token
  // check. From case 2 on the upgrade headers are added.
  const std::vector<Case> cases = {
      {{base() + "/stream?t=" + TOKEN}, "400 Bad Request"},
      {{base() + "/stream?t=wrong"}, "Connection header did not include 'upgrade'"},
      {{base() + "/stream?name=x"}, "Failed to deserialize query string: missing field `t`"},
      {{base() + "/stream?t=a&t=b"}, "Failed to deserialize query string: duplicate field `t`"},
      {{base() + "/stream?t=wrong"}, "HTTP/1.1 403 Forbidden"},
      {{base() + "/stream?t="}, "bad pairing token"},
      {{base() + "/stream?t=" + TOKEN + "0"}, "bad pairing token"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<std::string> args = {"--http1.1"};
    // Case index 2 is where the upgrade headers begin.
    if (i >= 2) args.insert(args.end(), upgrade.begin(), upgrade.end());
    args.insert(args.end(), cases[i].args.begin(), cases[i].args.end());
    auto outcome = curl(args);
    EXPECT_NE(outcome.out.find(cases[i].seen), std::string::npos)
        << cases[i].args[0] << outcome.out;
  }
  // No refused request may leave a feed behind.
  EXPECT_TRUE(app_->live.copy().empty());
}

// The name "my phone!" is listed as "myphone": the space and the '!' are dropped.
TEST_F(PairingServer, PhoneStreamsPicturesIntoItsFeed) {
  auto client = phone(
      "/stream?t=" + TOKEN + "&name=my+phone%21",
      {"bin:ffd8ffe0aabb", "bin:ffd8ff", "text:hello", "ping:are-you-there", "split:ffd8:0000",
       "bin:0102030405", "wait:" + (config_.path() / "go").string(), "close"});
  // Handshake and ping results are on stderr by the time the split step is done.
  ASSERT_TRUE(client->wait_for_err("done split", 120s)) << client->err();
  std::string err = client->err();
  EXPECT_NE(err.find("status 101"), std::string::npos) << err;
  EXPECT_NE(err.find("header upgrade: websocket"), std::string::npos) << err;
  EXPECT_NE(err.find("pong are-you-there"), std::string::npos) << err;
  ASSERT_TRUE(client->wait_for_err("done bin:0102030405", 120s)) << client->err();
  // The short picture, the text and the one not starting FF D8 are dropped;
  // the fragments were joined into the last one kept.
  EXPECT_TRUE(eventually([&] { return latest("myphone") == live::Picture{0xff, 0xd8, 0, 0}; }));
  ASSERT_TRUE(feed("myphone"));
  EXPECT_TRUE(feed("myphone")->connected);

  // Creating the file releases the client's wait step, and it closes.
  std::ofstream(config_.path() / "go") << "";
  ASSERT_TRUE(client->wait_for_err("closed", 120s)) << client->err();
  // Once the phone closes, its feed leaves the list.
  EXPECT_TRUE(eventually([&] { return !feed("myphone"); }));
}

TEST_F(PairingServer, AStreamOutlivesTheShutDownThatClosesTheListener) {
  const auto go = (config_.path() / "go").string();
  auto client = phone("/stream?t=" + TOKEN,
                      {"bin:ffd8aa01", "wait:" + go, "bin:ffd8aa02", "wait:" + go + "2", "close"});
  // The first picture proves the stream is live before the shut-down.
  ASSERT_TRUE(eventually([&] { return latest("phone") == live::Picture{0xff, 0xd8, 0xaa, 0x01}; }));
  handle_->shutdown();
  // The listener is closed: a new connection is refused.
  int code = 0;
  EXPECT_TRUE(eventually([&] {
    code = curl({"--http1.1", base() + "/"}).exit_code;
    return code == 7;  // could not connect
  })) << code;
  // Releasing the client sends the second picture, which must still arrive after the listener is
  // closed.
  std::ofstream(go) << "";
  EXPECT_TRUE(eventually([&] { return latest("phone") == live::Picture{0xff, 0xd8, 0xaa, 0x02}; }));
  std::ofstream(go + "2") << "";
  ASSERT_TRUE(client->wait_for_err("closed", 120s)) << client->err();
  // The stream's own close, not the shut-down, removes the feed.
  EXPECT_TRUE(eventually([&] { return !feed("phone"); }));
}

// A shut-down closes every connection that is still plain HTTP, answered and
// kept alive on either version, at once; the upgraded one streams on.
TEST_F(PairingServer, AShutDownClosesKeptAliveConnectionsButNotAStream) {
  const auto go = (config_.path() / "go").string();
  auto client = phone("/stream?t=" + TOKEN,
                      {"bin:ffd8bb01", "wait:" + go, "bin:ffd8bb02", "wait:" + go + "2", "close"});
  ASSERT_TRUE(eventually([&] { return latest("phone") == live::Picture{0xff, 0xd8, 0xbb, 0x01}; }));
  // One keep-alive connection per protocol, each answered and then held open.
  std::vector<std::unique_ptr<Background>> kept;
  for (const char* protocol : {"http/1.1", "h2"}) {
    kept.push_back(std::make_unique<Background>(std::vector<std::string>{
        "/usr/bin/python3", KEEPALIVE_CLIENT, "127.0.0.1", port_, protocol}));
  }
  for (auto& connection : kept) {
    // Before the shut-down each connection is answered and still open.
    ASSERT_TRUE(connection->wait_for_err("answered\n", 120s)) << connection->err();
    EXPECT_EQ(connection->err().find("closed"), std::string::npos) << connection->err();
  }

  handle_->shutdown();
  for (auto& connection : kept) {
    // After the shut-down each connection reports being closed right after its answer.
    EXPECT_TRUE(connection->wait_for_err("answered\nclosed\n", 120s)) << connection->err();
  }
  std::ofstream(go) << "";
  EXPECT_TRUE(eventually([&] { return latest("phone") == live::Picture{0xff, 0xd8, 0xbb, 0x02}; }));
  // The upgraded stream is still connected after the shut-down.
  EXPECT_TRUE(feed("phone")->connected);
  std::ofstream(go + "2") << "";
  ASSERT_TRUE(client->wait_for_err("closed", 120s)) << client->err();
}

// One name, one session: the later phone's session ends the earlier one, so
// that no phone streams on into a feed nobody reads.
TEST_F(PairingServer, ALaterPhoneOfTheSameNameEndsTheEarlier) {
  const auto go = (config_.path() / "go").string();
  // The first phone idles for 600 s, so only the server can end it in time.
  auto first = phone("/stream?t=" + TOKEN, {"bin:ffd80001", "idle:600"});
  ASSERT_TRUE(eventually([&] { return latest("phone") == live::Picture{0xff, 0xd8, 0, 1}; }));
  // Held so its connected flag can be read after the later phone's session replaces it.
  auto older = feed("phone");
  auto second = phone("/stream?t=" + TOKEN, {"bin:ffd80002", "wait:" + go, "close"});
  ASSERT_TRUE(eventually([&] { return latest("phone") == live::Picture{0xff, 0xd8, 0, 2}; }));
  ASSERT_TRUE(first->wait_for_err("closed", 120s)) << first->err();
  EXPECT_FALSE(older->connected.load());
  EXPECT_TRUE(feed("phone")->connected.load());
  // Exactly one feed is listed under the shared name.
  EXPECT_EQ(app_->live.copy().size(), 1U);
  std::ofstream(go) << "";
  ASSERT_TRUE(second->wait_for_err("closed", 120s));
  EXPECT_TRUE(eventually([&] { return !feed("phone"); }));
}

// A camera URL that could carry a second request, or name this computer, is
// refused with its reason, and nothing is registered.
TEST_F(PairingServer, RegisterRefusesUrlsThatAreNotAnotherDevicesCamera) {
  const std::vector<std::string> form = {"-H", "content-type: application/x-www-form-urlencoded"};
  struct Case {
    std::string url;  // form-encoded
    std::string seen;
  };
  const std::string controls = "a camera URL may not contain spaces or control characters";
  const std::string own = "a camera registered from the network must be another device on it";
  // CR/LF, space, tab and over-long URLs get the control or length message; the plain loopback
  // literal is refused with a message naming it; the other hosts, which include loopback,
  // link-local and unspecified addresses, get the general message.
  const std::vector<Case> cases = {
      {"http%3A%2F%2F10.0.0.5%2Fshot.jpg%0D%0APOST%20%2Fapi%2Fsettings%20HTTP%2F1.1", controls},
      {"http://10.0.0.5/a%20b", controls},
      {"http://10.0.0.5/a%09b", controls},
      {"http://10.0.0.5/" + std::string(2100, 'a'), "at most 2048 bytes"},
      {"http://127.0.0.1:9000/shot.jpg", "'127.0.0.1' is this computer"},
      {"http://127.1/x", own},
      {"http://2130706433/x", own},
      {"http://0x7f.0.0.1/x", own},
      {"http://LocalHost./x", own},
      {"http://cam.localhost/x", own},
      {"http://user@%5B::1%5D:80/x", own},
      {"http://%5B::ffff:127.0.0.1%5D/x", own},
      {"rtsp://169.254.10.20/stream", own},
      {"http://%5Bfe80::1%25eth0%5D/x", own},
      {"http://0.0.0.0:8080/x", own},
      {"http://%5B::%5D/x", own},
  };
  for (const auto& c : cases) {
    auto outcome =
        curl({"--http2", "-X", "POST", "--data-binary", "token=" + TOKEN + "&name=cam&url=" + c.url,
              form[0], form[1], base() + "/register"});
    ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_NE(outcome.out.find("<h1>Could not connect</h1>"), std::string::npos) << c.url;
    EXPECT_NE(outcome.out.find(c.seen), std::string::npos) << c.url << "\n" << outcome.out;
  }
  EXPECT_TRUE(app_->store.copy().sources.empty());
}

// The phones' bounds: at most MAX_LIVE_SESSIONS at once, each picture at most
// PICTURE_LIMIT, and what they hold together read from this process's peak
// resident memory.
TEST_F(PairingServer, LivePhonesAreBoundedInNumberAndBytes) {
  // 64 bytes under the limit, so every picture sent must be kept.
  const std::size_t picture = live::PICTURE_LIMIT - 64;
  // The peak is reset so it reflects only what this test holds.
  reset_peak();
  const long before = resident().now;
  std::vector<std::unique_ptr<Background>> phones;
  for (std::size_t i = 0; i < live::MAX_LIVE_SESSIONS; ++i) {
    // Two pictures each, so each session holds one picture while receiving the next, then idles.
    phones.push_back(
        phone("/stream?t=" + TOKEN + "&name=p" + std::to_string(i),
              {"big:" + std::to_string(picture), "big:" + std::to_string(picture), "idle:600"}));
  }
  for (std::size_t i = 0; i < live::MAX_LIVE_SESSIONS; ++i) {
    ASSERT_TRUE(eventually([&] {
      auto got = latest("p" + std::to_string(i));
      return got && got->size() == picture;
    })) << i;
  }
  // One more under a new name is refused before its upgrade.
  auto extra = phone("/stream?t=" + TOKEN + "&name=more", {"bin:ffd8ffd9"});
  EXPECT_TRUE(extra->wait_for_err("status 503", 120s)) << extra->err();
  EXPECT_FALSE(feed("more"));
  // A picture above the bound ends its session at its frame's head; the
  // name is free again, and the bound does not count it.
  auto huge = phone("/stream?t=" + TOKEN + "&name=p0",
                    {"big:" + std::to_string(live::PICTURE_LIMIT + 1), "idle:120"});
  ASSERT_TRUE(huge->wait_for_err("closed", 120s)) << huge->err();
  ASSERT_TRUE(phones[0]->wait_for_err("closed", 120s)) << "the earlier p0 was ended";
  EXPECT_TRUE(eventually([&] { return !feed("p0"); }));
  // Figures are in KiB, so dividing by 1024 prints MiB.
  const long peak = resident().peak;
  std::cerr << "[ figures ] " << live::MAX_LIVE_SESSIONS << " phones with " << picture / 1024
            << " KiB pictures: resident " << before / 1024 << " MiB before, peak " << peak / 1024
            << " MiB\n";
  // Each session holds at most three pictures (the one it keeps, the one
  // arriving and its copy as a message) and a read beside them.
  const long bound_kib =
      static_cast<long>(live::MAX_LIVE_SESSIONS * 3 * live::PICTURE_LIMIT / 1024);
  // The growth of the peak above the starting resident size must stay under the bound plus the
  // slack.
  EXPECT_LT(peak - before, bound_kib + SLACK_KIB);
}

// Quick pings, so that a quiet phone is pinged within a second or two, and
// the given silence.
template <int SILENCE_SECONDS>
class PhonesSilentFor : public PairingServer {
 protected:
  // Ping after 1 s of quiet, with checks every 200 ms; only the silence differs between the
  // fixtures below.
  SessionTimes live_times() const override {
    SessionTimes times;
    times.ping_after = 1s;
    times.silence = std::chrono::seconds(SILENCE_SECONDS);
    times.check = 200ms;
    return times;
  }
};

// The silence that ends a session stays far above what a loaded machine delays.
using QuietPhones = PhonesSilentFor<30>;

// Three pings on the client's stderr show the quiet phone was pinged more than once while its
// session lasted.
TEST_F(QuietPhones, AQuietPhoneIsPingedAndItsPongsKeepItListed) {
  auto client = phone("/stream?t=" + TOKEN, {"bin:ffd8ffd9", "idle:600"});
  ASSERT_TRUE(client->wait_for_err("ping ombrix\nping ombrix\nping ombrix\n", 120s))
      << client->err();
  // After those pings the feed is still listed and connected.
  ASSERT_TRUE(feed("phone"));
  EXPECT_TRUE(feed("phone")->connected.load());
}

// A phone that reads nothing and sends nothing (its pings unanswered) is gone
// once the silence has lasted: its feed leaves the list and is disconnected.
using SilentPhones = PhonesSilentFor<3>;

TEST_F(SilentPhones, ASilentPhoneEndsItsSession) {
  const auto go = (config_.path() / "go").string();
  // After one picture the client blocks on a file created only at the end, so it neither reads nor
  // answers pings.
  auto client = phone("/stream?t=" + TOKEN, {"bin:ffd8ffd9", "wait:" + go});
  ASSERT_TRUE(eventually([&] { return feed("phone") != nullptr; }));
  auto listed = feed("phone");
  // With 3 s of silence allowed, the feed leaves the list well within the wait.
  EXPECT_TRUE(eventually([&] { return !feed("phone"); }));
  EXPECT_FALSE(listed->connected.load());
  // Releases the client so its process can finish.
  std::ofstream(go) << "";
}

}  // namespace
}  // namespace ombrix::connect
