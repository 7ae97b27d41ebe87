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
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api/app.hpp"
#include "platform/http/router.hpp"
#include "platform/http/server.hpp"
#include "platform/runtime/wait.hpp"

namespace ombrix::connect {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The TLS configuration of one pairing server, shared read-only by its
// connections; `certificate` (DER) is what the phone's browser receives.
struct PairingTlsConfig {
  std::shared_ptr<asio::ssl::context> context;
  std::string certificate;
};

// How a live session tells a phone that has gone (off Wi-Fi, with no goodbye)
// from one that is only quiet: a phone that sends nothing for `ping_after` is
// pinged (its browser answers by itself), and one from which nothing at all
// arrived for `silence` is taken as gone, as is one that takes no write for
// `send`. Far above what a phone on slow Wi-Fi meets.
struct SessionTimes {
  std::chrono::steady_clock::duration ping_after = std::chrono::seconds(15);
  std::chrono::steady_clock::duration silence = std::chrono::seconds(45);
  std::chrono::steady_clock::duration send = std::chrono::seconds(30);
  std::chrono::steady_clock::duration check = std::chrono::seconds(1);
};

struct PairingServerState {
  std::string token;
  api::AppHandle app;
  SessionTimes live_times = {};
};

// Stops the pairing server (see http::Shutdown) and reports where it listens.
class PairingServerHandle : public http::Shutdown {
 public:
  // The address the listener got, or none when binding failed; waits for the report.
  asio::awaitable<std::optional<tcp::endpoint>> listening();
  void notify_listening(std::optional<tcp::endpoint> address);

 private:
  runtime::Latch<std::optional<tcp::endpoint>> address_;
};

using ServerHandle = std::shared_ptr<PairingServerHandle>;

// GET "/", GET "/stream", GET "/manual" and POST "/register"; no loopback
// guard and no cross-origin layer: phones on the network are its clients, and
// each route checks the token itself.
std::shared_ptr<http::Router> pairing_router(PairingServerState state);

// Connections that the pairing server serves at once: a handful of phones,
// each with a page or two open, never comes near it.
inline constexpr std::size_t PAIRING_CONNECTIONS = 32;

// Binds `address`, reports it through the handle, and serves HTTP/1.1 and
// HTTP/2 over TLS on the program's one server (its limits and deadlines, at
// most PAIRING_CONNECTIONS at once) until the handle is shut down. Each
// handshake must end within 10 seconds; each connection lives on the loop
// that `spread` gives.
asio::awaitable<void> serve_pairing(tcp::endpoint address, PairingTlsConfig tls,
                                    ServerHandle handle, std::shared_ptr<const http::Router> router,
                                    http::Spread spread);

}  // namespace ombrix::connect
