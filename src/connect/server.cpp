/*
 * Binds the pairing server's listener, publishes its address through the handle's latch, then runs
 * the shared HTTP server with the pairing limits.
 */
#include "connect/server.hpp"

#include "connect/routes.hpp"

namespace ombrix::connect {

// Waits until serve_pairing reports whether binding succeeded.
asio::awaitable<std::optional<tcp::endpoint>> PairingServerHandle::listening() {
  co_return co_await address_.get();
}

void PairingServerHandle::notify_listening(std::optional<tcp::endpoint> address) {
  address_.set(std::move(address));
}

asio::awaitable<void> serve_pairing(tcp::endpoint address, PairingTlsConfig tls,
                                    ServerHandle handle, std::shared_ptr<const http::Router> router,
                                    http::Spread spread) {
  auto executor = co_await asio::this_coro::executor;
  auto listener = http::bind_listener(executor, address);
  if (!listener) {
    // Each failure path still reports, as none, so a caller awaiting listening() is not left
    // waiting.
    handle->notify_listening(std::nullopt);
    co_return;
  }
  boost::system::error_code ec;
  auto local = listener.value().acceptor().local_endpoint(ec);
  if (ec) {
    handle->notify_listening(std::nullopt);
    co_return;
  }
  // Reports the bound endpoint, which differs from `address` when port 0 was asked for, before
  // serving starts.
  handle->notify_listening(local);
  http::ServerOptions options;
  options.spread = std::move(spread);
  options.limits.max_connections = PAIRING_CONNECTIONS;
  options.tls = std::move(tls.context);
  options.handshake_timeout = std::chrono::seconds(10);
  options.shutdown = handle;
  co_await http::run_server(listener.value(), std::move(router), std::move(options));
}

}  // namespace ombrix::connect
