#pragma once
// An HTTP/1.x connection's stream with its deadlines, internal to the server.
// Every wait on the client is timed by what the connection waits for (the
// rest of a head, a body, the client taking its reply), so that the protocol
// code says only what it reads and writes, and where it stands. Without a
// watch nothing is timed.

#include "platform/asio.hpp"

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <memory>
#include <string_view>

#include "platform/http/connection.hpp"
#include "platform/http/limits.hpp"

namespace ombrix::http::detail {

template <class Stream>
class TimedStream {
 public:
  using error_code = boost::system::error_code;

  // What a read waits for.
  enum class Wait { head, body };

  // How long a refused client may go on sending before it is cut off.
  static constexpr auto LINGER_LIMIT = std::chrono::seconds(5);
  static constexpr std::size_t READ_CHUNK = 16 * 1024;

  TimedStream(Stream& stream, Watch* watch) : stream_(stream), watch_(watch) {}

  Stream& stream() { return stream_; }

  // Where the connection stands.
  void between_requests() {
    if (watch_) watch_->between_requests();
  }
  void heard() noexcept {
    if (watch_) watch_->arrived();
  }
  void head_done() noexcept {
    if (watch_) watch_->head_done();
  }
  void body_done() noexcept {
    if (watch_) watch_->working();
  }
  // The connection goes on untimed (a tunnel); its place under the bound
  // stays taken.
  void release() {
    if (watch_) watch_->release();
    watch_ = nullptr;
  }

  // Reads what arrives of a head or a body into the buffer's free space; the
  // caller commits what came.
  auto read_some(boost::beast::flat_buffer& buffer, Wait wait, error_code& ec) {
    if (watch_) {
      if (wait == Wait::head) {
        watch_->awaiting_head();
      } else {
        watch_->awaiting_body();
      }
    }
    return stream_.async_read_some(buffer.prepare(READ_CHUNK),
                                   asio::redirect_error(asio::use_awaitable, ec));
  }

  // Writes both pieces; false when the connection failed or its time was up.
  // Most replies fit in the socket's buffer: written at once, they spare a
  // trip through the event loop; only what is left over waits for the socket.
  asio::awaitable<bool> write(std::string_view first, std::string_view second, error_code& ec) {
    Pieces out{first, second};
    if constexpr (plain_socket<Stream>) {
      std::size_t sent = stream_.write_some(out.buffers(), ec);
      if (ec && ec != asio::error::would_block) co_return false;
      out.advance(sent);
    }
    while (!out.empty()) {
      if (watch_) watch_->awaiting_send();
      std::size_t sent = co_await stream_.async_write_some(
          out.buffers(), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
      out.advance(sent);
    }
    if (watch_) watch_->working();
    co_return true;
  }

  // After a reply that ends the connection with bytes still unread, closing
  // at once would reset it, and the client could lose the reply. So the
  // sending side closes first, and what still arrives is read and let go,
  // until the client closes too or the time is up.
  asio::awaitable<void> linger(boost::beast::flat_buffer& buffer) {
    release();
    shutdown_send(stream_);
    asio::steady_timer limit(stream_.get_executor());
    limit.expires_after(LINGER_LIMIT);
    // A timer that fired as the last read ended may run after the stream is gone.
    auto over = std::make_shared<bool>(false);
    limit.async_wait([&stream = stream_, over](error_code expired) {
      if (!expired && !*over) close_stream(stream);
    });
    error_code ec;
    buffer.clear();
    for (;;) {
      co_await stream_.async_read_some(buffer.prepare(READ_CHUNK),
                                       asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      buffer.clear();
    }
    *over = true;
    limit.cancel();
    close_stream(stream_);
  }

 private:
  // Two pieces of bytes, as much of them as is still to go.
  struct Pieces {
    std::string_view first;
    std::string_view second;

    bool empty() const { return first.empty() && second.empty(); }
    std::array<asio::const_buffer, 2> buffers() const {
      return {asio::buffer(first.data(), first.size()), asio::buffer(second.data(), second.size())};
    }
    void advance(std::size_t sent) {
      if (sent < first.size()) {
        first.remove_prefix(sent);
      } else {
        second.remove_prefix(sent - first.size());
        first = {};
      }
    }
  };

  Stream& stream_;
  Watch* watch_;
};

}  // namespace ombrix::http::detail
