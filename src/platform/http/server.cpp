/*
 * Binds listeners, keeps shutdown callbacks and runs the accept loop that hands each connection to
 * its protocol. run_server waits until a client is pending, takes a place from the Gate, accepts
 * onto the executor spread chooses, and spawns either serve_tls (a timed handshake) or
 * serve_connection directly. serve_connection reads just far enough to tell whether the client
 * sent the HTTP/2 preface, then passes the stream and its buffered bytes to start_http2 or
 * serve_http1. Shutdown lets connections and the loop register closes that it runs at most once,
 * even for late registrants.
 */
#include "platform/http/server.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string_view>
#include <system_error>

#include "platform/descriptor.hpp"
#include "platform/http/connection.hpp"
#include "platform/http/tls_stream.hpp"
#include "platform/text.hpp"

namespace ombrix::http {
namespace {

using boost::system::error_code;
using tcp = boost::asio::ip::tcp;

// This is the fixed HTTP/2 client connection preface, 24 bytes long, which a client sends first
// when it speaks HTTP/2 without upgrading.
constexpr std::string_view PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string describe(const error_code& ec) {
  // Errors from the operating system get the program's own OS text; any other category uses the
  // library's message.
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
  // On error the acceptor reports a default endpoint, so the port is then 0.
  return acceptor_.local_endpoint(ec).port();
}

namespace {

Result<Listener> listen_on(const boost::asio::any_io_executor& executor,
                           const tcp::endpoint& address, bool reuse) {
  tcp::acceptor acceptor(executor);
  error_code ec;
  // Each step runs only while no earlier step failed, so the error reported is the first one.
  acceptor.open(address.protocol(), ec);
  if (!ec) keep_from_children(acceptor.native_handle());
  if (!ec && reuse) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(address, ec);
  // A backlog of 128 is where clients wait while the gate holds the accept loop at its bound.
  if (!ec) acceptor.listen(128, ec);
  if (ec) {
    return fail("bind " + address.address().to_string() + ":" + std::to_string(address.port()) +
                ": " + describe(ec));
  }
  return Listener(std::move(acceptor));
}

}  // namespace

Result<Listener> bind_listener(const boost::asio::any_io_executor& executor, std::uint16_t port) {
  // The port form binds loopback only and sets address reuse, whereas the explicit-address form
  // does not set it.
  return listen_on(executor, tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port),
                   true);
}

Result<Listener> bind_listener(const boost::asio::any_io_executor& executor,
                               const tcp::endpoint& address) {
  return listen_on(executor, address, false);
}

void Shutdown::shutdown() {
  std::vector<Watcher> woken;
  {
    std::lock_guard lock(mutex_);
    // A second shutdown returns here, so each registered close runs at most once.
    if (shut_down_) return;
    shut_down_ = true;
    woken.swap(watchers_);
  }
  for (auto& watcher : woken) {
    if (!watcher.owner.expired()) watcher.close();
  }
}

bool Shutdown::is_shut_down() {
  std::lock_guard lock(mutex_);
  return shut_down_;
}

void Shutdown::on_shutdown(std::weak_ptr<void> owner, std::function<void()> close) {
  {
    // After shutdown nothing is stored. The close then runs at once on the caller's thread,
    // outside the lock.
    std::lock_guard lock(mutex_);
    if (!shut_down_) {
      // Dropping watchers whose owners ended keeps the list from growing with every past
      // connection.
      std::erase_if(watchers_, [](const Watcher& known) { return known.owner.expired(); });
      watchers_.push_back(Watcher{std::move(owner), std::move(close)});
      return;
    }
  }
  close();
}

namespace detail {

template <class Stream>
asio::awaitable<void> serve_connection(Stream stream, std::shared_ptr<const Router> router,
                                       HandOver hand_over, std::optional<Limited> limited) {
  boost::beast::flat_buffer buffer;
  error_code ec;
  std::shared_ptr<Watch> watch;
  // Without limits there is no watch, so this connection has no deadlines and no place under the
  // bound.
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
      // The watch lets go here, but the place under the bound moves on inside limited.
      if (watch) watch->release();
      start_http2(std::move(stream), buffer, std::move(router), std::move(limited));
      co_return;
    }
    std::size_t got = co_await stream.async_read_some(
        buffer.prepare(std::size_t{16} * 1024), asio::redirect_error(asio::use_awaitable, ec));
    // If the client closes or the read fails before its protocol is known, the connection simply
    // ends.
    if (ec) co_return;
    buffer.commit(got);
    if (watch) watch->arrived();
  }
  // Whatever was read while sniffing stays in buffer, so serve_http1 parses it as the start of the
  // first head.
  co_await serve_http1(stream, buffer, *router, hand_over, watch.get());
}

template asio::awaitable<void> serve_connection(tcp::socket, std::shared_ptr<const Router>,
                                                HandOver, std::optional<Limited>);
template asio::awaitable<void> serve_connection(TlsStream, std::shared_ptr<const Router>, HandOver,
                                                std::optional<Limited>);

}  // namespace detail

namespace {

using TlsInner = TlsStream::Inner;

// A WebSocket's connection after its 101: it belongs to whoever took it now.
class TlsTunnel final : public Tunnel {
 public:
  explicit TlsTunnel(std::shared_ptr<TlsInner> stream) : stream_(std::move(stream)) {}

  asio::awaitable<std::size_t> read_some(asio::mutable_buffer into, error_code& ec) override {
    co_return co_await stream_->async_read_some(into,
                                                asio::redirect_error(asio::use_awaitable, ec));
  }
  asio::awaitable<void> write(asio::const_buffer bytes, error_code& ec) override {
    co_await asio::async_write(*stream_, bytes, asio::redirect_error(asio::use_awaitable, ec));
  }
  void close() override { TlsStream(stream_).close(); }
  asio::any_io_executor executor() override { return stream_->get_executor(); }

 private:
  std::shared_ptr<TlsInner> stream_;
};

asio::awaitable<void> serve_tls(tcp::socket socket, std::shared_ptr<const ServerOptions> options,
                                std::shared_ptr<const Router> router, detail::Limited limited) {
  // The stream is shared so that a tunnel made after a 101 can keep it after this coroutine ends.
  auto stream = std::make_shared<TlsInner>(std::move(socket), *options->tls);
  auto home = stream->get_executor();
  // Touched only on this connection's own loop, as is the stream.
  auto handed_over = std::make_shared<bool>(false);
  std::weak_ptr<TlsInner> weak = stream;
  // The close holds the stream weakly, so a pending shutdown or timer never keeps a finished
  // connection alive, and after a handover it does nothing.
  auto close = [weak, handed_over] {
    if (*handed_over) return;
    if (auto open = weak.lock()) TlsStream(open).close();
  };
  auto shutdown = options->shutdown;
  // A shutdown may come from any thread, so its close is posted onto the connection's own
  // executor, where the stream and handed_over are touched.
  if (shutdown) shutdown->on_shutdown(stream, [home, close] { asio::post(home, close); });

  boost::asio::steady_timer limit(home);
  limit.expires_after(options->handshake_timeout);
  // Cancelling after the handshake delivers an error, which the !ec check ignores.
  limit.async_wait([close](error_code ec) {
    if (!ec) close();
  });
  error_code ec;
  co_await stream->async_handshake(asio::ssl::stream_base::server,
                                   asio::redirect_error(asio::use_awaitable, ec));
  limit.cancel();
  // A shutdown that arrives during the handshake is caught here, since its close may have found
  // nothing to stop yet.
  if (ec || (shutdown && shutdown->is_shut_down())) {
    close();
    co_return;
  }
  HandOver hand_over = [stream, handed_over]() -> std::unique_ptr<Tunnel> {
    *handed_over = true;
    return std::make_unique<TlsTunnel>(stream);
  };
  co_await detail::serve_connection(TlsStream(stream), std::move(router), std::move(hand_over),
                                    std::move(limited));
}

}  // namespace

asio::awaitable<void> run_server(Listener& listener, std::shared_ptr<const Router> router,
                                 ServerOptions options) {
  auto& acceptor = listener.acceptor();
  auto shared = std::make_shared<const ServerOptions>(std::move(options));
  auto shutdown = shared->shutdown;
  // Lives as long as this loop, on the listener's executor, where the close
  // that a shut-down posts looks at it.
  auto serving = std::make_shared<bool>(true);
  if (shutdown) {
    std::weak_ptr<bool> alive = serving;
    auto executor = acceptor.get_executor();
    shutdown->on_shutdown(serving, [executor, alive, &acceptor] {
      asio::post(executor, [alive, &acceptor] {
        error_code ignored;
        if (alive.lock()) acceptor.close(ignored);
      });
    });
  }
  auto stopped = [&] { return !acceptor.is_open() || (shutdown && shutdown->is_shut_down()); };
  auto gate = std::make_shared<Gate>(shared->limits.max_connections);
  boost::asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    error_code ec;
    // Waiting for a readable acceptor before entering the gate means the gate closes an idle
    // connection only when a client is actually waiting.
    co_await acceptor.async_wait(tcp::acceptor::wait_read,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec == boost::asio::error::operation_aborted || stopped()) break;
    // At the bound, new clients wait in the listen queue, not in our memory.
    auto slot = co_await gate->enter();
    asio::any_io_executor home = shared->spread ? shared->spread() : acceptor.get_executor();
    tcp::socket socket =
        co_await acceptor.async_accept(home, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == boost::asio::error::operation_aborted || stopped()) break;
    if (ec) {
      // The slot is freed at once so that a failed accept holds no place under the bound.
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
    // The slot travels with the connection and is given back when its last holder lets go.
    detail::Limited limited{std::move(slot), shared->limits};
    // TLS connections also receive the options, for the handshake timeout and the shutdown hook.
    // Plain ones get an empty HandOver.
    if (shared->tls) {
      asio::co_spawn(
          executor,
          [socket = std::move(socket), shared, router, limited = std::move(limited)]() mutable {
            return serve_tls(std::move(socket), shared, std::move(router), std::move(limited));
          },
          asio::detached);
      continue;
    }
    asio::co_spawn(
        executor,
        [socket = std::move(socket), router, limited = std::move(limited)]() mutable {
          return detail::serve_connection(std::move(socket), std::move(router), {},
                                          std::move(limited));
        },
        asio::detached);
  }
  error_code ignored;
  // The acceptor is closed whatever ended the loop; its error is not needed.
  acceptor.close(ignored);
}

asio::awaitable<void> run_server(Listener& listener, std::shared_ptr<const Router> router,
                                 Spread spread, ConnectionLimits limits) {
  // This overload serves plain connections with no shutdown hook, only a spread and limits.
  ServerOptions options;
  options.spread = std::move(spread);
  options.limits = limits;
  co_await run_server(listener, std::move(router), std::move(options));
}

}  // namespace ombrix::http
