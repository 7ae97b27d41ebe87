#include "api/serve.hpp"

#include <iostream>

#include "api/routes.hpp"
#include "platform/http/server.hpp"

namespace ombrix::api {

std::shared_ptr<http::Router> router(AppHandle app) {
  auto table = std::make_shared<http::Router>();
  // Registration order follows the route table; later modules add theirs here.
  add_settings_routes(*table, app);
  return table;
}

boost::asio::awaitable<void> serve(AppHandle app, std::uint16_t port) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto listener = http::bind_listener(executor, port);
  if (!listener) {
    std::cerr << "[ombrix] the control plane could not start: " << listener.error() << '\n';
    co_return;
  }
  co_await http::run_server(listener.value(), router(std::move(app)));
}

}  // namespace ombrix::api
