// The control API's pairing routes: start, status, stop and the QR code.

#include <utility>
// Asio 1.74's awaitable.hpp needs <utility> ahead of it.
#include "api/routes.hpp"
#include "connect/qr.hpp"
#include "connect/session.hpp"

namespace ombrix::api {
namespace {

nlohmann::json info_json(const connect::PairingInfo& info) {
  return nlohmann::json{{"ip", info.ip}, {"port", info.port}, {"url", info.url}};
}

}  // namespace

boost::asio::awaitable<http::Reply> handle_connect_start(AppHandle app) {
  auto started = co_await connect::start_pairing(std::move(app));
  // A failed start is answered 400 with the text start_pairing gave.
  if (!started) co_return json_reply(api_error(400, started.error()));
  co_return json_reply(nlohmann::json{{"info", info_json(started.value())}});
}

http::Reply handle_connect_stop(App& app) {
  connect::stop_pairing(app);
  // Always reports inactive, whatever stop_pairing found.
  return json_reply(nlohmann::json{{"active", false}});
}

http::Reply handle_connect_status(App& app) {
  nlohmann::json live_device = nullptr;
  // liveDevice names the first connected feed in the map's order, prefixed "live:", or stays null
  // when none is connected.
  app.live.with([&](live::FeedMap& feeds) {
    for (const auto& [name, feed] : feeds) {
      if (feed->connected.load()) {
        live_device = "live:" + name;
        break;
      }
    }
  });
  // One snapshot of the slot, taken under its lock; the shared pointer keeps the session alive
  // while its fields are read.
  auto session = app.pairing.session();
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
  // With no open session the answer is 404; a code that cannot be built is 400.
  if (!session) return error_response(ApiError{404, "no pairing session is open"});
  auto svg = connect::qr_svg(session->info.url);
  if (!svg) return error_response(ApiError{400, "build QR: " + svg.error()});
  http::Reply reply = http::bytes_reply(200, "image/svg+xml", std::move(svg).value());
  // no-store keeps a browser from reusing an earlier session's code.
  reply.headers.emplace_back("cache-control", "no-store, max-age=0");
  return reply;
}

}  // namespace ombrix::api
