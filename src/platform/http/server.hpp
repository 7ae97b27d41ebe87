#pragma once
// The program's HTTP servers: a listener and the one accept loop that serves
// it, in plain text (the control API) or over TLS (the pairing server). Split
// in two so that the caller can tell a failed bind (reported once, in its own
// words) from serving.

#include "platform/asio.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/http/limits.hpp"
#include "platform/http/router.hpp"
#include "platform/result.hpp"

namespace ombrix::http {

class Listener {
 public:
  explicit Listener(boost::asio::ip::tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {}

  // The port actually bound: the system's choice when 0 was asked for.
  std::uint16_t port() const;

  boost::asio::ip::tcp::acceptor& acceptor() { return acceptor_; }

 private:
  boost::asio::ip::tcp::acceptor acceptor_;
};

// Listens on 127.0.0.1:<port> (address reuse on, backlog 128). The failure text
// reads "bind 127.0.0.1:<port>: <system description> (os error <number>)".
Result<Listener> bind_listener(const boost::asio::any_io_executor& executor, std::uint16_t port);

// Listens on `address` (backlog 128, no address reuse); the failure text reads
// "bind <address>:<port>: <system description> (os error <number>)".
Result<Listener> bind_listener(const boost::asio::any_io_executor& executor,
                               const boost::asio::ip::tcp::endpoint& address);

// Where each new connection lives: a loop that one thread runs.
using Spread = std::function<asio::any_io_executor()>;

// A server that can be told to stop: sticky and immediate. Its listener is
// closed, and so is every TLS connection it has not handed over.
class Shutdown {
 public:
  // Only sets the flag and runs what was registered, which must only post
  // work: it may be called under the caller's locks.
  void shutdown();
  bool is_shut_down();

  // Runs `close` (which must only post work) at shut-down, or at once when
  // the flag is already set; forgotten once `owner` is gone.
  void on_shutdown(std::weak_ptr<void> owner, std::function<void()> close);

 private:
  struct Watcher {
    std::weak_ptr<void> owner;
    std::function<void()> close;
  };
  std::mutex mutex_;
  bool shut_down_ = false;
  std::vector<Watcher> watchers_;
};

struct ServerOptions {
  // Each connection's loop; the listener's own when empty.
  Spread spread;
  ConnectionLimits limits;
  // Over TLS when set: each connection's handshake must end within
  // `handshake_timeout` (under the bound like any other connection), and an
  // HTTP/1.1 request may then take its connection over (a WebSocket).
  std::shared_ptr<boost::asio::ssl::context> tls;
  std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(10);
  // Stops the server when told to; none: it serves until its listener closes.
  std::shared_ptr<Shutdown> shutdown;
};

// Accepts connections until the listener is closed (or the server shut
// down), each served by a coroutine of its own over HTTP/1.x or, after the
// HTTP/2 preface, over HTTP/2. At most `limits.max_connections` are served at
// once; a connection is closed when its client is late with what it owes (a
// handshake, a head, the next request, a body) or stops taking its reply.
asio::awaitable<void> run_server(Listener& listener, std::shared_ptr<const Router> router,
                                 ServerOptions options);

// The same in plain text, with `spread` and `limits` as above.
asio::awaitable<void> run_server(Listener& listener, std::shared_ptr<const Router> router,
                                 Spread spread = {}, ConnectionLimits limits = {});

}  // namespace ombrix::http
