// The control API's pairing routes: start, status, stop and the QR code.

#include <utility>
// Asio 1.74's awaitable.hpp needs <utility> ahead of it.
#include "connect/control.hpp"

#include "api/reply.hpp"
#include "connect/qr.hpp"
#include "connect/session.hpp"

namespace ombrix::api {
namespace {

// The pairing details as the JSON object {"ip", "port", "url"}, which both the start reply and the
// status reply carry under "info".
nlohmann::json info_json(const connect::PairingInfo& info) {
  return nlohmann::json{{"ip", info.ip}, {"port", info.port}, {"url", info.url}};
}

}  // namespace

// Awaits connect::start_pairing with connect::sleep_seconds(30) passed in. A failure becomes a 400
// reply carrying its text, and a success becomes {"info": {...}}.
boost::asio::awaitable<http::Reply> handle_connect_start(AppHandle app, http::Spread spread) {
  // Made before the co_await: g++ 12 destroys temporaries in its operand twice.
  auto starting =
      connect::start_pairing(std::move(app), connect::sleep_seconds(30), std::move(spread));
  auto started = co_await std::move(starting);
  if (!started) co_return json_reply(api_error(400, started.error()));
  co_return json_reply(nlohmann::json{{"info", info_json(started.value())}});
}

// The reply is always {"active": false}, so a stop with no session open is answered the same way
// as any other.
http::Reply handle_connect_stop(App& app) {
  connect::stop_pairing(app);
  return json_reply(nlohmann::json{{"active", false}});
}

http::Reply handle_connect_status(App& app) {
  // Stays JSON null when no feed is connected. Otherwise it takes the first connected feed in the
  // map's iteration order, written as "live:" plus its name, for example "live:phone".
  nlohmann::json live_device = nullptr;
  app.live.with([&](live::FeedMap& feeds) {
    for (const auto& [name, feed] : feeds) {
      if (feed->connected.load()) {
        live_device = "live:" + name;
        break;
      }
    }
  });
  auto session = app.pairing.session();
  // Each key is in every reply. With no session open, "active" and "registered" stay false and
  // "info" is absent.
  nlohmann::json status{{"active", false}, {"liveDevice", live_device}, {"registered", false}};
  if (session) {
    status["active"] = true;
    status["info"] = info_json(session->info);
    status["registered"] = session->registered.load();
  }
  return json_reply(status);
}

http::Reply handle_connect_qr(App& app) {
  auto session = app.pairing.session();
  if (!session) return error_response(ApiError{404, "no pairing session is open"});
  auto svg = connect::qr_svg(session->info.url);
  if (!svg) return error_response(ApiError{400, "build QR: " + svg.error()});
  http::Reply reply = http::bytes_reply(200, "image/svg+xml", std::move(svg).value());
  // Not cached, so a page that reloads the code after a new session opens gets the new link.
  reply.add_header("cache-control", "no-store, max-age=0");
  return reply;
}

}  // namespace ombrix::api

namespace ombrix::connect {

// Each handler captures the app handle by value, so the routes hold it as long as the table does.
// Only the start route also takes `spread` and awaits a coroutine.
api::Routes control_routes(const api::AppHandle& app, const http::Spread& spread) {
  return [app, spread](http::Router& table) {
    using http::BodyUse;
    using Handled = boost::asio::awaitable<http::Reply>;
    table.add("POST", "/api/connect/start", BodyUse::none,
              [app, spread](http::Request&) -> Handled {
                co_return co_await api::handle_connect_start(app, spread);
              });
    table.add("GET", "/api/connect/qr.svg", BodyUse::none,
              [app](http::Request&) -> Handled { co_return api::handle_connect_qr(*app); });
    table.add("GET", "/api/connect/status", BodyUse::none,
              [app](http::Request&) -> Handled { co_return api::handle_connect_status(*app); });
    table.add("POST", "/api/connect/stop", BodyUse::none,
              [app](http::Request&) -> Handled { co_return api::handle_connect_stop(*app); });
  };
}

}  // namespace ombrix::connect
