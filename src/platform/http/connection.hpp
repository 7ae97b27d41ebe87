#pragma once
// Serving one accepted connection; internal to the server.

#include "platform/asio.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>

#include "platform/http/router.hpp"

namespace ombrix::http::detail {

using tcp = boost::asio::ip::tcp;

// Tells the two protocols apart by their first bytes, then serves the connection.
asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router);

// HTTP/1.x with persistent connections; `buffer` holds bytes already read.
asio::awaitable<void> serve_http1(tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                  const Router& router);

// HTTP/2 after the client's preface, which is among the bytes in `buffer`.
// The session lives on after this returns, until the connection ends.
void start_http2(tcp::socket socket, boost::beast::flat_buffer& buffer,
                 std::shared_ptr<const Router> router);

}  // namespace ombrix::http::detail
