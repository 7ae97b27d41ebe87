#pragma once
// The control API's pairing routes: POST /api/connect/start, GET
// /api/connect/qr.svg, GET /api/connect/status and POST /api/connect/stop.

// Asio 1.74's awaitable.hpp uses std::exchange without including <utility>,
#include <utility>
// so it is included ahead of the Asio headers.
#include <boost/asio/awaitable.hpp>

#include "api/app.hpp"
#include "api/serve.hpp"
#include "platform/http/message.hpp"
#include "platform/http/server.hpp"

namespace ombrix::api {

boost::asio::awaitable<http::Reply> handle_connect_start(AppHandle app, http::Spread spread);
http::Reply handle_connect_stop(App& app);
http::Reply handle_connect_status(App& app);
http::Reply handle_connect_qr(App& app);

}  // namespace ombrix::api

namespace ombrix::connect {

// Adds the four routes, in the order above, to the control API's table; the
// pairing server's connections live on the loops that `spread` gives.
api::Routes control_routes(const api::AppHandle& app, const http::Spread& spread);

}  // namespace ombrix::connect
