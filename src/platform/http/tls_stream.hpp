#pragma once
// A TLS stream shared between its connection and whoever may have to close it
// from outside (a server that shuts down), usable wherever the HTTP layer
// takes a stream.

// Asio 1.74's awaitable.hpp uses std::exchange without including <utility>,
#include <utility>
// so it is included ahead of the Asio headers.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>

namespace ombrix::http {

class TlsStream {
 public:
  using Inner = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
  using executor_type = Inner::executor_type;

  explicit TlsStream(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  executor_type get_executor() { return inner_->get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return inner_->async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return inner_->async_write_some(buffers, std::forward<Token>(token));
  }

  // Ends the connection underneath at once; pending operations finish with an error.
  void close() {
    boost::system::error_code ec;
    inner_->lowest_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    inner_->lowest_layer().close(ec);
  }
  void shutdown_send() {
    boost::system::error_code ec;
    inner_->lowest_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  }

  Inner& inner() { return *inner_; }
  const std::shared_ptr<Inner>& shared() const { return inner_; }

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace ombrix::http
