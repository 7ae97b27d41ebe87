#pragma once
// The control API: its port, the route table and the serving task.

#include <cstdint>
#include <functional>
#include <memory>

#include "api/app.hpp"
#include "api/port.hpp"
#include "platform/http/router.hpp"
#include "platform/http/server.hpp"

namespace ombrix::api {

// Routes that a module above the api adds to the control API's table.
using Routes = std::function<void(http::Router&)>;

// The route table of the control API with the App as every handler's state,
// behind the loopback guard; `pairing` adds the pairing routes in their place
// after the source routes.
std::shared_ptr<http::Router> router(const AppHandle& app, const Routes& pairing = {});

// Binds 127.0.0.1:<port> and serves until the process ends, each connection
// on the loop that `spread` gives (the listener's own when empty). A failed
// bind is reported on standard error and the task ends; the rest of the
// program goes on.
boost::asio::awaitable<void> serve(AppHandle app, std::uint16_t port, Routes pairing = {},
                                   http::Spread spread = {});

}  // namespace ombrix::api
