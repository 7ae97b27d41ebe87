#pragma once
// The control API's listener and its accept loop. Split in two so that the
// caller can tell a failed bind (reported once, in its own words) from serving.

#include "platform/asio.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>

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

// Accepts connections until the listener is closed, each served by a coroutine
// of its own over HTTP/1.x or, after the HTTP/2 preface, over HTTP/2. Each
// connection lives on the executor that `spread` gives (the listener's own
// when it is empty), whose loop one thread must run. At most
// `limits.max_connections` are served at once; a connection is closed when
// its client is late with what it owes (a head, the next request, a body) or
// stops taking its reply.
asio::awaitable<void> run_server(Listener& listener, std::shared_ptr<const Router> router,
                                 std::function<asio::any_io_executor()> spread = {},
                                 ConnectionLimits limits = {});

}  // namespace ombrix::http
