#pragma once
// The pairing HTTPS server: its state and router, the task that serves it on
// the LAN address, and the handle through which the session learns its port
// and stops it.

// Asio 1.74's awaitable.hpp uses std::exchange without including <utility>,
#include <utility>
// so it is included ahead of the Asio headers.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/app.hpp"
#include "platform/http/router.hpp"

namespace ombrix::connect {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The TLS configuration of one pairing server, shared read-only by its
// connections; `certificate` (DER) is what the phone's browser receives.
struct PairingTlsConfig {
  std::shared_ptr<asio::ssl::context> context;
  std::string certificate;
};

struct PairingServerState {
  std::string token;
  api::AppHandle app;
};

class PairingServerHandle {
 public:
  // The address the listener got, or none when binding failed; waits for the report.
  asio::awaitable<std::optional<tcp::endpoint>> listening();
  void notify_listening(std::optional<tcp::endpoint> address);

  // Sticky and immediate: only sets the flag and wakes what waits for it, so
  // it may be called under App.pairing.
  void shutdown();
  bool is_shut_down();

  // Runs `close` (which must only post work) at shut-down, or at once when
  // the flag is already set; forgotten once `owner` is gone.
  void on_shutdown(std::weak_ptr<void> owner, std::function<void()> close);

 private:
  struct Watcher {
    std::weak_ptr<void> owner;
    std::function<void()> close;
  };
  std::mutex mutex_;
  bool reported_ = false;
  std::optional<tcp::endpoint> address_;
  std::vector<std::function<void()>> listeners_;
  bool shut_down_ = false;
  std::vector<Watcher> watchers_;
};

using ServerHandle = std::shared_ptr<PairingServerHandle>;

// GET "/", GET "/stream", GET "/manual" and POST "/register"; no loopback
// guard and no cross-origin layer: phones on the network are its clients, and
// each route checks the token itself.
std::shared_ptr<http::Router> pairing_router(PairingServerState state);

// Binds `address`, reports it through the handle, and serves HTTP/1.1 and
// HTTP/2 over TLS until the handle is shut down. Each handshake must end
// within 10 seconds; a failed accept is retried after 50 ms.
asio::awaitable<void> serve_pairing(tcp::endpoint address, PairingTlsConfig tls,
                                    ServerHandle handle,
                                    std::shared_ptr<const http::Router> router);

}  // namespace ombrix::connect
