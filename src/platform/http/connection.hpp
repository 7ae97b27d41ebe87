#pragma once
// Serving one accepted connection; internal to the server. The code is the
// same over a plain TCP socket and over a TLS stream; both are instantiated.

#include "platform/asio.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>
#include <optional>
#include <type_traits>

#include "platform/http/limits.hpp"

#include "platform/http/router.hpp"
#include "platform/http/tls_stream.hpp"
#include "platform/http/tunnel.hpp"

namespace ombrix::http::detail {

using tcp = boost::asio::ip::tcp;

template <class Stream>
inline constexpr bool plain_socket = std::is_same_v<Stream, tcp::socket>;

inline void close_stream(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}
inline void close_stream(TlsStream& stream) {
  stream.close();
}

inline void shutdown_send(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
}
inline void shutdown_send(TlsStream& stream) {
  stream.shutdown_send();
}

// The place under the bound and the deadlines that a connection is served
// with, when its server sets any.
struct Limited {
  std::shared_ptr<Slot> slot;
  ConnectionLimits limits;
};

// Tells the two protocols apart by their first bytes, then serves the
// connection. With `hand_over`, an HTTP/1.1 request may take the connection.
// With `limited`, the connection's stream must live on a loop that one thread
// runs: its deadline and the bound's close run there beside the connection.
template <class Stream>
asio::awaitable<void> serve_connection(Stream stream, std::shared_ptr<const Router> router,
                                       HandOver hand_over = {},
                                       std::optional<Limited> limited = {});

// HTTP/1.x with persistent connections; `buffer` holds bytes already read.
// `watch`, when given, is told where the connection stands.
template <class Stream>
asio::awaitable<void> serve_http1(Stream& stream, boost::beast::flat_buffer& buffer,
                                  const Router& router, const HandOver& hand_over = {},
                                  Watch* watch = nullptr);

// HTTP/2 after the client's preface, which is among the bytes in `buffer`.
// The session lives on after this returns, until the connection ends, and
// holds the connection's place under the bound for as long.
template <class Stream>
void start_http2(Stream stream, boost::beast::flat_buffer& buffer,
                 std::shared_ptr<const Router> router, std::optional<Limited> limited = {});

}  // namespace ombrix::http::detail
