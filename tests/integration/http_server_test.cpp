// The server on a real loopback socket, driven by real clients: curl over
// HTTP/1.1 and HTTP/2 (prior knowledge), nghttp and h2load for HTTP/2 flow
// control and multiplexing, and a raw socket where the exact bytes matter.

#include "platform/asio.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/guard.hpp"
#include "platform/http/cors.hpp"
#include "platform/http/decode.hpp"
#include "platform/http/server.hpp"
#include "support/app.hpp"
#include "support/loops.hpp"
#include "support/probe.hpp"
#include "support/process.hpp"

namespace ombrix::http {
namespace {

using api::APP_ORIGIN;
using ombrix::testing::Probe;

using tcp = asio::ip::tcp;
using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr std::size_t BIG_SIZE = 5 * 1024 * 1024 + 123;

// Fills the body with a pattern that steps by 7 letters ('a', 'h', 'o', ...). A dropped or
// duplicated byte shifts everything after it, so a reply whose length matches but whose bytes
// slipped still compares unequal.
std::string big_body() {
  std::string body(BIG_SIZE, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7) % 26);
  return body;
}

// Two requests that each wait, on a pool thread, until the other has arrived:
// they only both succeed when the server runs them at the same time. The wait
// is bounded so that a serialising server fails the test instead of hanging it.
class Meeting {
 public:
  // Pairs callers in arrival order. The first caller of each pair waits and the second releases
  // it. Trace: call 1 takes arrived_ from 0 to 1, round 0, and waits for met_ > 0. Call 2 takes it
  // from 1 to 2, round 0, sets met_ to 1, wakes call 1 and returns true. Call 3 starts round 1.
  bool arrive() {
    std::unique_lock lock(mutex_);
    // The round is read before the increment, so both members of a pair get the same round number.
    std::size_t round = arrived_++ / 2;
    // After the increment an even count means this caller completed a pair.
    if (arrived_ % 2 == 0) {
      met_ = round + 1;
      ready_.notify_all();
      return true;
    }
    // Returns false if no partner came within 30 seconds. A caller that times out still counts in
    // arrived_, so the next caller becomes the second of that round.
    return ready_.wait_for(lock, std::chrono::seconds(30), [&] { return met_ > round; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  // arrived_ counts every call ever made on this object. met_ counts completed rounds, so a waiter
  // of round r is released once met_ exceeds r.
  std::size_t arrived_ = 0;
  std::size_t met_ = 0;
};

// Runs `job` on `pool` and resumes the handler on its own executor afterwards.
template <class F>
asio::awaitable<void> on_pool(asio::thread_pool& pool, F job) {
  // Suspends the coroutine until the handler is called. The signature void() means the co_await
  // yields nothing and carries no error.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        // The job runs on a pool thread, not on the server's loop. A job that blocks, as
        // Meeting::arrive does, therefore leaves the loop free to serve other connections and
        // streams.
        asio::post(pool, [&job, handler = std::move(handler)]() mutable {
          // `job` is taken by reference. It lives in this coroutine's frame, which stays alive
          // while the coroutine is suspended here.
          job();
          // Dispatching the handler resumes the coroutine on its associated executor, so the rest
          // of the request handler runs back on its loop.
          asio::dispatch(std::move(handler));
        });
      },
      asio::use_awaitable);
}

// One parsed HTTP response: a status line, header pairs in the order received, and a body.
struct Response {
  std::string version;  // "HTTP/1.1", "HTTP/2"
  unsigned status = 0;
  Fields headers;  // names lowercase
  std::string body;

  // Matches names exactly, so callers pass lowercase names, as parse_response stores them. Values
  // come back in arrival order.
  std::vector<std::string> all(std::string_view name) const {
    std::vector<std::string> found;
    for (const auto& [key, value] : headers) {
      if (key == name) found.push_back(value);
    }
    return found;
  }
  // When the count is not exactly one, it returns a placeholder such as "<2 values>" or "<0
  // values>". An EXPECT_EQ on a single header then shows how many arrived instead of comparing a
  // wrong value.
  std::string one(std::string_view name) const {
    auto found = all(name);
    return found.size() == 1 ? found[0] : "<" + std::to_string(found.size()) + " values>";
  }
  // True if any header name starts with "access-control-". Refusals are checked with this to carry
  // no CORS grant at all.
  bool any_allow() const {
    for (const auto& [key, value] : headers) {
      if (key.starts_with("access-control-")) return true;
    }
    return false;
  }
};

// Parses one response off the front of `raw` (status line, headers, then the
// rest up to content-length, or all of it when `whole_rest`).
Response parse_response(std::string& raw, bool whole_rest = false) {
  // Consumes from `raw` in place. Whatever follows the parsed response, such as later pipelined
  // replies, stays in `raw` for the next call.
  Response response;
  // Loops so that interim heads (status below 200) are read and dropped until a final head is
  // found.
  for (;;) {
    std::size_t end = raw.find("\r\n\r\n");
    // With no complete head the test fails and `raw` is cleared, so a caller that parses in a loop
    // does not parse the same bytes again.
    if (end == std::string::npos) {
      ADD_FAILURE() << "no complete head in: " << raw.substr(0, 200);
      raw.clear();
      return response;
    }
    std::string head = raw.substr(0, end);
    // Removes the head and its blank line, leaving `raw` to start at the body.
    raw.erase(0, end + 4);
    std::size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    // The version is everything before the first space. For "HTTP/1.1 200 OK" that gives
    // "HTTP/1.1", and stoul on "200 OK" stops at the space and gives 200.
    response.version = status_line.substr(0, status_line.find(' '));
    response.status = std::stoul(status_line.substr(status_line.find(' ') + 1));
    // Headers are cleared on each pass so that fields of a skipped 100 Continue head are not kept.
    response.headers.clear();
    // A head that is only a status line has no "\r\n", so `at` starts at its end and no header
    // line is read.
    std::size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
    while (at < head.size()) {
      std::size_t next = head.find("\r\n", at);
      if (next == std::string::npos) next = head.size();
      std::string line = head.substr(at, next - at);
      std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      // Names are lowercased so lookups work the same for HTTP/1.1 and HTTP/2 output.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Only leading spaces are stripped from the value. Trailing whitespace would stay in the
      // stored value.
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      response.headers.emplace_back(name, value);
      at = next + 2;
    }
    if (response.status >= 200) break;  // a 100 Continue comes before the real head
  }
  // With `whole_rest`, everything after the head is the body. This is how curl -i output, which
  // holds a single response, is read.
  if (whole_rest) {
    response.body = std::move(raw);
    raw.clear();
  } else {
    // Otherwise exactly content-length bytes are taken as the body, and the rest is left in `raw`.
    std::size_t length = std::stoul(response.one("content-length"));
    response.body = raw.substr(0, length);
    raw.erase(0, length);
  }
  return response;
}

// A blocking loopback client for exact bytes; reads give up after a minute so
// that a server that never answers fails the test rather than hanging it.
class RawClient {
 public:
  // socket_(io_) relies on io_ being declared first, so that it is constructed before the socket
  // that uses it.
  explicit RawClient(unsigned short port) : socket_(io_) {
    // Connects in blocking mode. A failed connect throws out of the constructor.
    socket_.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    timeval limit{60, 0};
    // With SO_RCVTIMEO set, a blocking receive returns an error after 60 seconds instead of
    // waiting for ever.
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }

  // asio::write sends every byte or throws.
  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // Half-closes the connection. The server reads end of input, while this side can still read what
  // the server sends back.
  void finish_sending() { socket_.shutdown(tcp::socket::shutdown_send); }

  // Everything until the server closes the connection.
  std::string until_closed() {
    boost::system::error_code ec;
    // Reads until the connection ends and collects the outcome in `ec` instead of throwing.
    asio::read(socket_, asio::dynamic_buffer(pending_), ec);
    // Only a clean end of stream passes. A reset or the one-minute receive timeout fails the test.
    EXPECT_EQ(ec, asio::error::eof) << ec.message();
    // Hands back the buffered bytes and leaves the buffer empty.
    return std::exchange(pending_, {});
  }

  // One response whose head and content-length body have arrived; `bodyless`
  // for a reply to HEAD.
  Response next(bool bodyless = false) {
    for (;;) {
      // A copy of the head alone is parsed only to learn the body length. The response is taken
      // out of pending_ only once head and body have both arrived whole, so replies that follow
      // stay buffered. Example: a 120-byte head with content-length 5 waits for 125 bytes.
      std::size_t end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = pending_.substr(0, end + 4);
        std::string copy = head;
        Response shape = parse_response(copy, true);
        // A reply to HEAD carries the GET's content-length but no body. Counting that length would
        // swallow the first bytes of the next reply.
        std::size_t length = bodyless ? 0 : std::stoul(shape.one("content-length"));
        if (pending_.size() >= head.size() + length) {
          std::string mine = pending_.substr(0, head.size() + length);
          pending_.erase(0, mine.size());
          // Cut to exactly this reply, so parsing it with whole_rest gives just its body.
          return parse_response(mine, true);
        }
      }
      char chunk[4096];
      boost::system::error_code ec;
      // Reads whatever has arrived. This blocks for at most the receive timeout.
      std::size_t got = socket_.read_some(asio::buffer(chunk), ec);
      // End of stream or the timeout before a whole reply fails the test and returns an empty
      // Response.
      if (ec) {
        ADD_FAILURE() << "connection ended: " << ec.message();
        return {};
      }
      pending_.append(chunk, got);
    }
  }

  // Blocks until `size` bytes have arrived. It throws if the connection ends or the receive
  // timeout passes first, and leaves any later bytes unread.
  std::string read_exactly(std::size_t size) {
    std::string out(size, '\0');
    asio::read(socket_, asio::buffer(out));
    return out;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  std::string pending_;
};

// One server serves every test in the suite. It listens on a port the system picks and runs on
// four loops.
class HttpServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The state is created once and kept until TearDownTestSuite, so the server, its loops and its
    // pool outlive each single test.
    state_ = new State;
    // Behind the control API's guard, so that its refusals are seen on the wire.
    auto router = std::make_shared<Router>(api::guard);
    router->add("GET", "/hello", BodyUse::none, [](Request&) -> asio::awaitable<Reply> {
      Reply reply = text_reply(200, "hello");
      reply.add_header("X-Probe", "1");  // goes out lowercase, as HTTP/2 requires
      co_return reply;
    });
    router->add("GET", "/both", BodyUse::none,
                [](Request&) -> asio::awaitable<Reply> { co_return text_reply(200, "got"); });
    // Replies with the body's length, so an empty JSON object "{}" gives "posted 2".
    router->add("POST", "/both", BodyUse::json, [](Request& request) -> asio::awaitable<Reply> {
      co_return text_reply(200, "posted " + std::to_string(request.body.size()));
    });
    router->add("POST", "/echo", BodyUse::json, [](Request& request) -> asio::awaitable<Reply> {
      co_return text_reply(200, "bytes=" + std::to_string(request.body.size()));
    });
    // The route takes no body, so a body sent to it is expected to show up here as size zero.
    router->add("POST", "/ignore", BodyUse::none, [](Request& request) -> asio::awaitable<Reply> {
      co_return text_reply(200, "kept=" + std::to_string(request.body.size()));
    });
    // A body that fails to decode is answered with the decoder's own error reply.
    router->add("POST", "/probe", BodyUse::json, [](Request& request) -> asio::awaitable<Reply> {
      auto probe = decode_json<Probe>(request);
      if (!probe) co_return probe.error();
      co_return text_reply(200, probe->name + "/" + std::to_string(probe->width));
    });
    router->add("GET", "/probe-header", BodyUse::none,
                [](Request& request) -> asio::awaitable<Reply> {
                  // The reply ends with ';', so the bodies of several requests concatenated in
                  // curl's output can be told apart, as in "a;none;b;".
                  auto probe = request.headers.get("x-probe");
                  co_return text_reply(200, probe ? std::string(*probe) + ";" : "none;");
                });
    router->add("GET", "/probe-count", BodyUse::none,
                [](Request& request) -> asio::awaitable<Reply> {
                  // Counts x-probe headers case-insensitively. Any count but one gives a 500,
                  // which h2load tallies as a 5xx.
                  std::size_t count = 0;
                  for (std::size_t i = 0; i < request.headers.size(); ++i) {
                    if (iequals(request.headers[i].name, "x-probe")) ++count;
                  }
                  co_return text_reply(count == 1 ? 200 : 500, std::to_string(count));
                });
    router->add("GET", "/throw", BodyUse::none, [](Request&) -> asio::awaitable<Reply> {
      // The co_return after the throw makes the lambda a coroutine, so it can return an awaitable.
      throw std::runtime_error("handler failed");
      co_return text_reply(200, "unreachable");
    });
    router->add("GET", "/big", BodyUse::none, [](Request&) -> asio::awaitable<Reply> {
      co_return bytes_reply(200, "application/octet-stream", big_body());
    });
    // The same bytes handed over as a byte buffer instead of text.
    router->add("GET", "/big-bytes", BodyUse::none, [](Request&) -> asio::awaitable<Reply> {
      // Starts from an empty text reply and then puts the body in `bytes`.
      Reply reply = bytes_reply(200, "application/octet-stream", "");
      const std::string body = big_body();
      reply.bytes = std::vector<std::uint8_t>(body.begin(), body.end());
      co_return reply;
    });
    router->add("GET", "/odd", BodyUse::none,
                [](Request&) -> asio::awaitable<Reply> { co_return text_reply(299, "odd"); });
    router->add("POST", "/hidden", BodyUse::none, [](Request&) -> asio::awaitable<Reply> {
      // Counts runs, so the smuggling test can tell whether a request hidden in a body ran.
      ++state_->hidden;
      co_return text_reply(200, "ran");
    });
    router->add("GET", "/meet", BodyUse::none, [](Request&) -> asio::awaitable<Reply> {
      bool met = false;
      // `met` is written on a pool thread and read here only after on_pool has resumed the
      // coroutine.
      co_await on_pool(state_->pool, [&] { met = state_->meeting.arrive(); });
      // 504 "alone" means no second /meet arrived within the Meeting's 30 seconds.
      co_return text_reply(met ? 200 : 504, met ? "met" : "alone");
    });

    // Port 0 lets the system choose a free port. port_ is then read back from the listener.
    auto listener = bind_listener(state_->loops.first().get_executor(), 0);
    // ASSERT_TRUE in a void function returns from SetUpTestSuite early when the bind fails.
    ASSERT_TRUE(listener.ok()) << listener.error();
    state_->listener.emplace(std::move(listener).value());
    port_ = state_->listener->port();
    // The accept loop runs detached on the first loop, and spread() supplies the loops that
    // connections are handed to.
    asio::co_spawn(state_->loops.first(),
                   run_server(*state_->listener, router, state_->loops.spread()), asio::detached);
  }

  static void TearDownTestSuite() {
    // Stops the loops first, so no handler can post new pool work. It then joins the pool, which
    // waits out any Meeting still waiting, for up to 30 seconds, before the state those jobs use
    // is deleted.
    state_->loops.stop();
    state_->pool.join();
    delete state_;
    state_ = nullptr;
  }

  static std::string url(std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // curl over the given protocol version; `args` go before the URL.
  static Response curl(bool http2, std::string_view path, std::vector<std::string> args = {}) {
    // -i puts the status line and headers on stdout ahead of the body, which parse_response then
    // reads with whole_rest. --max-time bounds a hung request to two minutes.
    std::vector<std::string> argv = {"curl", "-sS", "-i", "--max-time", "120"};
    argv.push_back(http2 ? "--http2-prior-knowledge" : "--http1.1");
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(url(path));
    auto outcome = testing::run(argv);
    // A non-zero exit is reported with curl's stderr. Its output is still parsed.
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    Response response = parse_response(outcome.out, true);
    EXPECT_EQ(response.version, http2 ? "HTTP/2" : "HTTP/1.1");
    return response;
  }

  static std::string file_of(std::size_t size, char fill) {
    // The name holds the process id and the size, so the two sizes of one run, and runs in
    // different processes, get separate files.
    auto path = std::filesystem::temp_directory_path() /
                ("ombrix-http-body-" + std::to_string(::getpid()) + "-" + std::to_string(size));
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before curl reads it.
    std::ofstream(path, std::ios::binary) << std::string(size, fill);
    return path.string();
  }

  struct State {
    // Four loops and four pool threads, shared by every test.
    ombrix::testing::Loops loops{4};
    asio::thread_pool pool{4};
    Meeting meeting;
    std::atomic<std::size_t> hidden{0};  // runs of /hidden
    std::optional<Listener> listener;
  };
  static State* state_;
  static unsigned short port_;
};

// Out-of-class definitions of the fixture's static members. They stay null and zero until
// SetUpTestSuite runs.
HttpServer::State* HttpServer::state_ = nullptr;
unsigned short HttpServer::port_ = 0;

// false runs a case over HTTP/1.1 and true over HTTP/2, as name_of and curl read it.
const bool VERSIONS[] = {false, true};

std::string name_of(bool http2) {
  return http2 ? "HTTP/2" : "HTTP/1.1";
}

TEST_F(HttpServer, RoutingAndCrossOriginRepliesOverBothVersions) {
  // CORS_VARY is the single vary value expected on every reply, preflight or not.
  const std::string vary(CORS_VARY);
  struct Case {
    const char* what;
    const char* path;
    std::vector<std::string> args;
    unsigned status;
    const char* body;
    const char* allow;  // nullptr: no allow header
  };
  // Paths match exactly: case, a trailing slash and an unknown path each give 404, while a query
  // string is ignored. A 405 lists the path's methods in Allow, and GET routes also list HEAD.
  const std::vector<Case> cases = {
      {"route", "/hello", {}, 200, "hello", nullptr},
      {"unknown path", "/nowhere", {}, 404, "", nullptr},
      {"trailing slash", "/hello/", {}, 404, "", nullptr},
      {"capitals", "/HELLO", {}, 404, "", nullptr},
      {"query ignored", "/hello?a=1", {}, 200, "hello", nullptr},
      {"POST on GET path", "/hello", {"-X", "POST"}, 405, "", "GET,HEAD"},
      {"GET on POST path", "/echo", {}, 405, "", "POST"},
      {"DELETE on both", "/both", {"-X", "DELETE"}, 405, "", "GET,HEAD,POST"},
  };
  for (bool http2 : VERSIONS) {
    for (const Case& c : cases) {
      SCOPED_TRACE(name_of(http2) + " " + c.what);
      Response r = curl(http2, c.path, c.args);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.body);
      // Exactly one vary header, even on a 404 or a 405.
      EXPECT_EQ(r.all("vary"), std::vector<std::string>{vary});
      EXPECT_EQ(r.one("access-control-allow-origin"), "*");
      // Ordinary replies grant any origin but carry no allow-methods. That header only comes with
      // a preflight.
      EXPECT_TRUE(r.all("access-control-allow-methods").empty());
      EXPECT_EQ(r.all("allow"),
                c.allow ? std::vector<std::string>{c.allow} : std::vector<std::string>{});
    }
    // OPTIONS is answered as a preflight for any path, unknown ones included, without running a
    // handler.
    for (const char* path : {"/nowhere", "/hello", "/meet"}) {
      SCOPED_TRACE(name_of(http2) + " OPTIONS " + path);
      // /meet would wait half a minute for a partner if its handler ran.
      Response r = curl(http2, path, {"-X", "OPTIONS"});
      EXPECT_EQ(r.status, 200u);
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.one("vary"), vary);
      EXPECT_EQ(r.one("access-control-allow-origin"), "*");
      EXPECT_EQ(r.one("access-control-allow-methods"), "*");
      EXPECT_EQ(r.one("access-control-allow-headers"), "*");
    }
  }
}

TEST_F(HttpServer, HeadSendsTheLengthOfGetWithoutTheBody) {
  for (bool http2 : VERSIONS) {
    SCOPED_TRACE(name_of(http2));
    // -I makes curl send HEAD.
    Response r = curl(http2, "/hello", {"-I"});
    EXPECT_EQ(r.status, 200u);
    // HEAD reports the length of the GET body "hello" (5 bytes) and keeps the handler's own
    // header.
    EXPECT_EQ(r.one("content-length"), "5");
    EXPECT_EQ(r.one("x-probe"), "1");
    EXPECT_EQ(r.body, "");
  }
  // On HTTP/1.1 the connection goes on right after the head.
  RawClient client(port_);
  // Both requests go in one write, so the server must end the HEAD reply exactly at its blank line
  // for the GET reply to parse.
  client.send(
      "HEAD /hello HTTP/1.1\r\nHost: localhost\r\n\r\nGET /hello HTTP/1.1\r\nHost: "
      "localhost\r\n\r\n");
  // next(true) reads no body, although content-length says 5.
  Response head = client.next(true);
  EXPECT_EQ(head.one("content-length"), "5");
  Response get = client.next();
  EXPECT_EQ(get.status, 200u);
  EXPECT_EQ(get.body, "hello");
}

TEST_F(HttpServer, JsonRoutesCheckTheContentTypeFirst) {
  struct Case {
    std::vector<std::string> args;
    unsigned status;
    const char* body;
  };
  const std::string unsupported = "Expected request with `Content-Type: application/json`";
  // Refused with 415: no body or type at all, a Content-Type with nothing after the colon (curl
  // then drops the header), and a non-JSON type. Accepted: a charset parameter, a +json suffix,
  // and any letter case.
  const std::vector<Case> cases = {
      {{"-X", "POST"}, 415, unsupported.c_str()},
      {{"--data-binary", "{}", "-H", "Content-Type:"}, 415, unsupported.c_str()},
      {{"--data-binary", "{}", "-H", "Content-Type: text/plain"}, 415, unsupported.c_str()},
      {{"--data-binary", "{}", "-H", "Content-Type: application/json; charset=utf-8"},
       200,
       "posted 2"},
      {{"--data-binary", "{}", "-H", "Content-Type: application/vnd.x+json"}, 200, "posted 2"},
      {{"--data-binary", "{}", "-H", "Content-Type: APPLICATION/JSON"}, 200, "posted 2"},
  };
  for (bool http2 : VERSIONS) {
    for (const Case& c : cases) {
      // The last argument tells the cases apart: "POST", or the Content-Type header sent.
      SCOPED_TRACE(name_of(http2) + " " + c.args.back());
      Response r = curl(http2, "/both", c.args);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.body);
      if (c.status == 415) {
        EXPECT_EQ(r.one("content-type"), "text/plain; charset=utf-8");
      }
      EXPECT_EQ(r.one("access-control-allow-origin"), "*");
    }
  }
}

TEST_F(HttpServer, BodyLimitIsTwoMebibytes) {
  // The files are spaces, not JSON. /echo only counts the bytes and does not parse them, so only
  // the length decides the outcome.
  const std::string exact = file_of(BODY_LIMIT, ' ');
  const std::string over = file_of(BODY_LIMIT + 1, ' ');
  const std::vector<std::string> json = {"-H", "Content-Type: application/json"};
  for (bool http2 : VERSIONS) {
    SCOPED_TRACE(name_of(http2));
    auto with = [&](const std::string& file) {
      auto args = json;
      // "@file" makes curl send the file's contents as the body.
      args.insert(args.end(), {"--data-binary", "@" + file});
      return args;
    };
    Response read = curl(http2, "/echo", with(exact));
    EXPECT_EQ(read.status, 200u);
    EXPECT_EQ(read.body, "bytes=" + std::to_string(BODY_LIMIT));
    // One byte over the limit gives a 413 that still carries the CORS origin header.
    Response refused = curl(http2, "/echo", with(over));
    EXPECT_EQ(refused.status, 413u);
    EXPECT_EQ(refused.body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_EQ(refused.one("access-control-allow-origin"), "*");
    // A route that ignores its body drains it, at any length, and keeps none of it.
    Response drained = curl(http2, "/ignore", {"--data-binary", "@" + over});
    EXPECT_EQ(drained.status, 200u);
    EXPECT_EQ(drained.body, "kept=0");
  }
  std::filesystem::remove(exact);
  std::filesystem::remove(over);
}

TEST_F(HttpServer, TooLongChunkedBodyIsRefusedAndTheConnectionGoesOn) {
  RawClient client(port_);
  // "100000" in hex is 1048576, this chunk's length. Three chunks make 3 MiB, sent with no length
  // up front, so the limit can only be met while the chunks are read.
  std::string chunk(1024 * 1024, 'x');
  std::string request =
      "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
      "application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 3; ++i) request += "100000\r\n" + chunk + "\r\n";
  request += "0\r\n\r\n";
  client.send(request);
  // After the 413 the same socket is read again, so the connection must still be open and in step
  // for the next request.
  EXPECT_EQ(client.next().status, 413u);
  client.send("GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(client.next().body, "hello");
}

TEST_F(HttpServer, JsonFaultsAreAnsweredBeforeTheHandlerUsesTheBody) {
  struct Case {
    const char* body;
    unsigned status;
    const char* prefix;
  };
  // A complete object followed by trailing text is accepted. A string where a number is wanted
  // gives 422, and a truncated or empty body gives 400.
  const Case cases[] = {
      {"{\"name\":\"cam\",\"width\":640} trailing", 200, "cam/640"},
      {"{\"name\":\"cam\",\"width\":\"640\"}", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"{\"name\":\"cam\"", 400, "Failed to parse the request body as JSON: "},
      {"", 400, "Failed to parse the request body as JSON: "},
      // Malformed text is 400 even where a field that does not fit comes first.
      {"{\"name\":5", 400, "Failed to parse the request body as JSON: "},
      {"{\"name\":\"a\",\"name\":\"b\"", 400, "Failed to parse the request body as JSON: "},
      {"{\"name\":{\"a\":}}", 400, "Failed to parse the request body as JSON: "},
  };
  for (bool http2 : VERSIONS) {
    for (const Case& c : cases) {
      SCOPED_TRACE(name_of(http2) + " " + c.body);
      Response r =
          curl(http2, "/probe", {"-H", "Content-Type: application/json", "--data-binary", c.body});
      EXPECT_EQ(r.status, c.status);
      // Only the prefix is checked. The rest of the message carries the parser's detail.
      EXPECT_TRUE(r.body.starts_with(c.prefix)) << r.body;
      EXPECT_EQ(r.one("content-type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(HttpServer, KeepsHttp11ConnectionsAlive) {
  RawClient client(port_);
  for (int i = 0; i < 3; ++i) {
    client.send("GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    Response r = client.next();
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "hello");
    // A default HTTP/1.1 keep-alive reply carries no connection header.
    EXPECT_TRUE(r.all("connection").empty());
  }
  // A body, and then two requests in one write.
  client.send(
      "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: "
      "2\r\n\r\n{}"
      "GET /nowhere HTTP/1.1\r\nHost: localhost\r\n\r\nGET /hello HTTP/1.1\r\nHost: "
      "localhost\r\n\r\n");
  // A body, an unknown path and a route pipelined in one write are answered in order, each on its
  // own.
  EXPECT_EQ(client.next().body, "bytes=2");
  EXPECT_EQ(client.next().status, 404u);
  EXPECT_EQ(client.next().body, "hello");
  // After the half-close the server ends the connection without sending anything more.
  client.finish_sending();
  EXPECT_EQ(client.until_closed(), "");
}

TEST_F(HttpServer, ClosesWhenTheClientAsksOrSpeaksHttp10) {
  struct Case {
    const char* request;
    const char* version;
    const char* connection;
  };
  // An explicit close, and HTTP/1.0 without keep-alive, both end the connection after one reply
  // that says so.
  const Case cases[] = {
      {"GET /hello HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", "HTTP/1.1", "close"},
      {"GET /hello HTTP/1.0\r\n\r\n", "HTTP/1.0", "close"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    RawClient client(port_);
    client.send(c.request);
    std::string all = client.until_closed();
    Response r = parse_response(all);
    EXPECT_EQ(r.version, c.version);
    EXPECT_EQ(r.body, "hello");
    EXPECT_EQ(r.one("connection"), c.connection);
    // Nothing left after one parsed reply means the server sent a single reply and then closed.
    EXPECT_EQ(all, "") << "nothing after the reply";
  }
  // HTTP/1.0 that asks for keep-alive gets it, and is told so.
  RawClient client(port_);
  client.send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  Response first = client.next();
  // The reply echoes keep-alive. The second request, sent without the header, is still answered on
  // the same connection.
  EXPECT_EQ(first.one("connection"), "keep-alive");
  client.send("GET /hello HTTP/1.0\r\n\r\n");
  EXPECT_EQ(client.next().body, "hello");
}

TEST_F(HttpServer, ExactBytesOfHttp1Replies) {
  // Names go out lowercase. vary lists the preflight request headers along with origin.
  const std::string cors =
      "vary: origin, access-control-request-method, access-control-request-headers\r\n"
      "access-control-allow-origin: *\r\n";
  const std::string text = "content-type: text/plain; charset=utf-8\r\n";
  struct Case {
    std::string request;
    std::string expected;
  };
  // Fields come in a fixed order: content-type, the handler's own headers, the CORS headers,
  // content-length, then connection when it is sent. With Expect: 100-continue and no body sent
  // yet, only the interim 100 reply is read.
  const Case cases[] = {
      {"GET /nowhere HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) + "\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\n" + cors + "content-length: 0\r\n\r\n"},
      {"GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + text + "x-probe: 1\r\n" + cors + "content-length: 5\r\n\r\nhello"},
      {"HEAD /hello HTTP/1.1\r\nHost: localhost\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + text + "x-probe: 1\r\n" + cors + "content-length: 5\r\n\r\n"},
      {"GET /odd HTTP/1.1\r\nHost: localhost\r\n\r\n",
       "HTTP/1.1 299 Unknown\r\n" + text + cors + "content-length: 3\r\n\r\nodd"},
      {"GET /odd HTTP/1.0\r\n\r\n", "HTTP/1.0 299 Unknown\r\n" + text + cors +
                                        "content-length: 3\r\nconnection: close\r\n\r\nodd"},
      {"POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
       "application/json\r\nContent-Length: 2\r\n"
       "Expect: 100-continue\r\n\r\n",
       "HTTP/1.1 100 Continue\r\n\r\n"},
      {"GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\n" + text + "x-probe: 1\r\n" + cors +
           "content-length: 5\r\nconnection: keep-alive\r\n\r\nhello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    RawClient client(port_);
    client.send(c.request);
    // Only the expected length is read. A reply shorter than that makes the read block until the
    // server closes or a minute passes, and then throw.
    EXPECT_EQ(client.read_exactly(c.expected.size()), c.expected);
  }
}

TEST_F(HttpServer, LargeRepliesArriveWholeUnderHttp2FlowControl) {
  const std::string expected = big_body();
  for (const char* path : {"/big", "/big-bytes"}) {
    SCOPED_TRACE(path);
    // Without -i, stdout holds the body alone, so it can be compared byte for byte.
    auto out =
        testing::run({"curl", "-sS", "--max-time", "120", "--http2-prior-knowledge", url(path)});
    EXPECT_EQ(out.exit_code, 0) << out.err;
    // EXPECT_TRUE avoids printing 5 MiB of bytes on failure, and reports the size received
    // instead.
    EXPECT_TRUE(out.out == expected) << "curl got " << out.out.size() << " bytes";
    // nghttp with 64 KiB windows makes the server wait for WINDOW_UPDATEs.
    auto small = testing::run({"nghttp", "-w", "16", "-W", "16", url(path)});
    EXPECT_EQ(small.exit_code, 0) << small.err;
    EXPECT_TRUE(small.out == expected) << "nghttp got " << small.out.size() << " bytes";
  }
}

// A reply held as a byte buffer is sent as a text body is: whole over both
// versions, and its length alone for HEAD.
TEST_F(HttpServer, ByteBufferRepliesAreSentWhole) {
  const std::string expected = big_body();
  for (bool http2 : VERSIONS) {
    SCOPED_TRACE(name_of(http2));
    Response got = curl(http2, "/big-bytes");
    EXPECT_EQ(got.status, 200u);
    // The length of the byte buffer is announced just as a text body's would be.
    EXPECT_EQ(got.one("content-length"), std::to_string(expected.size()));
    EXPECT_TRUE(got.body == expected) << "got " << got.body.size() << " bytes";
    Response head = curl(http2, "/big-bytes", {"-I"});
    EXPECT_EQ(head.one("content-length"), std::to_string(expected.size()));
    EXPECT_EQ(head.body, "");
  }
}

TEST_F(HttpServer, Http2StreamsOfOneConnectionRunConcurrently) {
  // Four requests on one connection, at most two streams at a time. Each /meet waits for a partner
  // on the shared Meeting, so four 2xx replies come only if two streams' handlers overlap.
  // Otherwise a lone handler gives a 504 after 30 seconds.
  auto out = testing::run({"h2load", "-n", "4", "-c", "1", "-m", "2", url("/meet")});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_NE(out.out.find("status codes: 4 2xx, 0 3xx, 0 4xx, 0 5xx"), std::string::npos) << out.out;
}

TEST_F(HttpServer, RequestsOnSeparateConnectionsRunConcurrently) {
  // Two transfers start at once on separate connections. -w prints each status and -o discards
  // each body, so two met requests print "200\n200\n".
  auto out = testing::run({"curl", "-sS", "--max-time", "120", "--http1.1", "--parallel",
                           "--parallel-immediate", "-w", "%{http_code}\n", "-o", "/dev/null",
                           url("/meet"), "-o", "/dev/null", url("/meet")});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out, "200\n200\n");
}

TEST_F(HttpServer, RequestsOnOneConnectionShareNothing) {
  // Later requests reuse the connection, and the storage of the earlier ones.
  auto out = testing::run({"curl", "-sS", "--max-time", "60", "--http1.1", "-H", "x-probe: a",
                           url("/probe-header"), "--next", "--http1.1", url("/probe-header"),
                           "--next", "--http1.1", "-H", "X-Probe: b", url("/probe-header")});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out, "a;none;b;");
  // curl cannot reuse a prior-knowledge HTTP/2 connection across --next, so
  // h2load sends one stream after another; a header left over from an earlier
  // stream would make the count differ from one.
  auto h2 = testing::run(
      {"h2load", "-n", "50", "-c", "1", "-m", "1", "-H", "x-probe: a", url("/probe-count")});
  ASSERT_EQ(h2.exit_code, 0) << h2.err;
  EXPECT_NE(h2.out.find("status codes: 50 2xx, 0 3xx, 0 4xx, 0 5xx"), std::string::npos) << h2.out;
}

TEST_F(HttpServer, AHandlerThatThrowsGivesNoReplyAndTheServerGoesOn) {
  for (bool http2 : VERSIONS) {
    SCOPED_TRACE(name_of(http2));
    // The handler's throw gives no reply: curl fails and prints nothing. A normal request
    // afterwards is still served.
    auto out = testing::run({"curl", "-sS", "--max-time", "60",
                             http2 ? "--http2-prior-knowledge" : "--http1.1", url("/throw")});
    EXPECT_NE(out.exit_code, 0) << out.out;
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(curl(http2, "/hello").body, "hello");
  }
}

TEST_F(HttpServer, PrefaceSplitAcrossWritesStillMeansHttp2) {
  RawClient client(port_);
  client.send("PRI * HTTP/2.0\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the halves arrive apart
  // The rest of the preface is followed by a 9-byte frame header: a SETTINGS frame with an empty
  // payload.
  client.send(std::string("\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9));
  // The first 9 bytes from the server form a frame header, and its byte at index 3 is the frame
  // type: 4 is SETTINGS.
  std::string frame = client.read_exactly(9);
  EXPECT_EQ(frame[3], '\4') << "the server's first frame is its SETTINGS";
}

TEST_F(HttpServer, RequestsForOtherHostsAreRefused) {
  struct Case {
    const char* host;
    bool served;
  };
  const Case cases[] = {
      {"127.0.0.1:7777", true}, {"localhost", true},          {"LOCALHOST:1", true},
      {"[::1]:80", true},       {"evil.example", false},      {"127.0.0.1.nip.io", false},
      {"0.0.0.0", false},       {"evil.example:7777", false},
  };
  for (bool http2 : VERSIONS) {
    for (const Case& c : cases) {
      SCOPED_TRACE(name_of(http2) + " Host " + c.host);
      Response r = curl(http2, "/hello", {"-H", std::string("Host: ") + c.host});
      if (c.served) {
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, "hello");
      } else {
        EXPECT_EQ(r.status, 403u);
        // The guard's refusal is JSON and carries no CORS grant.
        EXPECT_EQ(r.body,
                  "{\"error\":\"Ombrix only answers requests addressed to 127.0.0.1 or "
                  "localhost.\"}");
        EXPECT_EQ(r.one("content-type"), "application/json");
        EXPECT_FALSE(r.any_allow());
      }
    }
  }
  // HTTP/1.0 may leave out the Host (HTTP/1.1 may not: see the malformed heads).
  for (const char* request :
       {"GET /hello HTTP/1.0\r\n\r\n", "GET /hello HTTP/1.0\r\nHost:\r\n\r\n"}) {
    RawClient client(port_);
    client.send(request);
    EXPECT_EQ(client.next().status, 200u) << request;
  }
}

TEST_F(HttpServer, AbsoluteTargetsRouteByTheirPathAndTheGuardWeighsTheirAuthority) {
  // The server's own address, used both as an absolute target's authority and as the Host.
  const std::string self = "127.0.0.1:" + std::to_string(port_);
  struct Case {
    std::string request;
    unsigned status;
    const char* body;
  };
  // The path of an absolute target decides the route, and the scheme is read in any case. A target
  // with no path gives 404. A foreign authority is refused even with a loopback Host, and so is a
  // foreign Host beside a loopback authority.
  const Case cases[] = {
      {"GET http://" + self + "/hello?a=1 HTTP/1.1\r\nHost: " + self + "\r\n\r\n", 200, "hello"},
      {"GET HTTP://localhost/hello HTTP/1.1\r\nHost: localhost\r\n\r\n", 200, "hello"},
      {"GET http://localhost/hello HTTP/1.0\r\n\r\n", 200, "hello"},
      {"GET http://localhost HTTP/1.1\r\nHost: localhost\r\n\r\n", 404, ""},
      {"GET http://evil.example/hello HTTP/1.1\r\nHost: localhost\r\n\r\n", 403, nullptr},
      {"GET http://evil.example/hello HTTP/1.0\r\n\r\n", 403, nullptr},
      {"GET http://localhost/hello HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    RawClient client(port_);
    client.send(c.request);
    Response r = client.next();
    EXPECT_EQ(r.status, c.status);
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
    } else {
      // Every case without an expected body is a guard refusal with this JSON.
      EXPECT_EQ(
          r.body,
          "{\"error\":\"Ombrix only answers requests addressed to 127.0.0.1 or localhost.\"}");
    }
  }
}

TEST_F(HttpServer, MalformedHeadsAreAnsweredThenClosed) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string request;
    unsigned status;
  };
  // Ends after the Host line, with no blank line, so cases can append headers of their own.
  const std::string get = "GET /hello HTTP/1.1\r\nHost: localhost\r\n";
  const std::string post =
      "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n";
  // Most faults give 400. An unknown version gives 505, a coding the server cannot undo gives 501,
  // a long target 414 and a long header 431. Requests with a NUL use the "s" literal, so the
  // string keeps its bytes past the NUL.
  const Case cases[] = {
      {"no target", "GET HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
      {"no version", "GET /hello\r\nHost: localhost\r\n\r\n", 400},
      {"version garbled", "GET /hello HTTX/1.1\r\nHost: localhost\r\n\r\n", 400},
      {"space in method", "G ET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
      {"unknown version", "GET /hello HTTP/9.9\r\nHost: localhost\r\n\r\n", 505},
      {"bare line feeds", "GET /hello HTTP/1.1\nHost: localhost\n\n", 400},
      {"one bare line feed", get + "X-A: b\nX-C: d\r\n\r\n", 400},
      {"NUL in target", "GET /hel\0lo HTTP/1.1\r\nHost: localhost\r\n\r\n"s, 400},
      {"NUL in value", get + "X-A: b\0c\r\n\r\n"s, 400},
      {"no colon", get + "X-A b\r\n\r\n", 400},
      {"space before colon", get + "X-A : b\r\n\r\n", 400},
      {"tab before colon", get + "X-A\t: b\r\n\r\n", 400},
      {"control in value", get + "X-A: b\x01c\r\n\r\n", 400},
      {"delete in value", get + "X-A: b\x7f\r\n\r\n", 400},
      {"length and coding", post + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n{}",
       400},
      {"coding and length", post + "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n{}",
       400},
      {"gzip and length", post + "Transfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\n{}", 400},
      {"two lengths", post + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400},
      {"two lengths in one", post + "Content-Length: 2, 3\r\n\r\n{}", 400},
      {"chunked then gzip", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n",
       400},
      {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 400},
      {"empty coding", post + "Transfer-Encoding:\r\n\r\n", 400},
      {"coding in HTTP/1.0",
       "POST /echo HTTP/1.0\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\n{}\r\n0\r\n\r\n",
       400},
      {"coding we cannot undo", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"no Host", "GET /hello HTTP/1.1\r\n\r\n", 400},
      {"empty Host", "GET /hello HTTP/1.1\r\nHost:\r\n\r\n", 400},
      {"two Hosts", get + "Host: localhost\r\n\r\n", 400},
      {"two Hosts in HTTP/1.0", "GET /hello HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"empty authority", "GET http:///hello HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
      {"long target",
       "GET /" + std::string(100 * 1024, 'a') + " HTTP/1.1\r\nHost: localhost\r\n\r\n", 414},
      {"long header", get + "X-A: " + std::string(70 * 1024, 'a') + "\r\n\r\n", 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(port_);
    client.send(c.request);
    // Whatever follows is never read as a request.
    client.send(get + "\r\n");
    // Returns only once the server has closed, which the test requires after any malformed head.
    std::string all = client.until_closed();
    Response r = parse_response(all);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.one("connection"), "close");
    EXPECT_EQ(r.one("content-type"), "text/plain; charset=utf-8");
    // Nothing after the one reply shows that the GET sent behind the bad head was never answered.
    EXPECT_EQ(all, "") << "one reply, then the connection ends";
  }
}

TEST_F(HttpServer, ARequestHiddenInABodyNeverRuns) {
  const std::size_t before = state_->hidden.load();
  // In each of these codings chunked is not the only and final one. The server refuses the request
  // and closes, so the POST sent as its body is never read as a request.
  for (const char* coding : {"gzip", "xchunked", "chunked, identity", "chunked;q=1", "identity"}) {
    SCOPED_TRACE(coding);
    RawClient client(port_);
    const std::string hidden =
        "POST /hidden HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n";
    client.send(std::string("GET /hello HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: ") +
                coding + "\r\n\r\n" + hidden);
    std::string all = client.until_closed();
    EXPECT_EQ(parse_response(all).status, 400u);
    EXPECT_EQ(all, "");
    // The run counter is unchanged, so /hidden never ran.
    EXPECT_EQ(state_->hidden.load(), before);
  }
  // The same body on a connection that goes on, as a control: it does run there.
  RawClient client(port_);
  // The same bytes sent as a request of their own do run, so the counter can see a run.
  client.send("POST /hidden HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(client.next().status, 200u);
  EXPECT_EQ(state_->hidden.load(), before + 1);
}

TEST_F(HttpServer, ABodyThatWillBeRefusedIsNotAskedFor) {
  RawClient client(port_);
  // The declared length is far over the limit. With Expect: 100-continue the server answers 413
  // without inviting the body, and closes, since the body is never read.
  client.send(
      "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
      "Content-Length: 5000000000\r\nExpect: 100-continue\r\n\r\n");
  std::string all = client.until_closed();
  // The reply must start with the 413 itself. A 100 Continue first would be skipped by
  // parse_response and go unseen.
  EXPECT_TRUE(all.starts_with("HTTP/1.1 413 ")) << all.substr(0, 40);
  Response r = parse_response(all);
  EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(r.one("connection"), "close");
  EXPECT_EQ(r.one("access-control-allow-origin"), "*");
}

TEST_F(HttpServer, PagesOfOtherSitesAreRefusedEvenWithoutAnOrigin) {
  struct Case {
    const char* site;
    const char* origin;  // nullptr: none sent
    unsigned status;
  };
  // Without an Origin, cross-site and same-site fetch metadata is refused in any letter case,
  // while same-origin and none pass. With an Origin, a loopback or app origin is served even
  // cross-site, and a foreign one is refused.
  const Case cases[] = {
      {"cross-site", nullptr, 403},
      {"same-site", nullptr, 403},
      {"CROSS-SITE", nullptr, 403},
      {"same-origin", nullptr, 200},
      {"none", nullptr, 200},
      {"cross-site", "http://127.0.0.1:5173", 200},
      {"same-site", "http://localhost:5173", 200},
      {"cross-site", "ombrix://localhost", 200},
      {"cross-site", "https://evil.example", 403},
  };
  for (bool http2 : VERSIONS) {
    for (const Case& c : cases) {
      SCOPED_TRACE(name_of(http2) + " " + c.site + " " + (c.origin ? c.origin : "-"));
      // Sec-Fetch-Site is always sent, and Origin only when the case has one.
      std::vector<std::string> args = {"-H", std::string("Sec-Fetch-Site: ") + c.site};
      if (c.origin) args.insert(args.end(), {"-H", std::string("Origin: ") + c.origin});
      Response r = curl(http2, "/hello", args);
      EXPECT_EQ(r.status, c.status);
      if (c.status == 403) {
        // The message names the Origin when one was sent, and "other sites" otherwise.
        EXPECT_EQ(r.body, c.origin ? "{\"error\":\"Ombrix does not answer web pages from " +
                                         std::string(c.origin) + ".\"}"
                                   : "{\"error\":\"Ombrix does not answer web pages from other "
                                     "sites.\"}");
        EXPECT_FALSE(r.any_allow());
        EXPECT_EQ(r.one("vary"), std::string(CORS_VARY));
      }
    }
  }
}

TEST_F(HttpServer, OnlyOurOwnAndLoopbackPagesAreAnswered) {
  struct Case {
    std::string origin;
    bool served;
  };
  // Loopback pages on any port and the app's own origin are served. A foreign origin, the literal
  // "null" and names that merely begin with a loopback name are refused.
  const Case cases[] = {
      {"http://127.0.0.1:5173", true},
      {"http://localhost", true},
      {std::string(APP_ORIGIN), true},
      {"https://evil.example", false},
      {"null", false},
      {"http://localhost.evil.example", false},
      {"http://127.0.0.1.evil", false},
  };
  for (bool http2 : VERSIONS) {
    for (const Case& c : cases) {
      for (bool preflight : {false, true}) {
        SCOPED_TRACE(name_of(http2) + " Origin " + c.origin + (preflight ? " preflight" : ""));
        std::vector<std::string> args = {"-H", "Origin: " + c.origin};
        if (preflight) {
          // A preflight: OPTIONS carrying the method the page wants to use.
          args.insert(args.end(), {"-X", "OPTIONS", "-H", "Access-Control-Request-Method: POST"});
        }
        Response r = curl(http2, "/hello", args);
        if (c.served) {
          EXPECT_EQ(r.status, 200u);
          EXPECT_EQ(r.body, preflight ? "" : "hello");
          EXPECT_EQ(r.one("access-control-allow-origin"), "*");
        } else {
          EXPECT_EQ(r.status, 403u);
          EXPECT_EQ(r.body,
                    "{\"error\":\"Ombrix does not answer web pages from " + c.origin + ".\"}");
          EXPECT_FALSE(r.any_allow());
          EXPECT_EQ(r.one("vary"), std::string(CORS_VARY));
        }
      }
    }
  }
}

TEST_F(HttpServer, BindFailureNamesTheAddressAndTheSystemError) {
  // Binds the port the suite's own listener already holds.
  auto second = bind_listener(state_->loops.first().get_executor(), port_);
  ASSERT_FALSE(second.ok());
  // The message names the address, the system's text and its code. 98 is EADDRINUSE on Linux.
  EXPECT_EQ(second.error(),
            "bind 127.0.0.1:" + std::to_string(port_) + ": Address already in use (os error 98)");
}

// A child process (a capture pipeline) holds none of the server's sockets:
// neither the listener, which would keep the port taken after the server
// let it go, nor a connection, which its client would see stay open.
TEST_F(HttpServer, ChildProcessesHoldNoneOfTheServersSockets) {
  // A connection held open across the child's run, so a leaked connection descriptor would show up
  // in the child.
  int kept = ombrix::testing::connect_loopback(port_);
  ASSERT_GE(kept, 0);
  const std::string request = "GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ASSERT_EQ(::send(kept, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  char reply[512];
  // Some reply arrived, so the connection was accepted and served, and it stays open since
  // keep-alive is the default.
  ASSERT_GT(::recv(kept, reply, sizeof reply, 0), 0);  // served, and kept alive
  // In the child, /proc/self/fd lists the child's own descriptors. -lname "socket:*" prints each
  // one that is a socket, so any listener or connection inherited from the server would appear.
  auto listed = testing::run({"find", "/proc/self/fd/", "-lname", "socket:*"});
  ::close(kept);
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  // Empty output: the child held no socket at all.
  EXPECT_EQ(listed.out, "");
}

}  // namespace
}  // namespace ombrix::http
