#pragma once
// The pairing server's route handlers.

// Asio 1.74's awaitable.hpp uses std::exchange without including <utility>,
#include <utility>
// so it is included ahead of the Asio headers.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "api/app.hpp"
#include "connect/server.hpp"
#include "platform/http/message.hpp"
#include "platform/http/tunnel.hpp"

namespace ombrix::connect {

http::Reply handle_live_page();
http::Reply handle_manual_page();
http::Reply handle_register(const PairingServerState& state, const http::Request& request);
http::Reply handle_stream(const PairingServerState& state, const http::Request& request);

// The feed name that a wished name gives: allowed characters kept, at most 32,
// "phone" when none is left.
std::string feed_name(std::string_view wished);

// One phone's stream: its feed in App.live from the first byte to the last.
// A new session under the same name ends this one; with MAX_LIVE_SESSIONS
// already listed under other names, it is closed with 1013 ("try again
// later") at once.
boost::asio::awaitable<void> run_live_session(api::AppHandle app, std::string name,
                                              std::unique_ptr<http::Tunnel> socket,
                                              SessionTimes times);

}  // namespace ombrix::connect
