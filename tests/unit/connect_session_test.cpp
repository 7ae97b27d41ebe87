// The pairing session's routes and watchdog without a network: the watchdog
// runs on a clock that the test drives one tick at a time.

#include <utility>
// Asio 1.74's awaitable.hpp needs <utility> ahead of it.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "connect/control.hpp"
#include "connect/routes.hpp"
#include "connect/session.hpp"
#include "netcam/on_runtime.hpp"

namespace ombrix::connect {
namespace {

// Puts a new session with the given URL and a fresh server handle into the app's pairing slot and
// returns it, so tests can compare the slot's session with it and check its server afterwards.
std::shared_ptr<PairingSession> open_session(api::App& app, const std::string& url) {
  auto session = std::make_shared<PairingSession>(PairingInfo{url, "10.1.2.3", 4567},
                                                  std::make_shared<PairingServerHandle>());
  app.pairing.with([&](PairingSlot& slot) { slot.session = session; });
  return session;
}

// Runs the watchdog to its end; `at_tick(n)` runs before the checks of tick n.
unsigned watch(api::AppHandle app, std::shared_ptr<PairingSession> session,
               std::function<void(unsigned)> at_tick) {
  ombrix::testing::OnRuntime runtime;
  auto ticks = std::make_shared<unsigned>(0);
  // Replaces the watchdog's sleep: each call counts a tick and runs the test's hook, then returns
  // at once, so no real time passes. The count sits behind a shared_ptr so every copy of the Sleep
  // and this function see the same number.
  Sleep tick = [ticks, at_tick]() -> boost::asio::awaitable<void> {
    ++*ticks;
    at_tick(*ticks);
    co_return;
  };
  // The app, session and tick go in as coroutine parameters, which the coroutine frame keeps as
  // its own copies for the whole run.
  runtime.wait([](api::AppHandle app, std::shared_ptr<PairingSession> session,
                  Sleep tick) -> boost::asio::awaitable<bool> {
    co_await idle_watchdog(app, session, tick);
    co_return true;
  }(app, session, tick));
  return *ticks;
}

TEST(IdleWatchdog, StopsTheSessionAtTheTwentiethQuietTick) {
  auto app = api::make_app({}, {});
  auto session = open_session(*app, "https://10.1.2.3:4567/?t=x");
  // With no feed ever connected every tick is quiet, so the watchdog gives up on tick 20, clears
  // the pairing slot and shuts the session's server down.
  EXPECT_EQ(watch(app, session, [](unsigned) {}), 20U);
  EXPECT_FALSE(app->pairing.session());
  EXPECT_TRUE(session->server->is_shut_down());
}

TEST(IdleWatchdog, AConnectedFeedStartsTheCountAgain) {
  auto app = api::make_app({}, {});
  auto session = open_session(*app, "https://10.1.2.3:4567/?t=x");
  auto phone = std::make_shared<live::LiveFeed>("phone");
  // Connected during ticks 1 to 5 (a feed of any session counts); quiet from tick 6.
  unsigned ticks = watch(app, session, [&](unsigned tick) {
    if (tick == 1) app->live.with([&](live::FeedMap& feeds) { feeds["phone"] = phone; });
    if (tick == 6) phone->connected = false;
  });
  EXPECT_EQ(ticks, 25U);
  EXPECT_FALSE(app->pairing.session());
}

TEST(IdleWatchdog, EndsQuietlyWhenItsSessionIsGone) {
  auto app = api::make_app({}, {});
  auto session = open_session(*app, "https://10.1.2.3:4567/?t=old");
  std::shared_ptr<PairingSession> newer;
  unsigned ticks = watch(app, session, [&](unsigned tick) {
    // At tick 3 the old session is stopped and a new one takes the slot; the watchdog, finding its
    // own session gone, returns on that tick and leaves the newer session's server running.
    if (tick == 3) {
      stop_pairing(*app);
      newer = open_session(*app, "https://10.1.2.3:4567/?t=new");
    }
  });
  EXPECT_EQ(ticks, 3U);
  EXPECT_EQ(app->pairing.session(), newer);
  EXPECT_FALSE(newer->server->is_shut_down());
  EXPECT_TRUE(session->server->is_shut_down());
}

// Checks the JSON content type and parses the body, so a test can look at one field without
// spelling out the whole reply.
nlohmann::json body_of(const http::Reply& reply) {
  EXPECT_EQ(reply.header("content-type"), "application/json");
  return nlohmann::json::parse(reply.body);
}

TEST(PairingRoutes, StatusStopAndQrFollowTheSlot) {
  auto app = api::make_app({}, {});
  // Without a session, status reports inactive with a null liveDevice, the QR route answers 404
  // with a JSON error, and stop still replies inactive. Keys come out in alphabetical order, as
  // nlohmann's default object sorts them.
  EXPECT_EQ(api::handle_connect_status(*app).body,
            R"({"active":false,"liveDevice":null,"registered":false})");
  auto qr = api::handle_connect_qr(*app);
  EXPECT_EQ(qr.status, 404U);
  EXPECT_EQ(qr.body, R"({"error":"no pairing session is open"})");
  EXPECT_EQ(api::handle_connect_stop(*app).body, R"({"active":false})");

  // A phone streaming without a session is reported all the same.
  app->live.with(
      [](live::FeedMap& feeds) { feeds["cam"] = std::make_shared<live::LiveFeed>("cam"); });
  // The feed's key is reported with a "live:" prefix; the feeds are cleared afterwards so the
  // later statuses show null again.
  EXPECT_EQ(api::handle_connect_status(*app).body,
            R"({"active":false,"liveDevice":"live:cam","registered":false})");
  app->live.with([](live::FeedMap& feeds) { feeds.clear(); });

  auto session = open_session(*app, "https://10.1.2.3:4567/?t=0123456789abcdef0123456789abcdef");
  // With a session open, the info object carries the URL, IP and port that were given to
  // PairingInfo.
  EXPECT_EQ(
      api::handle_connect_status(*app).body,
      R"({"active":true,"info":{"ip":"10.1.2.3","port":4567,"url":"https://10.1.2.3:4567/?t=0123456789abcdef0123456789abcdef"},"liveDevice":null,"registered":false})");
  session->registered = true;
  EXPECT_EQ(body_of(api::handle_connect_status(*app))["registered"], true);

  // The QR reply is an uncached SVG document, and asking twice gives the same bytes.
  qr = api::handle_connect_qr(*app);
  EXPECT_EQ(qr.status, 200U);
  EXPECT_EQ(qr.header("content-type"), "image/svg+xml");
  EXPECT_EQ(qr.header("cache-control"), "no-store, max-age=0");
  EXPECT_EQ(qr.body.rfind("<?xml", 0), 0U);
  EXPECT_EQ(api::handle_connect_qr(*app).body, qr.body);

  // Stop shuts the server down and empties the slot, after which the QR route is 404 again; a
  // second stop answers the same way.
  EXPECT_EQ(api::handle_connect_stop(*app).body, R"({"active":false})");
  EXPECT_TRUE(session->server->is_shut_down());
  EXPECT_EQ(api::handle_connect_qr(*app).status, 404U);
  EXPECT_EQ(api::handle_connect_stop(*app).body, R"({"active":false})");
}

// Characters other than ASCII letters, digits, '-' and '_' are dropped, then the result is cut to
// 32, and an empty result becomes "phone". The order matters: "  +" plus 33 z's filters to 33 z's
// and is cut to 32, while cutting first would leave only 29.
TEST(FeedName, KeepsAllowedCharactersUpTo32) {
  struct Case {
    std::string wished;
    std::string name;
  };
  for (const Case& c : {
           Case{"phone", "phone"},
           Case{"my phone!", "myphone"},
           Case{"", "phone"},
           Case{"é日本", "phone"},
           Case{"a-b_C9", "a-b_C9"},
           Case{std::string(32, 'x'), std::string(32, 'x')},
           Case{std::string(40, 'y'), std::string(32, 'y')},
           Case{"  +" + std::string(33, 'z'), std::string(32, 'z')},
       }) {
    EXPECT_EQ(feed_name(c.wished), c.name) << c.wished;
  }
}

TEST(StreamRoute, ChecksTheUpgradeInItsOrder) {
  auto app = api::make_app({}, {});
  // This token is the one the final request has to present.
  PairingServerState state{"0123456789abcdef0123456789abcdef", app};
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    bool upgradable;
    unsigned status;
    std::string body;
  };
  const std::vector<std::pair<std::string, std::string>> all = {
      {"Connection", "keep-alive, Upgrade"},
      {"Upgrade", "WebSocket"},
      {"Sec-WebSocket-Version", "13"},
      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  // Copies the full header list minus the entry at index, so each case lacks exactly one required
  // header.
  auto without = [&](std::size_t index) {
    auto headers = all;
    headers.erase(headers.begin() + static_cast<long>(index));
    return headers;
  };
  // Failures are checked in a fixed order: the method (405), then Connection, Upgrade,
  // Sec-WebSocket-Version and Sec-WebSocket-Key (400), then whether the request can be upgraded
  // (426). Every case also carries a wrong token, so all these checks come before any token check.
  const std::vector<Case> cases = {
      {"HEAD", all, true, 405, "Request method must be `GET`"},
      {"GET", without(0), true, 400, "Connection header did not include 'upgrade'"},
      {"GET", without(1), true, 400, "`Upgrade` header did not include 'websocket'"},
      {"GET", without(2), true, 400, "`Sec-WebSocket-Version` header did not include '13'"},
      {"GET", without(3), true, 400, "`Sec-WebSocket-Key` header missing"},
      {"GET", all, false, 426,
       "WebSocket request couldn't be upgraded since no upgrade state was present"},
  };
  for (const auto& c : cases) {
    http::Request request;
    request.method = c.method;
    request.set_target("/stream?t=wrong");
    for (const auto& [name, value] : c.headers) request.headers.add(name, value);
    request.upgradable = c.upgradable;
    auto reply = handle_stream(state, request);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
  }
  http::Request good;
  good.method = "GET";
  good.set_target("/stream?t=0123456789abcdef0123456789abcdef&name=x");
  for (const auto& [name, value] : all) good.headers.add(name, value);
  good.upgradable = true;
  // With the right token and every header, the reply is 101 and carries the accept value the
  // WebSocket handshake derives from the given key.
  auto reply = handle_stream(state, good);
  EXPECT_EQ(reply.status, 101U);
  EXPECT_EQ(reply.header("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_TRUE(reply.upgrade);
}

}  // namespace
}  // namespace ombrix::connect
