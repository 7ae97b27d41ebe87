#pragma once
// The pairing session: opening one (address, token, TLS identity, server),
// ending it, and the watchdog that ends it when no phone has been connected
// for ten minutes.

// Asio 1.74's awaitable.hpp uses std::exchange without including <utility>,
#include <utility>
// so it is included ahead of the Asio headers.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api/app.hpp"
#include "connect/lan.hpp"
#include "connect/server.hpp"
#include "platform/result.hpp"

namespace ombrix::connect {

using api::PairingSlot;

struct PairingInfo {
  std::string url;  // "https://<ip>:<port>/?t=<token>"
  std::string ip;
  std::uint16_t port = 0;
};

struct PairingSession {
  PairingSession(PairingInfo session_info, ServerHandle handle)
      : info(std::move(session_info)), server(std::move(handle)) {}

  const PairingInfo info;
  const ServerHandle server;
  std::atomic<bool> registered{false};
};

// The common name of every pairing certificate.
inline constexpr std::string_view CERTIFICATE_NAME = "Ombrix pairing";

// The session's TLS identity and the server configuration that serves it.
Result<PairingTlsConfig> self_signed_tls(const Ipv4& address);

// How the watchdog waits between its checks; the tests drive it.
using Sleep = std::function<boost::asio::awaitable<void>()>;
Sleep sleep_seconds(unsigned seconds);

// Opens a session, or answers the one that is open; `tick` paces its
// watchdog, and its server's connections live on the loops that `spread`
// gives. Starts are exclusive: one that finds another opening waits for it
// and then looks again.
boost::asio::awaitable<Result<PairingInfo>> start_pairing(api::AppHandle app, Sleep tick,
                                                          http::Spread spread);

// Ends the open session, if any, and shuts its server down at once.
void stop_pairing(api::App& app);

// One per session: every tick, ends when the slot no longer holds `session`,
// and stops it after 600 seconds of ticks without a connected live feed.
boost::asio::awaitable<void> idle_watchdog(api::AppHandle app,
                                           std::shared_ptr<PairingSession> session, Sleep tick);

}  // namespace ombrix::connect
