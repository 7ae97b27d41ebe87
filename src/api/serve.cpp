#include "api/serve.hpp"

#include <iostream>
#include <type_traits>
#include <utility>

#include "api/ask.hpp"
#include "api/guard.hpp"
#include "api/records_json.hpp"
#include "api/routes.hpp"
#include "platform/http/decode.hpp"
#include "platform/http/server.hpp"

namespace ombrix::api {
namespace {

// A route that needs nothing of the request, or only to know who asks.
template <class F>
http::Handler plain(AppHandle app, F handler) {
  return [app = std::move(app), handler](http::Request& request) -> Handled {
    if constexpr (std::is_invocable_v<F, AppHandle, http::Presence>) {
      co_return co_await handler(app, request.asker);
    } else {
      co_return co_await handler(app);
    }
  };
}

// A handler given its decoded input, and who asks when it wants to know.
template <class F, class Input>
Handled call_with(const AppHandle& app, F handler, Input input, const http::Request& request) {
  if constexpr (std::is_invocable_v<F, AppHandle, Input, http::Presence>) {
    return handler(app, std::move(input), request.asker);
  } else {
    return handler(app, std::move(input));
  }
}

// A route whose handler takes a JSON body of type Body; a rejected body is
// answered by the decoder and the handler does not run.
template <class Body, class F>
http::Handler with_body(AppHandle app, F handler) {
  return [app = std::move(app), handler](http::Request& request) -> Handled {
    auto body = http::decode_json<Body>(request);
    if (!body) co_return std::move(body).error();
    co_return co_await call_with(app, handler, std::move(body).value(), request);
  };
}

// A route whose handler takes the query as an Ask; a query that does not
// decode is answered with the router's rejection.
template <class F>
http::Handler with_query(AppHandle app, F handler) {
  return [app = std::move(app), handler](http::Request& request) -> Handled {
    auto query = decode_ask(request);
    if (!query) co_return std::move(query).error();
    co_return co_await call_with(app, handler, std::move(query).value(), request);
  };
}

}  // namespace

std::shared_ptr<http::Router> router(const AppHandle& app, const Routes& pairing) {
  using http::BodyUse;
  auto table = std::make_shared<http::Router>(guard);
  table->add("GET", "/api/health", BodyUse::none, plain(app, handle_health));
  table->add("GET", "/api/devices", BodyUse::none, plain(app, handle_devices));
  table->add("GET", "/api/controls", BodyUse::none, with_query(app, handle_get_controls));
  table->add("POST", "/api/controls", BodyUse::json, with_body<SetBody>(app, handle_set_control));
  table->add("POST", "/api/focus", BodyUse::json, with_body<Ask>(app, handle_focus));
  table->add("GET", "/api/frame.jpg", BodyUse::none, with_query(app, handle_frame));
  table->add("POST", "/api/screen/record", BodyUse::json,
             with_body<RecordBody>(app, handle_screen_record));
  table->add("GET", "/api/sources", BodyUse::none, plain(app, handle_list_sources));
  table->add("POST", "/api/sources", BodyUse::json, with_body<Source>(app, handle_add_source));
  table->add("POST", "/api/sources/remove", BodyUse::json,
             with_body<RemoveBody>(app, handle_remove_source));
  if (pairing) pairing(*table);
  table->add("GET", "/api/settings", BodyUse::none, plain(app, handle_get_settings));
  table->add("POST", "/api/settings", BodyUse::json,
             with_body<Settings>(app, handle_save_settings));
  return table;
}

boost::asio::awaitable<void> serve(AppHandle app, std::uint16_t port, Routes pairing,
                                   http::Spread spread) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto listener = http::bind_listener(executor, port);
  if (!listener) {
    std::cerr << "[ombrix] the control plane could not start: " << listener.error() << '\n';
    co_return;
  }
  co_await http::run_server(listener.value(), router(app, pairing), std::move(spread));
}

}  // namespace ombrix::api
