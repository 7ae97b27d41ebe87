#include "platform/http/server.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string_view>
#include <system_error>

#include "platform/descriptor.hpp"
#include "platform/http/connection.hpp"
#include "platform/text.hpp"

namespace ombrix::http {
namespace {

using boost::system::error_code;
using tcp = boost::asio::ip::tcp;

constexpr std::string_view PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string describe(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    return text::os_error_text(ec.value());
  }
  return ec.message();
}

// A client that went away before we took its connection is no reason to pause.
bool passing_failure(const error_code& ec) {
  return ec == boost::asio::error::connection_refused ||
         ec == boost::asio::error::connection_reset || ec == boost::asio::error::connection_aborted;
}

}  // namespace

std::uint16_t Listener::port() const {
  error_code ec;
  return acceptor_.local_endpoint(ec).port();
}

Result<Listener> bind_listener(const boost::asio::any_io_executor& executor, std::uint16_t port) {
  tcp::endpoint address(boost::asio::ip::make_address_v4("127.0.0.1"), port);
  tcp::acceptor acceptor(executor);
  error_code ec;
  acceptor.open(address.protocol(), ec);
  if (!ec) keep_from_children(acceptor.native_handle());
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(address, ec);
  if (!ec) acceptor.listen(128, ec);
  if (ec) return fail("bind 127.0.0.1:" + std::to_string(port) + ": " + describe(ec));
  return Listener(std::move(acceptor));
}

namespace detail {

template <class Stream>
asio::awaitable<void> serve_connection(Stream stream, std::shared_ptr<const Router> router,
                                       HandOver hand_over, std::optional<Limited> limited) {
  boost::beast::flat_buffer buffer;
  error_code ec;
  std::shared_ptr<Watch> watch;
  if (limited) {
    watch = std::make_shared<Watch>(stream.get_executor(), limited->limits, limited->slot,
                                    [&stream] { close_stream(stream); });
    watch->start();
  }
  // Read until the bytes either stop matching the preface or complete it.
  for (;;) {
    auto data = buffer.data();
    std::string_view seen(static_cast<const char*>(data.data()), data.size());
    std::size_t n = std::min(seen.size(), PREFACE.size());
    if (seen.substr(0, n) != PREFACE.substr(0, n)) break;
    if (n == PREFACE.size()) {
      if (watch) watch->release();
      start_http2(std::move(stream), buffer, std::move(router), std::move(limited));
      co_return;
    }
    std::size_t got = co_await stream.async_read_some(
        buffer.prepare(16 * 1024), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    buffer.commit(got);
    if (watch) watch->arrived();
  }
  co_await serve_http1(stream, buffer, *router, hand_over, watch.get());
}

template asio::awaitable<void> serve_connection(tcp::socket, std::shared_ptr<const Router>,
                                                HandOver, std::optional<Limited>);
template asio::awaitable<void> serve_connection(TlsStream, std::shared_ptr<const Router>, HandOver,
                                                std::optional<Limited>);

}  // namespace detail

asio::awaitable<void> run_server(Listener& listener, std::shared_ptr<const Router> router,
                                 std::function<asio::any_io_executor()> spread,
                                 ConnectionLimits limits) {
  auto& acceptor = listener.acceptor();
  auto gate = std::make_shared<Gate>(limits.max_connections);
  boost::asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    error_code ec;
    co_await acceptor.async_wait(tcp::acceptor::wait_read,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec == boost::asio::error::operation_aborted || !acceptor.is_open()) co_return;
    // At the bound, new clients wait in the listen queue, not in our memory.
    auto slot = co_await gate->enter();
    asio::any_io_executor home = spread ? spread() : acceptor.get_executor();
    tcp::socket socket =
        co_await acceptor.async_accept(home, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == boost::asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      slot.reset();
      if (passing_failure(ec)) continue;
      // Out of descriptors and the like: give the system a moment.
      pause.expires_after(std::chrono::seconds(1));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    keep_from_children(socket.native_handle());
    if (!outside_reserve(socket.native_handle())) {
      // The last descriptors are the program's own: this client goes, and
      // the next are taken once some have been given back.
      socket.close(ec);
      slot.reset();
      pause.expires_after(std::chrono::seconds(1));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    auto executor = socket.get_executor();
    asio::co_spawn(
        executor,
        [socket = std::move(socket), router,
         limited = detail::Limited{std::move(slot), limits}]() mutable {
          return detail::serve_connection(std::move(socket), std::move(router), {},
                                          std::move(limited));
        },
        asio::detached);
  }
}

}  // namespace ombrix::http
