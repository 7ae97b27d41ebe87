#pragma once
// A server on a free loopback port whose handlers run on the fuzzing thread
// itself, and one exchange over a fresh real connection to it. While the
// exchange goes on, the thread takes turns between the client's bytes and the
// server's ready handlers; it returns once the server has closed the
// connection and has nothing left to do. So no thread hands work to another,
// each input's coverage is the server's work for that input, and what the
// server frees when the connection ends is freed before the next input.

#include "platform/asio.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/http/server.hpp"

namespace ombrix::fuzz {

class Served {
 public:
  // Binds the listener; the caller spawns its accept loop on io().
  Served();

  boost::asio::io_context& io() { return io_; }
  http::Listener& listener() { return *listener_; }

  // Connects, writes every byte, ends the sending side and reads until the
  // server closes the connection. The answer is thrown away: what counts is
  // that the server neither crashes nor hangs.
  void exchange(std::span<const std::uint8_t> bytes);

 private:
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  std::optional<http::Listener> listener_;
  std::uint16_t port_ = 0;
};

// The same exchange with the control API's server, started on first use with
// routes that decode their input as the API's own do.
void exchange(std::span<const std::uint8_t> bytes);

}  // namespace ombrix::fuzz
