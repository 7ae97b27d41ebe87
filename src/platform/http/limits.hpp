#pragma once
// What keeps slow, idle and too many clients from taking the control API
// down: a deadline on each connection while it is expected to send a request
// head, and a bound on the connections served at once.

#include "platform/asio.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace ombrix::http {

namespace asio = boost::asio;

struct ConnectionLimits {
  // From accept, or from the first byte after an idle wait, to the end of the
  // head. A local client sends its head in one write; only a client that
  // trickles it, or never finishes it, comes near this.
  std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(10);
  // Between requests on a kept-alive connection: long enough for an agent
  // that polls every few seconds, or a page's next refresh, to reuse it.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(75);
  // Far below the default descriptor limit of 1024, which the cameras, the
  // capture programs and the desktop also draw on.
  std::size_t max_connections = 256;
};

class Gate;

// One admitted connection's place under the bound, given back when the last
// holder lets go (an HTTP/2 session holds it for as long as it lives).
class Slot {
 public:
  Slot(std::shared_ptr<Gate> gate, std::uint64_t id) : gate_(std::move(gate)), id_(id) {}
  ~Slot();
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  // While offered, the connection waits for a request it has none of yet, and
  // `close` (which must only post work) may be called to make room for another.
  void offer(std::function<void()> close);
  void withdraw();
  // The close found the connection busy after all and left it open.
  void missed();

 private:
  std::shared_ptr<Gate> gate_;
  std::uint64_t id_;
};

class Gate : public std::enable_shared_from_this<Gate> {
 public:
  explicit Gate(std::size_t limit) : limit_(limit == 0 ? 1 : limit) {}

  // Resolves once another connection may be served: at once below the bound,
  // else after the longest-waiting idle connection was closed or another
  // ended. Called only when a client waits to be accepted, so that no idle
  // connection is closed for one that is not there; connections beyond the
  // bound stay in the listen queue meanwhile.
  asio::awaitable<std::shared_ptr<Slot>> enter();

 private:
  friend class Slot;
  struct Offer {
    std::uint64_t id;
    std::function<void()> close;
  };

  void leave(std::uint64_t id);
  void offer(std::uint64_t id, std::function<void()> close);
  void withdraw(std::uint64_t id);
  void missed();
  // Called with the lock held; gives the waiter to wake, if any.
  std::function<void()> take_waiter();

  std::mutex mutex_;
  std::size_t limit_;
  std::size_t active_ = 0;
  std::uint64_t next_id_ = 0;
  std::list<Offer> idle_;  // oldest first
  // An idle connection was told to close and has not ended yet: one is
  // enough for one new client.
  bool closing_ = false;
  std::function<void()> waiter_;
};

// One connection's deadline, kept on the connection's own strand. When it
// passes, or when the gate takes the connection while idle, `close` ends it.
class Watch : public std::enable_shared_from_this<Watch> {
 public:
  Watch(asio::any_io_executor strand, const ConnectionLimits& limits, std::shared_ptr<Slot> slot,
        std::function<void()> close);

  // A new connection: the head deadline runs from now. It is not idle: a
  // client that has only just connected has had no time to send anything.
  void start();
  // Bytes of a head arrived: after a kept-alive wait, the connection is no
  // longer idle and the head deadline starts now.
  void arrived();
  // The head is complete: no deadline while the body is read and the reply made.
  void head_done();
  // A reply went out and the connection waits for another request.
  void between_requests();
  // The connection goes on without this watch (HTTP/2, a tunnel).
  void release();

  const std::shared_ptr<Slot>& slot() const { return slot_; }

 private:
  void arm(std::chrono::steady_clock::duration after);
  void set_idle(bool idle);

  asio::any_io_executor strand_;
  asio::steady_timer timer_;
  ConnectionLimits limits_;
  std::shared_ptr<Slot> slot_;
  std::function<void()> close_;
  bool idle_ = false;
  std::uint64_t generation_ = 0;
};

}  // namespace ombrix::http
