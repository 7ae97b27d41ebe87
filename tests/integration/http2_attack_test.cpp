// HTTP/2 attacks on the real server over a loopback socket. The client writes
// its frames by hand, so that it can do what no well-behaved library would;
// the server runs in this process, and its resident memory is read from
// /proc/self/status while it is under attack.

#include "platform/asio.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server.hpp"
#include "support/app.hpp"
#include "support/h2_frames.hpp"
#include "support/loops.hpp"
#include "support/memory.hpp"
#include "support/process.hpp"

namespace ombrix::http {
namespace {

using ombrix::testing::MemoryWatch;
using ombrix::testing::h2::ACK;
using ombrix::testing::h2::CONTINUATION;
using ombrix::testing::h2::DATA;
using ombrix::testing::h2::END_HEADERS;
using ombrix::testing::h2::END_STREAM;
using ombrix::testing::h2::ENHANCE_YOUR_CALM;
using ombrix::testing::h2::frame;
using ombrix::testing::h2::get;
using ombrix::testing::h2::get_head;
using ombrix::testing::h2::GOAWAY;
using ombrix::testing::h2::HEADERS;
using ombrix::testing::h2::literal;
using ombrix::testing::h2::PING;
using ombrix::testing::h2::PREFACE;
using ombrix::testing::h2::REFUSED_STREAM;
using ombrix::testing::h2::remembered;
using ombrix::testing::h2::RST_STREAM;
using ombrix::testing::h2::SETTINGS;
using ombrix::testing::h2::u32;
using ombrix::testing::h2::WINDOW_UPDATE;

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;

  std::uint32_t code() const {  // of a RST_STREAM, or of a GOAWAY
    std::size_t at = type == GOAWAY ? 4 : 0;
    if (payload.size() < at + 4) return ~0u;
    auto byte = [&](std::size_t i) { return std::uint32_t(std::uint8_t(payload[at + i])); };
    return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  }
};

using Frames = std::vector<Frame>;

// The frames as "type/flags/stream", with the code of a RST_STREAM or GOAWAY.
std::string describe(const Frames& frames) {
  std::string out;
  for (const Frame& f : frames) {
    out += std::to_string(f.type) + "/" + std::to_string(f.flags) + "/" + std::to_string(f.stream);
    if (f.type == RST_STREAM || f.type == GOAWAY) out += "=" + std::to_string(f.code());
    if (f.type == GOAWAY && f.payload.size() > 8) out += " \"" + f.payload.substr(8) + "\"";
    out += " ";
  }
  return out;
}

std::size_t count(const Frames& frames, std::uint8_t type,
                  std::function<bool(const Frame&)> also = {}) {
  std::size_t n = 0;
  for (const Frame& f : frames) n += f.type == type && (!also || also(f));
  return n;
}

// A loopback connection that has sent the preface and an empty SETTINGS.
// When `reading`, a thread takes every frame the server sends as it comes;
// otherwise nothing is read at all. Sends give up after a minute, so that a
// server that stops reading fails the test rather than hanging it.
class FrameClient {
 public:
  FrameClient(unsigned short port, bool reading) {
    fd_ = ombrix::testing::connect_loopback(port);
    EXPECT_GE(fd_, 0);
    timeval limit{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (reading) reader_ = std::thread([this] { read_all(); });
    send(std::string(PREFACE) + frame(SETTINGS, 0, 0));
  }

  ~FrameClient() {
    ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
  }
  FrameClient(const FrameClient&) = delete;
  FrameClient& operator=(const FrameClient&) = delete;

  // False once the server no longer takes the bytes (it closed the connection).
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Waits until `done` holds for the frames so far (true), or until the
  // connection ended without it (false).
  bool wait_for(const std::function<bool(const Frames&)>& done) {
    std::unique_lock lock(mutex_);
    bool met = changed_.wait_for(lock, std::chrono::minutes(2), [&] {
      return done(frames_) || ended_;
    }) && done(frames_);
    if (!met) ADD_FAILURE() << (ended_ ? "closed" : "open") << " after " << describe(frames_);
    return met;
  }

  // True when the server ended the connection, seen without reading a byte.
  bool wait_hung_up() {
    pollfd ready{fd_, POLLRDHUP, 0};
    int n = 0;
    while ((n = ::poll(&ready, 1, 120 * 1000)) < 0 && errno == EINTR) {
    }
    return n == 1;
  }

  // True when the server closed the connection.
  bool wait_closed() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(2), [&] { return ended_; });
  }

  Frames frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }

 private:
  void read_all() {
    std::string pending;
    char chunk[64 * 1024];
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      if (n <= 0) {
        ended_ = true;
        changed_.notify_all();
        return;
      }
      pending.append(chunk, static_cast<std::size_t>(n));
      std::size_t at = 0;
      while (pending.size() - at >= 9) {
        auto byte = [&](std::size_t i) { return std::uint32_t(std::uint8_t(pending[at + i])); };
        std::uint32_t length = byte(0) << 16 | byte(1) << 8 | byte(2);
        if (pending.size() - at < 9 + length) break;
        Frame f;
        f.type = static_cast<std::uint8_t>(byte(3));
        f.flags = static_cast<std::uint8_t>(byte(4));
        f.stream = (byte(5) << 24 | byte(6) << 16 | byte(7) << 8 | byte(8)) & 0x7fffffff;
        f.payload = pending.substr(at + 9, length);
        frames_.push_back(std::move(f));
        at += 9 + length;
      }
      pending.erase(0, at);
      changed_.notify_all();
    }
  }

  int fd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Frames frames_;
  bool ended_ = false;
};

class Http2Attack : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    state_ = new State;
    auto router = std::make_shared<Router>();
    router->add("GET", "/hello", BodyUse::none,
                [](Request&) -> asio::awaitable<Reply> { co_return text_reply(200, "hello"); });
    router->add("GET", "/block", BodyUse::none, [](Request&) -> asio::awaitable<Reply> {
      co_return bytes_reply(200, "application/octet-stream", std::string(64 * 1024, 'b'));
    });
    router->add("POST", "/json", BodyUse::json, [](Request& request) -> asio::awaitable<Reply> {
      co_return text_reply(200, std::to_string(request.body.size()));
    });
    auto listener = bind_listener(state_->loops.first().get_executor(), 0);
    ASSERT_TRUE(listener.ok()) << listener.error();
    state_->listener.emplace(std::move(listener).value());
    port_ = state_->listener->port();
    asio::co_spawn(state_->loops.first(),
                   run_server(*state_->listener, router, state_->loops.spread()), asio::detached);
  }

  static void TearDownTestSuite() {
    state_->loops.stop();
    delete state_;
    state_ = nullptr;
  }

  // A fresh connection still gets its answer.
  static void expect_served() {
    auto out = testing::run({"curl", "-sS", "--max-time", "120", "--http2-prior-knowledge",
                             "http://127.0.0.1:" + std::to_string(port_) + "/hello"});
    EXPECT_EQ(out.exit_code, 0) << out.err;
    EXPECT_EQ(out.out, "hello");
  }

  struct State {
    ombrix::testing::Loops loops{2};
    std::optional<Listener> listener;
  };
  static State* state_;
  static unsigned short port_;
};

Http2Attack::State* Http2Attack::state_ = nullptr;
unsigned short Http2Attack::port_ = 0;

bool goaway(const Frames& frames) {
  return count(frames, GOAWAY) > 0;
}

// A header block that names one 4000-byte entry of the dynamic table with
// 1-byte references: HEADERS and then CONTINUATIONs, each within the default
// frame size of 16 KiB, which decode to 64 MB a frame.
std::string amplified(std::uint32_t stream, int continuations) {
  const std::string refs(16000, '\xbe');  // index 62: the newest dynamic entry
  std::string out = frame(HEADERS, 0, stream, get_head("/hello") + refs);
  for (int i = 0; i < continuations; ++i) {
    out += frame(CONTINUATION, i + 1 == continuations ? END_HEADERS : 0, stream, refs);
  }
  return out;
}

TEST_F(Http2Attack, HeaderListsDecodedPastTheBoundAreRefusedAndFreed) {
  MemoryWatch memory;
  FrameClient client(port_, true);
  // The entry goes into the table with a request that is answered.
  const std::string entry(4000, 'h');
  ASSERT_TRUE(client.send(frame(HEADERS, END_HEADERS | END_STREAM, 1,
                                get_head("/hello") + remembered("x-big", entry))));
  ASSERT_TRUE(client.wait_for(
      [](const Frames& f) { return count(f, HEADERS, [](auto& h) { return h.stream == 1; }); }));

  // The first list past the bound costs its stream; the connection goes on.
  client.send(amplified(3, 4));
  ASSERT_TRUE(client.wait_for(
      [](const Frames& f) { return count(f, RST_STREAM, [](auto& r) { return r.stream == 3; }); }));
  Frames seen = client.frames();
  EXPECT_EQ(count(seen, RST_STREAM, [](auto& r) { return r.code() == ENHANCE_YOUR_CALM; }), 1u);
  EXPECT_FALSE(goaway(seen));
  ASSERT_TRUE(client.send(get(5, "/hello")));
  ASSERT_TRUE(client.wait_for(
      [](const Frames& f) { return count(f, HEADERS, [](auto& h) { return h.stream == 5; }); }));

  // One that comes again ends the connection.
  client.send(amplified(7, 4));
  EXPECT_TRUE(client.wait_for(goaway));
  EXPECT_TRUE(client.wait_closed());
  for (const Frame& f : client.frames()) {
    if (f.type == GOAWAY) {
      EXPECT_EQ(f.code(), ENHANCE_YOUR_CALM);
    }
    if (f.type == HEADERS) {
      EXPECT_NE(f.stream, 7u);
    }
  }
  expect_served();
  memory.check("header amplification");
}

TEST_F(Http2Attack, AHeaderBlockWithoutEndEndsTheConnection) {
  MemoryWatch memory;
  FrameClient client(port_, true);
  // Small CONTINUATIONs, each well inside the header bound, for ever.
  std::string flood = frame(HEADERS, 0, 1, get_head("/hello"));
  for (int i = 0; i < 100000; ++i) flood += frame(CONTINUATION, 0, 1, literal(16, "x"));
  client.send(flood);
  EXPECT_TRUE(client.wait_closed());
  EXPECT_EQ(count(client.frames(), HEADERS), 0u);
  expect_served();
  memory.check("CONTINUATION flood");
}

std::string repeated(std::string_view one, int times) {
  std::string out;
  out.reserve(one.size() * static_cast<std::size_t>(times));
  for (int i = 0; i < times; ++i) out += one;
  return out;
}

TEST_F(Http2Attack, FloodsEndTheConnection) {
  struct Case {
    const char* what;
    std::function<std::string()> attack;
    bool with_goaway;  // the server says why before it closes
  };
  const Case cases[] = {
      {"rapid reset",
       [] {
         std::string out;
         for (std::uint32_t stream = 1; stream < 40000; stream += 2) {
           out += get(stream, "/hello") + frame(RST_STREAM, 0, stream, u32(0x8));
         }
         return out;
       },
       true},
      {"window past 2^31-1",
       [] { return repeated(frame(WINDOW_UPDATE, 0, 0, u32(0x7fffffff)), 2); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryWatch memory;
    {
      FrameClient client(port_, true);
      client.send(c.attack());
      EXPECT_TRUE(client.wait_closed());
      if (c.with_goaway) {
        EXPECT_TRUE(goaway(client.frames()));
      }
    }
    expect_served();
    memory.check(c.what);
  }
}

TEST_F(Http2Attack, PingsAreAnsweredWhileTheClientReads) {
  MemoryWatch memory;
  FrameClient client(port_, true);
  // Rounds of pings within the bound on unanswered acknowledgements.
  const std::string round = repeated(frame(PING, 0, 0, "12345678"), 500);
  for (std::size_t done = 500; done <= 20 * 500; done += 500) {
    ASSERT_TRUE(client.send(round));
    ASSERT_TRUE(client.wait_for([done](const Frames& f) {
      return count(f, PING, [](auto& p) { return p.flags & ACK; }) >= done;
    }));
  }
  ASSERT_TRUE(client.send(get(1, "/hello")));
  EXPECT_TRUE(client.wait_for([](const Frames& f) { return count(f, DATA) > 0; }));
  EXPECT_FALSE(goaway(client.frames()));
  memory.check("PING rounds");
}

TEST_F(Http2Attack, AClientThatNeverReadsIsHeldInBounds) {
  std::string requests;
  for (std::uint32_t stream = 1; stream < 40000; stream += 2) requests += get(stream, "/block");
  struct Case {
    const char* what;
    std::string bytes;
    int times;    // sent in turn, while the server takes them
    bool closed;  // the acknowledgements it owes pile up, and the server lets it go
  };
  // The server's socket takes megabytes of acknowledgements before they pile
  // up in the server itself, so the floods go on far beyond that.
  const Case cases[] = {
      {"SETTINGS flood", repeated(frame(SETTINGS, 0, 0), 4000), 250, true},
      {"PING flood", repeated(frame(PING, 0, 0, "12345678"), 1000), 4000, true},
      {"requests for 64 KiB replies", requests, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryWatch memory;
    {
      FrameClient client(port_, false);
      for (int i = 0; i < c.times && client.send(c.bytes); ++i) {
      }
      if (c.closed) {
        EXPECT_TRUE(client.wait_hung_up());
      }
      expect_served();
      memory.check(c.what);
    }
  }
}

TEST_F(Http2Attack, StreamsPastTheConcurrentBoundAreRefused) {
  MemoryWatch memory;
  FrameClient client(port_, true);
  // 600 requests whose ends have not come yet.
  std::string heads;
  for (std::uint32_t i = 0; i < 600; ++i) {
    heads += frame(HEADERS, END_HEADERS, 2 * i + 1, get_head("/hello"));
  }
  ASSERT_TRUE(client.send(heads));
  ASSERT_TRUE(client.wait_for([](const Frames& f) { return count(f, RST_STREAM) >= 600 - 256; }));
  std::string ends;
  for (std::uint32_t i = 0; i < 256; ++i) ends += frame(DATA, END_STREAM, 2 * i + 1);
  ASSERT_TRUE(client.send(ends));
  ASSERT_TRUE(client.wait_for([](const Frames& f) { return count(f, HEADERS) >= 256; }));
  Frames seen = client.frames();
  EXPECT_EQ(count(seen, HEADERS), 256u);
  EXPECT_EQ(count(seen, RST_STREAM, [](auto& r) { return r.stream > 2 * 256; }), 600u - 256u);
  EXPECT_EQ(count(seen, RST_STREAM, [](auto& r) { return r.code() == REFUSED_STREAM; }),
            600u - 256u);
  EXPECT_FALSE(goaway(seen));
  memory.check("600 streams");
}

TEST_F(Http2Attack, BodiesHeldAcrossStreamsAreBounded) {
  MemoryWatch memory;
  FrameClient client(port_, true);
  // 256 uploads just short of the body limit, none of them ended: half a
  // gigabyte, were it all kept.
  const std::string head =
      "\x83\x86" + literal(4, "/json") + literal(1, "127.0.0.1") + literal(31, "application/json");
  const std::string data(16000, ' ');
  std::string heads;
  for (std::uint32_t i = 0; i < 256; ++i) heads += frame(HEADERS, END_HEADERS, 2 * i + 1, head);
  ASSERT_TRUE(client.send(heads));
  std::string round;
  for (std::uint32_t i = 0; i < 256; ++i) round += frame(DATA, 0, 2 * i + 1, data);
  for (int i = 0; i < 125 && client.send(round); ++i) {
  }
  // Refused once the connection holds its share; the connection goes on.
  EXPECT_TRUE(client.wait_for([](const Frames& f) {
    return count(f, RST_STREAM, [](auto& r) { return r.code() == REFUSED_STREAM; }) > 0;
  }));
  EXPECT_FALSE(goaway(client.frames()));
  expect_served();
  memory.check("256 bodies of 2 MB");
}

}  // namespace
}  // namespace ombrix::http
