#pragma once
// The control API: its port, the route table and the serving task.

#include <cstdint>
#include <memory>

#include "api/app.hpp"
#include "api/port.hpp"
#include "platform/http/router.hpp"

namespace ombrix::api {

// The route table of the control API with the App as every handler's state,
// behind the loopback guard.
std::shared_ptr<http::Router> router(AppHandle app);

// Binds 127.0.0.1:<port> and serves until the process ends. A failed bind is
// reported on standard error and the task ends; the rest of the program goes on.
boost::asio::awaitable<void> serve(AppHandle app, std::uint16_t port);

}  // namespace ombrix::api
