// The request rules in front of the handlers, without a socket: admission
// (the control API's guard), cross-origin layer, route and method matching,
// the JSON-route checks.

#include "platform/asio.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/guard.hpp"
#include "platform/http/cors.hpp"
#include "platform/http/decode.hpp"
#include "platform/http/router.hpp"
#include "support/route.hpp"

namespace ombrix::http {
namespace {

// run_sync runs a coroutine to completion on a fresh io_context and then returns its value or
// rethrows its exception. io.run() returns once the spawned task and its handler have finished.
// The exception pointer is checked before out is read, so a failed task rethrows instead of
// returning the value handed over with the error.
template <class T>
T run_sync(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    out = std::move(value);
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// values returns every header of that name in order. The CORS test adds "Vary" and finds it under
// "vary", so this exact comparison relies on reply header names being held in lower case.
std::vector<std::string> values(const Reply& reply, std::string_view name) {
  std::vector<std::string> found;
  for (const auto& [key, value] : reply.headers()) {
    if (key == name) found.push_back(value);
  }
  return found;
}

// Reports any header starting with "access-control-". The tests use it to show that a refusal
// carries no CORS headers at all.
bool has_allow_header(const Reply& reply) {
  for (const auto& [key, value] : reply.headers()) {
    if (key.starts_with("access-control-")) return true;
  }
  return false;
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    // Each handler appends its name to ran and keeps the body it received, then answers 200 with
    // its name as the body. That lets the cases tell which handler ran and what body it saw.
    auto handler = [this](std::string name) -> Handler {
      return [this, name](Request& request) -> asio::awaitable<Reply> {
        ran.push_back(name);
        seen_body = request.body;
        co_return text_reply(200, name);
      };
    };
    // /api/settings has both GET and POST, which the 405 cases use to check that Allow lists every
    // method registered for a path.
    router.add("GET", "/api/health", BodyUse::none, handler("health"));
    router.add("GET", "/api/settings", BodyUse::none, handler("get settings"));
    router.add("POST", "/api/settings", BodyUse::json, handler("save settings"));
    router.add("POST", "/api/focus", BodyUse::json, handler("focus"));
    router.add("POST", "/api/connect/start", BodyUse::none, handler("connect"));
  }

  // send builds the request from its parts and answers it whole. Headers are added in order, so a
  // repeated name stays repeated.
  Reply send(std::string method, std::string target, const Fields& headers = {},
             std::string body = {}) {
    Request request;
    request.method = std::move(method);
    request.set_target(target);
    for (const auto& [name, value] : headers) request.headers.add(name, value);
    request.body = std::move(body);
    return run_sync(testing::answer_whole(router, request));
  }

  // The router is built with api::guard as its admission step, so every request passes the Host
  // and Origin checks before routing.
  Router router{api::guard};
  std::vector<std::string> ran;
  std::string seen_body;
};

// Layer names which CORS headers a reply must carry: those of a plain reply, those of a preflight,
// or none on a refusal.
enum class Layer { plain, preflight, refused };

struct Case {
  const char* what;
  const char* method;
  const char* target;
  Fields headers;
  unsigned status;
  const char* ran;    // the handler that ran, "" for none
  const char* allow;  // expected "allow", nullptr for none
  Layer layer = Layer::plain;
};

// Per the table, paths match exactly and in case while the query is ignored. OPTIONS is answered
// as a preflight on any path without running a handler or checking the content type. A wrong
// method gives 405 with Allow listing the path's methods, HEAD added where GET exists, and HEAD
// runs the GET handler. Guard refusals come before routing, so a foreign Host gets 403 even on an
// unknown path.
const Case CASES[] = {
    {"known path", "GET", "/api/health", {}, 200, "health", nullptr},
    {"query plays no part", "GET", "/api/health?x=1&y", {}, 200, "health", nullptr},
    {"unknown path", "GET", "/nowhere", {}, 404, "", nullptr},
    {"trailing slash", "GET", "/api/health/", {}, 404, "", nullptr},
    {"capitals", "GET", "/API/HEALTH", {}, 404, "", nullptr},
    {"preflight on unknown path", "OPTIONS", "/nowhere", {}, 200, "", nullptr, Layer::preflight},
    {"preflight on known path", "OPTIONS", "/api/health", {}, 200, "", nullptr, Layer::preflight},
    {"preflight skips the content type",
     "OPTIONS",
     "/api/settings",
     {},
     200,
     "",
     nullptr,
     Layer::preflight},
    {"POST on GET-only path", "POST", "/api/health", {}, 405, "", "GET,HEAD"},
    {"GET on POST-only path", "GET", "/api/focus", {}, 405, "", "POST"},
    {"HEAD on POST-only path", "HEAD", "/api/focus", {}, 405, "", "POST"},
    {"DELETE on two-method path", "DELETE", "/api/settings", {}, 405, "", "GET,HEAD,POST"},
    {"methods are case-sensitive", "get", "/api/health", {}, 405, "", "GET,HEAD"},
    {"HEAD runs the GET handler", "HEAD", "/api/health", {}, 200, "health", nullptr},
    {"JSON route without content type", "POST", "/api/settings", {}, 415, "", nullptr},
    {"JSON route with text/plain",
     "POST",
     "/api/settings",
     {{"Content-Type", "text/plain"}},
     415,
     "",
     nullptr},
    {"JSON route with JSON",
     "POST",
     "/api/settings",
     {{"content-type", "application/json; charset=utf-8"}},
     200,
     "save settings",
     nullptr},
    {"body ignored route takes no content type",
     "POST",
     "/api/connect/start",
     {},
     200,
     "connect",
     nullptr},
    {"foreign host",
     "GET",
     "/api/health",
     {{"Host", "evil.example"}},
     403,
     "",
     nullptr,
     Layer::refused},
    {"foreign host before 404",
     "GET",
     "/nowhere",
     {{"host", "0.0.0.0"}},
     403,
     "",
     nullptr,
     Layer::refused},
    {"second Host header foreign",
     "GET",
     "/api/health",
     {{"host", "localhost"}, {"host", "evil.example"}},
     403,
     "",
     nullptr,
     Layer::refused},
    {"loopback host", "GET", "/api/health", {{"Host", "127.0.0.1:7777"}}, 200, "health", nullptr},
    {"foreign origin",
     "GET",
     "/api/health",
     {{"Origin", "https://evil.example"}},
     403,
     "",
     nullptr,
     Layer::refused},
    {"foreign origin preflight",
     "OPTIONS",
     "/api/health",
     {{"origin", "null"}},
     403,
     "",
     nullptr,
     Layer::refused},
    {"loopback origin",
     "GET",
     "/api/health",
     {{"Origin", "http://localhost:5173"}},
     200,
     "health",
     nullptr},
    {"loopback origin preflight",
     "OPTIONS",
     "/api/settings",
     {{"Origin", "http://127.0.0.1"}},
     200,
     "",
     nullptr,
     Layer::preflight},
};

TEST_F(RouterTest, AnswersEachRequestByTheRules) {
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.what);
    ran.clear();
    Reply reply = send(c.method, c.target, c.headers);
    EXPECT_EQ(reply.status, c.status);
    // ran must hold exactly the named handler, or nothing when the case names none, so no handler
    // runs twice.
    EXPECT_EQ(ran, std::string_view(c.ran).empty() ? std::vector<std::string>{}
                                                   : std::vector<std::string>{c.ran});
    if (c.allow) {
      EXPECT_EQ(values(reply, "allow"), std::vector<std::string>{c.allow});
    } else {
      EXPECT_TRUE(values(reply, "allow").empty());
    }
    // !*c.ran is true for the empty name. 404, 405 and handler-less 200 replies such as preflights
    // must all have empty bodies.
    if (c.status == 404 || c.status == 405 || (c.status == 200 && !*c.ran)) {
      EXPECT_EQ(reply.body, "");
    }
    // Every reply, refusals included, carries CORS_VARY as its single Vary header.
    EXPECT_EQ(values(reply, "vary"), std::vector<std::string>{std::string(CORS_VARY)});
    switch (c.layer) {
      case Layer::plain:
        EXPECT_EQ(values(reply, "access-control-allow-origin"), std::vector<std::string>{"*"});
        EXPECT_TRUE(values(reply, "access-control-allow-methods").empty());
        break;
      case Layer::preflight:
        EXPECT_EQ(values(reply, "access-control-allow-origin"), std::vector<std::string>{"*"});
        EXPECT_EQ(values(reply, "access-control-allow-methods"), std::vector<std::string>{"*"});
        EXPECT_EQ(values(reply, "access-control-allow-headers"), std::vector<std::string>{"*"});
        break;
      case Layer::refused:
        // A refusal carries no access-control- headers and is a JSON error from the guard.
        EXPECT_FALSE(has_allow_header(reply));
        EXPECT_EQ(reply.header("content-type"), "application/json");
        EXPECT_TRUE(reply.body.starts_with("{\"error\":\"Ombrix ")) << reply.body;
        break;
    }
  }
}

// The pairing server's phones address it by the LAN address, so admission is
// each router's own: none, the control API's guard, or a step of its own,
// which sees every request first and whose refusal goes out untouched.
TEST(RouterAdmission, IsTheBuildersChoice) {
  std::vector<std::string> admitted;
  // own_step logs each request it sees, then refuses with 401 unless x-pass is present. Returning
  // nullopt admits the request.
  auto own_step = [&](const Request& request) -> std::optional<Reply> {
    admitted.push_back(request.method + " " + request.path);
    if (!request.headers.get("x-pass")) return text_reply(401, "no");
    return std::nullopt;
  };
  struct Case {
    const char* what;
    Admission admit;
    const char* method;
    Fields headers;
    unsigned status;
    bool ran;
    bool asks_own = false;  // the own step sees the request exactly once
  };
  // A LAN address and origin that the guard would refuse.
  const Fields lan = {{"Host", "192.168.1.20:8443"}, {"Origin", "https://192.168.1.20:8443"}};
  // An empty Admission ({}) admits everything, so the LAN request is served and a foreign
  // preflight still gets 200. The own step also sees OPTIONS, so it can refuse a preflight before
  // the router answers it.
  const Case cases[] = {
      {"no step serves a LAN host", {}, "GET", lan, 200, true},
      {"no step answers a foreign preflight", {}, "OPTIONS", lan, 200, false},
      {"the guard refuses a LAN host", api::guard, "GET", lan, 403, false},
      {"own step refuses", own_step, "GET", {}, 401, false, true},
      {"own step refuses a preflight", own_step, "OPTIONS", {}, 401, false, true},
      {"own step lets through", own_step, "GET", {{"x-pass", "1"}}, 200, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    admitted.clear();
    bool ran = false;
    Router router(c.admit);
    router.add("GET", "/pair", BodyUse::none, [&](Request&) -> asio::awaitable<Reply> {
      ran = true;
      co_return text_reply(200, "paired");
    });
    Request request;
    request.method = c.method;
    request.set_target("/pair");
    for (const auto& [name, value] : c.headers) request.headers.add(name, value);
    Reply reply = run_sync(testing::answer_whole(router, request));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(ran, c.ran);
    // The own step must see the request exactly once when it is the admission, and never
    // otherwise.
    EXPECT_EQ(admitted, c.asks_own ? std::vector<std::string>{std::string(c.method) + " /pair"}
                                   : std::vector<std::string>{});
    if (reply.status == 401) {
      EXPECT_EQ(reply.body, "no");
      EXPECT_FALSE(has_allow_header(reply)) << "a refusal goes out as the step made it";
    }
  }
}

// A JSON route without a content type gets 415 with a fixed plain-text message. A body of exactly
// BODY_LIMIT bytes passes, while one byte more gives 413. That 413 still gets the CORS
// allow-origin header, unlike an admission refusal.
TEST_F(RouterTest, RejectionsOfTheJsonRoutesArePlainText) {
  Reply unsupported = send("POST", "/api/focus", {});
  EXPECT_EQ(unsupported.body, "Expected request with `Content-Type: application/json`");
  EXPECT_EQ(unsupported.header("content-type"), "text/plain; charset=utf-8");

  const Fields json = {{"content-type", "application/json"}};
  EXPECT_EQ(send("POST", "/api/focus", json, std::string(BODY_LIMIT, ' ')).status, 200u);
  Reply too_long = send("POST", "/api/focus", json, std::string(BODY_LIMIT + 1, ' '));
  EXPECT_EQ(too_long.status, 413u);
  EXPECT_EQ(too_long.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(too_long.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(values(too_long, "access-control-allow-origin"), std::vector<std::string>{"*"});
}

TEST_F(RouterTest, BodyOfAnIgnoringRouteNeverReachesTheHandler) {
  // No limit applies to a body that is only drained, and none of it is kept.
  Reply reply = send("POST", "/api/connect/start", {}, std::string(BODY_LIMIT + 1, 'x'));
  EXPECT_EQ(reply.status, 200u);
  // The drained body is never handed on, so the handler sees an empty one.
  EXPECT_EQ(seen_body, "");
}

// plan decides from the headers alone, before any body is read, whether the body is kept. answer
// then takes the result of reading it. A failed read gives 400 naming the reader's message, and
// the handler never runs.
TEST_F(RouterTest, AnUnreadableBodyIsNamedInTheReply) {
  Request request;
  request.method = "POST";
  request.set_target("/api/focus");
  request.headers.add("content-type", "application/json");
  Router::Plan plan = router.plan(request);
  ASSERT_TRUE(plan.keep_body);
  Reply reply = run_sync(router.answer(plan, request, BodyRead::failed, "bad chunk"));
  EXPECT_EQ(reply.status, 400u);
  EXPECT_EQ(reply.body, "Failed to buffer the request body: bad chunk");
  EXPECT_TRUE(ran.empty());
}

// add_cors appends its Vary after any the handler set, keeping both values. It replaces a
// handler's own allow-origin value with "*".
TEST(CorsLayer, AppendsVaryAfterTheHandlersOwnAndReplacesAllowOrigin) {
  Reply reply = text_reply(200, "x");
  reply.add_header("Vary", "accept");
  reply.add_header("Access-Control-Allow-Origin", "https://a.example");
  add_cors(reply);
  EXPECT_EQ(values(reply, "vary"), (std::vector<std::string>{"accept", std::string(CORS_VARY)}));
  EXPECT_EQ(values(reply, "access-control-allow-origin"), std::vector<std::string>{"*"});
}

// set_target splits at the first '?'. With no '?' the query is empty as an optional, a trailing
// '?' gives an empty string, and any later '?' stays in the query.
TEST(RequestRecord, SplitsTheTargetAndFindsHeadersWithoutRegardToCase) {
  Request request;
  request.set_target("/api/frame.jpg");
  EXPECT_EQ(request.path, "/api/frame.jpg");
  EXPECT_FALSE(request.query.has_value());
  request.set_target("/api/frame.jpg?");
  EXPECT_EQ(request.query, "");
  request.set_target("/a?b=1?c");
  EXPECT_EQ(request.path, "/a");
  EXPECT_EQ(request.query, "b=1?c");

  request.headers.add("Content-Type", "application/json");
  request.headers.add("content-type", "text/plain");
  // Header lookup ignores case and returns the first value added under the name.
  EXPECT_EQ(request.headers.get("CONTENT-TYPE"), "application/json");
  EXPECT_FALSE(request.headers.get("content-typ").has_value());
  // clear empties the headers and resets the query to no value.
  request.clear();
  EXPECT_EQ(request.headers.size(), 0u);
  EXPECT_FALSE(request.query.has_value());
}

}  // namespace
}  // namespace ombrix::http
