#include "connect/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>

#include "connect/routes.hpp"
#include "platform/descriptor.hpp"
#include "platform/http/connection.hpp"
#include "platform/http/tls_stream.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/suspend.hpp"

namespace ombrix::connect {
namespace {

using boost::system::error_code;
using Inner = http::TlsStream::Inner;

constexpr auto HANDSHAKE_LIMIT = std::chrono::seconds(10);
constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(50);

// A WebSocket's connection after its 101: it belongs to the live session now.
class TlsTunnel final : public http::Tunnel {
 public:
  explicit TlsTunnel(std::shared_ptr<Inner> stream) : stream_(std::move(stream)) {}

  asio::awaitable<std::size_t> read_some(asio::mutable_buffer into, error_code& ec) override {
    co_return co_await stream_->async_read_some(into,
                                                asio::redirect_error(asio::use_awaitable, ec));
  }
  asio::awaitable<void> write(asio::const_buffer bytes, error_code& ec) override {
    co_await asio::async_write(*stream_, bytes, asio::redirect_error(asio::use_awaitable, ec));
  }
  void close() override { http::TlsStream(stream_).close(); }
  asio::any_io_executor executor() override { return stream_->get_executor(); }

 private:
  std::shared_ptr<Inner> stream_;
};

asio::awaitable<void> serve_one(tcp::socket socket, std::shared_ptr<asio::ssl::context> context,
                                ServerHandle handle, std::shared_ptr<const http::Router> router) {
  auto stream = std::make_shared<Inner>(std::move(socket), *context);
  auto home = stream->get_executor();
  // Touched only on this connection's own loop, as is the stream.
  auto handed_over = std::make_shared<bool>(false);
  std::weak_ptr<Inner> weak = stream;
  auto close = [weak, handed_over] {
    if (*handed_over) return;
    if (auto open = weak.lock()) http::TlsStream(open).close();
  };
  handle->on_shutdown(stream, [home, close] { asio::post(home, close); });

  asio::steady_timer limit(home);
  limit.expires_after(HANDSHAKE_LIMIT);
  limit.async_wait([close](error_code ec) {
    if (!ec) close();
  });
  error_code ec;
  co_await stream->async_handshake(asio::ssl::stream_base::server,
                                   asio::redirect_error(asio::use_awaitable, ec));
  limit.cancel();
  if (ec || handle->is_shut_down()) {
    close();
    co_return;
  }
  http::HandOver hand_over = [stream, handed_over]() -> std::unique_ptr<http::Tunnel> {
    *handed_over = true;
    return std::make_unique<TlsTunnel>(stream);
  };
  co_await http::detail::serve_connection(http::TlsStream(stream), std::move(router),
                                          std::move(hand_over));
}

}  // namespace

asio::awaitable<std::optional<tcp::endpoint>> PairingServerHandle::listening() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (reported_) co_return address_;
    }
    // Named first: g++ 12 destroys a lambda inside a co_await operand twice.
    auto park = [this](std::function<void()> wake) {
      std::unique_lock lock(mutex_);
      if (!reported_) {
        listeners_.push_back(std::move(wake));
        return;
      }
      lock.unlock();
      wake();
    };
    co_await runtime::suspend(std::move(park));
  }
}

void PairingServerHandle::notify_listening(std::optional<tcp::endpoint> address) {
  std::vector<std::function<void()>> woken;
  {
    std::lock_guard lock(mutex_);
    reported_ = true;
    address_ = address;
    woken.swap(listeners_);
  }
  for (auto& wake : woken) wake();
}

void PairingServerHandle::shutdown() {
  std::vector<Watcher> woken;
  {
    std::lock_guard lock(mutex_);
    if (shut_down_) return;
    shut_down_ = true;
    woken.swap(watchers_);
  }
  for (auto& watcher : woken) {
    if (!watcher.owner.expired()) watcher.close();
  }
}

bool PairingServerHandle::is_shut_down() {
  std::lock_guard lock(mutex_);
  return shut_down_;
}

void PairingServerHandle::on_shutdown(std::weak_ptr<void> owner, std::function<void()> close) {
  {
    std::lock_guard lock(mutex_);
    if (!shut_down_) {
      std::erase_if(watchers_, [](const Watcher& known) { return known.owner.expired(); });
      watchers_.push_back(Watcher{std::move(owner), std::move(close)});
      return;
    }
  }
  close();
}

asio::awaitable<void> serve_pairing(tcp::endpoint address, PairingTlsConfig tls,
                                    ServerHandle handle,
                                    std::shared_ptr<const http::Router> router) {
  auto executor = co_await asio::this_coro::executor;
  auto acceptor = std::make_shared<tcp::acceptor>(executor);
  error_code ec;
  acceptor->open(address.protocol(), ec);
  if (!ec) ombrix::keep_from_children(acceptor->native_handle());
  if (!ec) acceptor->bind(address, ec);
  if (!ec) acceptor->listen(128, ec);
  auto local = ec ? tcp::endpoint() : acceptor->local_endpoint(ec);
  if (ec) {
    handle->notify_listening(std::nullopt);
    co_return;
  }
  handle->notify_listening(local);
  std::weak_ptr<tcp::acceptor> weak = acceptor;
  handle->on_shutdown(acceptor, [executor, weak] {
    asio::post(executor, [weak] {
      error_code ignored;
      if (auto open = weak.lock()) open->close(ignored);
    });
  });

  asio::steady_timer pause(executor);
  for (;;) {
    if (handle->is_shut_down() || !acceptor->is_open()) break;
    auto home = runtime::Runtime::current().next_executor();
    tcp::socket socket =
        co_await acceptor->async_accept(home, asio::redirect_error(asio::use_awaitable, ec));
    if (handle->is_shut_down() || !acceptor->is_open()) break;
    if (ec) {
      pause.expires_after(ACCEPT_PAUSE);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    ombrix::keep_from_children(socket.native_handle());
    auto connection_home = socket.get_executor();
    asio::co_spawn(connection_home, serve_one(std::move(socket), tls.context, handle, router),
                   asio::detached);
  }
  acceptor->close(ec);
}

}  // namespace ombrix::connect
