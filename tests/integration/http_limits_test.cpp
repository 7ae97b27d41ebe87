// Slow, idle and too many clients against the real server on a loopback
// socket, with deadlines made short (or long, where a test must not depend
// on them) so that every wait in a test ends on a close the server makes.

#include "platform/asio.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server.hpp"
#include "support/app.hpp"
#include "support/loops.hpp"
#include "support/memory.hpp"
#include "support/process.hpp"

namespace ombrix::http {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view REQUEST = "GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n";
constexpr std::size_t BIG = std::size_t{48} << 20;
// The client's preface of HTTP/2 and its (empty) SETTINGS frame.
const std::string H2_START =
    std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9);
// GET <path> on a stream, whole in one HEADERS frame: GET and http from the
// static table, the path and the authority as literals. Without `ended`, the
// stream stays open for a body that never comes.
std::string h2_get(std::uint32_t stream, std::string_view path, bool ended = true) {
  std::string block = "\x82\x86\x04" + std::string(1, static_cast<char>(path.size())) +
                      std::string(path) + "\x01\x09localhost";
  std::string frame = {'\0',
                       '\0',
                       static_cast<char>(block.size()),
                       '\x01',
                       static_cast<char>(ended ? 0x05 : 0x04),
                       static_cast<char>(stream >> 24),
                       static_cast<char>(stream >> 16),
                       static_cast<char>(stream >> 8),
                       static_cast<char>(stream)};
  return frame + block;
}
const std::string H2_GET_BIG = h2_get(1, "/big");
const std::string H2_PING = std::string("\0\0\x08\x06\0\0\0\0\0", 9) + "pingping";
const std::string H2_PING_ACK = std::string("\0\0\x08\x06\x01\0\0\0\0", 9) + "pingping";
// One more byte of window for the connection and for stream 1.
const std::string H2_ONE_BYTE_MORE = std::string("\0\0\x04\x08\0\0\0\0\0\0\0\0\x01", 13) +
                                     std::string("\0\0\x04\x08\0\0\0\0\x01\0\0\0\x01", 13);
constexpr std::size_t FRAME = std::size_t{1} << 20;
// How many frames the server has made.
std::atomic<std::size_t> frames_made = 0;
// Windows of 2^31 - 1 for the connection and every stream: only the socket
// holds a reply back.
const std::string H2_WIDE_OPEN = std::string("\0\0\x06\x04\0\0\0\0\0\0\x04\x7f\xff\xff\xff", 15) +
                                 std::string("\0\0\x04\x08\0\0\0\0\0\x7f\xff\0\0", 13);

// A server of its own with the given limits, on two loops.
class Served {
 public:
  explicit Served(ConnectionLimits limits, unsigned loops = 2) : loops_(loops) {
    auto router = std::make_shared<Router>();
    router->add("GET", "/hello", BodyUse::none,
                [](Request&) -> asio::awaitable<Reply> { co_return text_reply(200, "hello"); });
    // Far more than the sockets on both sides hold between them.
    router->add("GET", "/big", BodyUse::none, [](Request&) -> asio::awaitable<Reply> {
      co_return bytes_reply(200, "application/octet-stream", std::string(BIG, 'b'));
    });
    // A camera frame's worth.
    router->add("GET", "/frame", BodyUse::none, [](Request&) -> asio::awaitable<Reply> {
      ++frames_made;
      co_return bytes_reply(200, "image/jpeg", std::string(FRAME, 'f'));
    });
    auto bound = bind_listener(loops_.first().get_executor(), 0);
    EXPECT_TRUE(bound.ok()) << bound.error();
    listener_.emplace(std::move(bound).value());
    port = listener_->port();
    asio::co_spawn(loops_.first(), run_server(*listener_, router, loops_.spread(), limits),
                   asio::detached);
  }
  ~Served() { loops_.stop(); }

  std::uint16_t port = 0;

 private:
  ombrix::testing::Loops loops_;
  std::optional<Listener> listener_;
};

// A plain blocking socket; a read that waits a whole minute fails the test.
class Peer {
 public:
  explicit Peer(std::uint16_t port) : fd_(ombrix::testing::connect_loopback(port)) {
    timeval limit{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    connected_ = fd_ >= 0;
  }
  ~Peer() { ::close(fd_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool connected() const { return connected_; }

  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  // Reads until the server ends the connection; `closed` is false when the
  // minute passed first. `slowly` takes 64 KiB a tenth of a second, through
  // a small receive buffer, so that what the server sent before it closed
  // does not take long to read.
  std::string until_closed(bool& closed, bool slowly = false) {
    std::string got;
    std::vector<char> chunk(slowly ? 64 * 1024 : 4096);
    if (slowly) {
      int small = 64 * 1024;
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    for (;;) {
      ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
      if (n > 0) {
        got.append(chunk.data(), static_cast<std::size_t>(n));
        if (slowly) std::this_thread::sleep_for(100ms);
        continue;
      }
      closed = n == 0 || errno == ECONNRESET;
      return got;
    }
  }

  // Reads until a whole reply to REQUEST has arrived (its body is "hello").
  std::string reply() { return until("\r\n\r\nhello"); }

  // Reads until `wanted` has arrived, or the connection ended.
  std::string until(std::string_view wanted) {
    std::string got;
    char chunk[4096];
    while (got.find(wanted) == std::string::npos) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Sends a byte (or the bytes given) to each of the peers every tenth of a
// second, until the server has closed them or the test ends.
class Trickle {
 public:
  explicit Trickle(std::vector<std::unique_ptr<Peer>>& peers, std::string bytes = "a")
      : thread_([this, &peers, bytes = std::move(bytes)] {
          std::vector<bool> open(peers.size(), true);
          while (!stop_) {
            for (std::size_t i = 0; i < peers.size(); ++i) {
              if (open[i]) open[i] = peers[i]->send(bytes);
            }
            std::this_thread::sleep_for(100ms);
          }
        }) {}
  ~Trickle() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

ConnectionLimits limits(std::chrono::seconds header, std::chrono::seconds idle,
                        std::size_t connections, std::chrono::seconds body = 3600s,
                        std::chrono::seconds send = 3600s) {
  ConnectionLimits made;
  made.header_timeout = header;
  made.idle_timeout = idle;
  made.body_timeout = body;
  made.send_timeout = send;
  made.max_connections = connections;
  return made;
}

TEST(HttpLimits, SilentPartialAndIdleConnectionsAreClosedWithoutAReply) {
  Served server(limits(1s, 1s, 16));
  struct Case {
    const char* what;
    std::string sent;
    bool served_first;  // a whole request first, then nothing
  };
  const Case cases[] = {
      {"nothing sent", "", false},
      {"half a request line", "GET /hel", false},
      {"a head without its end", "GET /hello HTTP/1.1\r\nHost: localhost\r\n", false},
      {"half the preface of HTTP/2", "PRI * HTTP/2.0\r\n", false},
      {"idle after a reply", std::string(REQUEST), true},
      {"half a request after a reply", std::string(REQUEST) + "GET /hel", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Peer peer(server.port);
    ASSERT_TRUE(peer.connected());
    if (!c.sent.empty()) {
      ASSERT_TRUE(peer.send(c.sent));
    }
    bool closed = false;
    std::string got = peer.until_closed(closed);
    EXPECT_TRUE(closed) << "still open after a minute";
    if (c.served_first) {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
      EXPECT_TRUE(got.ends_with("hello")) << "and nothing after the one reply: " << got;
    } else {
      EXPECT_EQ(got, "");
    }
  }
}

// Connections that trickle a head, a byte at a time and never a pause as long
// as the deadline, hold every place under the bound and more wait behind
// them; a client that sends its request whole still gets its answer.
TEST(HttpLimits, SlowClientsBeyondTheBoundLeaveTheServerAnswering) {
  constexpr std::size_t BOUND = 4;
  Served server(limits(2s, 3600s, BOUND));
  std::vector<std::unique_ptr<Peer>> slow;
  for (std::size_t i = 0; i < 3 * BOUND; ++i) {
    slow.push_back(std::make_unique<Peer>(server.port));
    ASSERT_TRUE(slow.back()->connected());
    ASSERT_TRUE(slow.back()->send("GET /hello HTTP/1.1\r\nX-Slow: "));
  }
  Trickle trickle(slow);

  // Under a load that stalls the server past a deadline the normal client
  // may be cut off too; it asks again, as a real one would.
  bool answered = false;
  for (int attempt = 0; attempt < 10 && !answered; ++attempt) {
    Peer normal(server.port);
    ASSERT_TRUE(normal.connected());
    ASSERT_TRUE(normal.send(REQUEST));
    std::string got = normal.reply();
    answered = got.starts_with("HTTP/1.1 200 OK\r\n");
  }
  EXPECT_TRUE(answered);

  // Every slow client was closed without a reply, the trickle notwithstanding.
  for (auto& peer : slow) {
    bool closed = false;
    EXPECT_EQ(peer->until_closed(closed), "");
    EXPECT_TRUE(closed) << "still open after a minute";
  }
}

// At the bound, an idle kept-alive connection makes room for a new client;
// the deadlines are too long to play any part.
TEST(HttpLimits, AtTheBoundAnIdleConnectionMakesRoom) {
  constexpr std::size_t BOUND = 3;
  Served server(limits(3600s, 3600s, BOUND));
  std::vector<std::unique_ptr<Peer>> idle;
  for (std::size_t i = 0; i < BOUND; ++i) {
    idle.push_back(std::make_unique<Peer>(server.port));
    ASSERT_TRUE(idle.back()->send(REQUEST));
    ASSERT_TRUE(idle.back()->reply().ends_with("hello"));
  }
  Peer newcomer(server.port);
  ASSERT_TRUE(newcomer.send(REQUEST));
  EXPECT_TRUE(newcomer.reply().ends_with("hello"));
  // One of the idle ones was closed to let it in; the others are still served.
  std::size_t closed = 0;
  for (auto& peer : idle) {
    peer->send(REQUEST);
    std::string got = peer->reply();
    if (got.empty()) {
      ++closed;
    } else {
      EXPECT_TRUE(got.ends_with("hello")) << got;
    }
  }
  EXPECT_EQ(closed, 1u);
}

// A client that stops sending its body, or stops reading the reply it asked
// for, holds the only place under the bound until its deadline lets it go;
// the client waiting behind it is answered then. Neither is idle, so the
// bound alone would never close it.
TEST(HttpLimits, AStalledBodyOrReplyLetsItsPlaceGo) {
  struct Case {
    const char* what;
    std::string sent;
    bool replied;  // the stalled client had part of a reply
  };
  const Case cases[] = {
      {"a body that stops",
       "POST /hello HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n0123456789", false},
      {"a reply never read", "GET /big HTTP/1.1\r\nHost: localhost\r\n\r\n", true},
      // The first window's worth goes out, then the stream waits on the client.
      {"an HTTP/2 reply whose window never opens", H2_START + H2_GET_BIG, true},
      {"an HTTP/2 reply never read", H2_START + H2_WIDE_OPEN + H2_GET_BIG, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Served server(limits(3600s, 3600s, 1, 1s, 1s));
    Peer stalled(server.port);
    ASSERT_TRUE(stalled.send(c.sent));
    Peer next(server.port);
    ASSERT_TRUE(next.send(REQUEST));
    EXPECT_TRUE(next.reply().ends_with("hello"));
    bool closed = false;
    std::string got = stalled.until_closed(closed);
    EXPECT_TRUE(closed) << "still open after a minute";
    if (c.replied) {
      if (!c.sent.starts_with("PRI")) {
        EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 200);
      }
      EXPECT_GT(got.size(), std::size_t{16384}) << "too little of the reply to have stalled";
      EXPECT_LT(got.size(), BIG) << "the whole reply arrived, so nothing stalled";
    } else {
      EXPECT_EQ(got, "");
    }
  }
}

// An HTTP/2 connection with no stream open is idle: its idle deadline ends
// it, and at the bound it makes room for a newcomer.
TEST(HttpLimits, AnIdleHttp2ConnectionIsClosedOrMakesRoom) {
  {
    SCOPED_TRACE("the idle deadline");
    Served server(limits(3600s, 1s, 16));
    Peer h2(server.port);
    ASSERT_TRUE(h2.send(H2_START));
    bool closed = false;
    h2.until_closed(closed);
    EXPECT_TRUE(closed) << "still open after a minute";
  }
  {
    SCOPED_TRACE("at the bound");
    Served server(limits(3600s, 3600s, 1));
    Peer h2(server.port);
    ASSERT_TRUE(h2.send(H2_START));
    Peer newcomer(server.port);
    ASSERT_TRUE(newcomer.send(REQUEST));
    EXPECT_TRUE(newcomer.reply().ends_with("hello"));
    bool closed = false;
    h2.until_closed(closed);
    EXPECT_TRUE(closed) << "still open after a minute";
  }
}

// A client that keeps sending, but never what its request still owes (a body
// a byte at a time, PINGs beside a stream that never ends), or that takes its
// reply a little at a time, is closed all the same: only the request's own
// progress holds its deadline off, and then only for the whole.
TEST(HttpLimits, OnlyARequestsOwnProgressHoldsOffItsDeadline) {
  struct Case {
    const char* what;
    std::string sent;
    std::string trickled;
    bool read_slowly;
  };
  const Case cases[] = {
      {"an HTTP/1.1 body a byte at a time",
       "POST /hello HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000\r\n\r\n", "a", false},
      {"an HTTP/1.1 reply taken a little at a time", "GET /big HTTP/1.1\r\nHost: localhost\r\n\r\n",
       "", true},
      {"an idle HTTP/2 connection that PINGs", H2_START, H2_PING, false},
      {"an HTTP/2 stream that never ends, beside PINGs", H2_START + h2_get(1, "/hello", false),
       H2_PING, false},
      {"an HTTP/2 reply whose windows open a byte at a time", H2_START + H2_GET_BIG,
       H2_ONE_BYTE_MORE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Served server(limits(2s, 2s, 16, 2s, 2s));
    std::vector<std::unique_ptr<Peer>> peers;
    peers.push_back(std::make_unique<Peer>(server.port));
    ASSERT_TRUE(peers.back()->send(c.sent));
    std::optional<Trickle> trickle;
    if (!c.trickled.empty()) trickle.emplace(peers, c.trickled);
    bool closed = false;
    std::string got = peers.back()->until_closed(closed, c.read_slowly);
    EXPECT_TRUE(closed) << "still open after a minute";
    if (c.sent.starts_with("POST")) {
      EXPECT_EQ(got, "");
    }
    EXPECT_LT(got.size(), BIG) << "the whole reply arrived, so nothing was slow";
  }
}

// At the bound, the connection that has waited longest on its client makes
// room, though it is in the middle of a request and one that waited less is
// idle. One loop serves them all, so that each wait begins in the order the
// client sees.
TEST(HttpLimits, AtTheBoundTheLongestWaitingGoesFirstIdleOrBusy) {
  struct Case {
    const char* what;
    std::string sent;
    std::string answered;  // what shows the server waits on the rest
  };
  const Case cases[] = {
      {"an HTTP/1.1 body that stalls",
       "POST /hello HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\n"
       "Content-Length: 100\r\n\r\n",
       "HTTP/1.1 100 Continue\r\n\r\n"},
      {"an HTTP/2 stream that stalls", H2_START + h2_get(1, "/hello", false) + H2_PING,
       H2_PING_ACK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Served server(limits(3600s, 3600s, 2), 1);
    Peer stalled(server.port);
    ASSERT_TRUE(stalled.send(c.sent));
    ASSERT_NE(stalled.until(c.answered).find(c.answered), std::string::npos);
    Peer idle(server.port);
    ASSERT_TRUE(idle.send(REQUEST));
    ASSERT_TRUE(idle.reply().ends_with("hello"));

    Peer newcomer(server.port);
    ASSERT_TRUE(newcomer.send(REQUEST));
    EXPECT_TRUE(newcomer.reply().ends_with("hello"));
    bool closed = false;
    stalled.until_closed(closed);
    EXPECT_TRUE(closed) << "still open after a minute";
    ASSERT_TRUE(idle.send(REQUEST));
    EXPECT_TRUE(idle.reply().ends_with("hello")) << "the idle one was closed instead";
  }
}

// A client that asks one HTTP/2 connection for many frames and never lets
// them out holds no more than a bound of them: its further streams wait, and
// the replies' deadline ends it. One that reads gets every frame.
TEST(HttpLimits, Http2RepliesHeldUnsentAreBounded) {
  constexpr std::uint32_t STREAMS = 128;  // 128 MiB, were they all made
  Served server(limits(3600s, 3600s, 16, 3600s, 2s));
  {
    ombrix::testing::MemoryWatch memory;
    frames_made = 0;
    std::string asked = H2_START;
    for (std::uint32_t i = 0; i < STREAMS; ++i) asked += h2_get(2 * i + 1, "/frame");
    Peer greedy(server.port);
    ASSERT_TRUE(greedy.send(asked));
    bool closed = false;
    greedy.until_closed(closed);
    EXPECT_TRUE(closed) << "still open after a minute";
    EXPECT_LE(frames_made.load(), std::size_t{32}) << "of " << STREAMS;
    memory.check("128 frames asked for and never read");
  }
  {
    SCOPED_TRACE("a client that reads");
    // Every stream on one connection, as nghttp sends them.
    std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/frame";
    auto out = ombrix::testing::run({"nghttp", "-ns", "-t", "120", "-m", "64", url});
    EXPECT_EQ(out.exit_code, 0) << out.err;
    // The statistics give a line to each stream, with its status and size.
    std::size_t answered = 0;
    std::istringstream lines(out.out);
    for (std::string line; std::getline(lines, line);) {
      answered += line.find(" 200 ") != std::string::npos && line.ends_with(" 1M /frame");
    }
    EXPECT_EQ(answered, 64u) << out.out;
  }
}

}  // namespace
}  // namespace ombrix::http
