#pragma once
// What keeps slow, idle and too many clients from taking the control API
// down: a deadline on each connection whenever it waits on its client, which
// only the request's own progress moves, and a bound on the connections
// served at once.
//
// Both are kept off a request's path: a connection that answers requests
// touches neither a lock nor its timer, only a few words of its own. The
// timer is armed once and, when it wakes to find the deadline moved on, waits
// again; the bound's bookkeeping is read only when a client waits to be let in.

#include "platform/asio.hpp"

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/runtime/wait.hpp"

namespace ombrix::http {

namespace asio = boost::asio;

struct ConnectionLimits {
  // From accept, or from the first byte after an idle wait, to the end of the
  // head. A local client sends its head in one write; only a client that
  // trickles it, or never finishes it, comes near this.
  std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(10);
  // Between requests on a kept-alive connection (and an HTTP/2 connection
  // with no stream open): long enough for an agent that polls every few
  // seconds, or a page's next refresh, to reuse it.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(75);
  // For a whole request body, from the end of its head, and for a whole
  // reply that the socket did not take at once (on HTTP/2: for each batch of
  // frames the socket is given, and for each stream's reply body, which the
  // client's windows may hold back): a client that sends its body a byte at a
  // time, or reads its reply so, lets its connection go all the same. A body
  // is at most a few megabytes, which a loopback or a LAN moves in well under
  // a second.
  std::chrono::steady_clock::duration body_timeout = std::chrono::seconds(60);
  std::chrono::steady_clock::duration send_timeout = std::chrono::seconds(60);
  // Well above what a few agents and pages open, and far below the default
  // descriptor limit of 1024, which the cameras, the capture programs and the
  // desktop also draw on.
  std::size_t max_connections = 512;
};

class Gate;

// One admitted connection's place under the bound, given back when the last
// holder lets go (an HTTP/2 session holds it for as long as it lives). Only
// the connection's own loop marks it waiting (on its client: for a request,
// the rest of one, or to take a reply) or working (on a request).
class Slot : public std::enable_shared_from_this<Slot> {
 public:
  explicit Slot(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  ~Slot();
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  // How the gate closes the connection to make room: `close_if_waiting` runs
  // on the connection's loop with the mark the gate saw, and closes the
  // connection only while that mark still stands (`waiting_mark`), saying
  // whether it did; when it did not, the gate looks again.
  void on_evict(asio::any_io_executor executor,
                std::function<bool(std::uint64_t mark)> close_if_waiting);

  // The connection waits on its client from `since` on; a wait already
  // marked keeps its start.
  void waiting(std::chrono::steady_clock::time_point since) noexcept;
  void working() noexcept { mark_.store(0, std::memory_order_relaxed); }
  // 0 while working; else when the wait began, in steady-clock ticks (never 0).
  std::uint64_t waiting_mark() const noexcept { return mark_.load(std::memory_order_relaxed); }

 private:
  // The close found the connection busy after all and left it open.
  void missed();

  friend class Gate;
  std::shared_ptr<Gate> gate_;
  std::atomic<std::uint64_t> mark_{0};
  std::function<void(std::uint64_t)> evict_;  // set and read under the gate's lock
  Slot* prev_ = nullptr;                      // the gate's list of admitted connections
  Slot* next_ = nullptr;
};

class Gate : public std::enable_shared_from_this<Gate> {
 public:
  explicit Gate(std::size_t limit) : limit_(limit == 0 ? 1 : limit) {}

  // Resolves once another connection may be served: at once below the bound,
  // else after the connection that has waited longest on its client (idle,
  // or slow with its request or with taking its reply) was closed or another
  // ended. Called only when a client waits to be accepted, so that no
  // connection is closed for one that is not there; connections beyond the
  // bound stay in the listen queue meanwhile.
  asio::awaitable<std::shared_ptr<Slot>> enter();

 private:
  friend class Slot;

  void leave(Slot* slot);
  void missed();
  // A connection began to wait on its client while a client waits.
  void nudge();
  // With the lock held: the waiter to wake, if any.
  runtime::Waiters::Wakes take_waiter();
  // With the lock held: the admitted connection waiting longest, if any.
  Slot* longest_waiting() const;

  std::mutex mutex_;
  std::size_t limit_;
  std::size_t active_ = 0;
  Slot* admitted_ = nullptr;
  // A waiting connection was told to close and has not ended yet: one is
  // enough for one new client.
  bool closing_ = false;
  runtime::Waiters waiters_;  // the accept loop, while it waits for room
  // A client waits and no connection was waiting: the next to wait says so.
  std::atomic<bool> wanted_{false};
};

// When a connection must have heard from its client (or got its bytes out)
// by, kept on the connection's own loop, which one thread runs. Moving the
// deadline costs a clock read at most; the timer is touched only when the
// deadline comes earlier than the one it waits for.
class Deadline : public std::enable_shared_from_this<Deadline> {
 public:
  using Clock = std::chrono::steady_clock;

  Deadline(asio::any_io_executor executor, std::function<void()> expired)
      : timer_(std::move(executor)), expired_(std::move(expired)) {}

  void after(Clock::duration limit) { at(Clock::now() + limit); }
  void at(Clock::time_point due);
  // No deadline until the next is set.
  void clear() noexcept { due_ = Clock::time_point::max(); }
  // No deadline ever again, and nothing is called.
  void disarm() noexcept;

 private:
  void arm(Clock::time_point when);

  asio::steady_timer timer_;
  std::function<void()> expired_;
  Clock::time_point due_ = Clock::time_point::max();
  Clock::time_point armed_for_ = Clock::time_point::max();  // max: not waiting
  std::uint64_t generation_ = 0;
};

// One HTTP/1.x connection's deadlines and its place under the bound.
class Watch : public std::enable_shared_from_this<Watch> {
 public:
  // `close` ends the connection, on its loop.
  Watch(const asio::any_io_executor& executor, const ConnectionLimits& limits,
        std::shared_ptr<Slot> slot, std::function<void()> close);

  // A new connection: the head deadline runs from now. It is not waiting on
  // its client yet: one that has only just connected has had no time to send
  // anything.
  void start();
  // A reply went out and the connection waits for another request.
  void between_requests();
  // Bytes of a head arrived: after a kept-alive wait, the head deadline runs
  // from them, and the connection still waits on its client for the rest.
  void arrived() noexcept { idle_ = false; }
  // The head is not complete and the connection reads on: its deadline runs
  // from the head's first byte.
  void awaiting_head();
  // The head is complete: no deadline while the reply is made.
  void head_done() noexcept;
  // The connection reads its body, or writes its reply, and waits on the
  // client for it: the first wait of each starts the deadline for the whole,
  // which later reads and writes do not move.
  void awaiting_body();
  void awaiting_send();
  // The body is in, or the write done: no deadline while the reply is made.
  void working() noexcept;
  // The connection goes on without this watch (HTTP/2, a tunnel, a refusal's
  // linger); its place under the bound stays taken.
  void release();

 private:
  asio::any_io_executor executor_;
  ConnectionLimits limits_;
  std::shared_ptr<Slot> slot_;
  std::shared_ptr<Deadline> deadline_;
  std::function<void()> close_;
  Deadline::Clock::time_point head_since_{};
  bool head_started_ = false;
  bool body_started_ = false;
  bool send_started_ = false;
  bool served_ = false;  // a request was answered: the heads after are waited for
  bool idle_ = false;
};

}  // namespace ombrix::http
