#include "api/serve.hpp"

#include <iostream>

#include "api/records_json.hpp"
#include "api/routes.hpp"
#include "platform/http/decode.hpp"
#include "platform/http/server.hpp"

namespace ombrix::api {
namespace {

using Handled = boost::asio::awaitable<http::Reply>;

// A route whose handler needs only the App.
template <class F>
http::Handler plain(AppHandle app, F handler) {
  return [app = std::move(app), handler](http::Request&) -> Handled { co_return handler(*app); };
}

// A route whose handler takes a JSON body of type Body; a rejected body is
// answered by the decoder and the handler does not run.
template <class Body, class F>
http::Handler with_body(AppHandle app, F handler) {
  return [app = std::move(app), handler](http::Request& request) -> Handled {
    auto body = http::decode_json<Body>(request);
    if (!body) co_return std::move(body).error();
    co_return handler(*app, std::move(body).value());
  };
}

}  // namespace

std::shared_ptr<http::Router> router(AppHandle app) {
  using http::BodyUse;
  auto table = std::make_shared<http::Router>();
  table->add("GET", "/api/health", BodyUse::none, plain(app, handle_health));
  table->add("GET", "/api/sources", BodyUse::none, plain(app, handle_list_sources));
  table->add("POST", "/api/sources", BodyUse::json, with_body<Source>(app, handle_add_source));
  table->add("POST", "/api/sources/remove", BodyUse::json,
             with_body<RemoveBody>(app, handle_remove_source));
  table->add("GET", "/api/settings", BodyUse::none, plain(app, handle_get_settings));
  table->add("POST", "/api/settings", BodyUse::json, with_body<Settings>(app, handle_save_settings));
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
