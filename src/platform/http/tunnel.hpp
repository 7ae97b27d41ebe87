#pragma once
// A connection after its server let go of it (a WebSocket after its 101): the
// bytes both ways, whatever the transport underneath.

// Asio 1.74's awaitable.hpp uses std::exchange without including <utility>,
#include <utility>
// so it is included ahead of the Asio headers.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace ombrix::http {

namespace asio = boost::asio;

class Tunnel {
 public:
  virtual ~Tunnel() = default;

  virtual asio::awaitable<std::size_t> read_some(asio::mutable_buffer into,
                                                 boost::system::error_code& ec) = 0;
  virtual asio::awaitable<void> write(asio::const_buffer bytes, boost::system::error_code& ec) = 0;
  virtual void close() = 0;
  virtual asio::any_io_executor executor() = 0;

  // Bytes that arrived behind the request, read before the hand-over.
  std::string pending;
};

// Given by a connection that can hand itself over: makes the tunnel, after
// which the connection no longer touches its stream.
using HandOver = std::function<std::unique_ptr<Tunnel>()>;

}  // namespace ombrix::http
