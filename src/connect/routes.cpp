/*
 * Serves the pairing server's fixed pages and takes registrations from the manual page. Also
 * builds the router that maps the four paths to these handlers and to handle_stream.
 */
#include "connect/routes.hpp"

#include "api/sources.hpp"
#include "connect/pages.hpp"
#include "connect/session.hpp"
#include "connect/token.hpp"
#include "platform/http/decode.hpp"

namespace ombrix::connect {
namespace {

constexpr std::string_view HTML = "text/html; charset=utf-8";

// Every page is sent with status 200, including failed registrations; the outcome is carried in
// the page's heading.
http::Reply page(std::string body) {
  return http::bytes_reply(200, std::string(HTML), std::move(body));
}

}  // namespace

http::Reply handle_live_page() {
  return page(std::string(LIVE_PAGE));
}

http::Reply handle_manual_page() {
  return page(std::string(MANUAL_PAGE));
}

http::Reply handle_register(const PairingServerState& state, const http::Request& request) {
  auto pairs = http::parse_form(request.body);
  // The fields come back in the order asked for: values[0] is the token, [1] the name and [2] the
  // URL. A missing field ends in the form rejection reply.
  auto fields =
      http::pick_fields(std::move(pairs), {{"token", true}, {"name", true}, {"url", true}});
  if (!fields) return http::form_rejection(fields.error());
  const auto& values = fields.value();
  if (!same_token(*values[0], state.token)) {
    return page(result_page(
        "Link expired", "This pairing code is no longer valid. Start pairing again from Ombrix."));
  }
  auto added = api::add_source(*state.app, *values[1], *values[2], api::Registrar::network);
  if (!added) return page(result_page("Could not connect", added.error()));
  // Flags whatever session is open at this moment. With none open, the source stays added and
  // nothing is flagged.
  state.app->pairing.with([](PairingSlot& slot) {
    if (slot.session) slot.session->registered = true;
  });
  return page(
      result_page("Connected", "Your phone is now a camera in Ombrix. You can close this page."));
}

std::shared_ptr<http::Router> pairing_router(PairingServerState state) {
  using http::BodyUse;
  using Handled = asio::awaitable<http::Reply>;
  auto router = std::make_shared<http::Router>(http::Admission{}, false);
  // One const copy of the state, shared by the /stream and /register handlers for as long as they
  // live.
  auto shared = std::make_shared<const PairingServerState>(std::move(state));
  router->add("GET", "/", BodyUse::none,
              [](http::Request&) -> Handled { co_return handle_live_page(); });
  router->add("GET", "/stream", BodyUse::none, [shared](http::Request& request) -> Handled {
    co_return handle_stream(*shared, request);
  });
  router->add("GET", "/manual", BodyUse::none,
              [](http::Request&) -> Handled { co_return handle_manual_page(); });
  router->add("POST", "/register", BodyUse::form, [shared](http::Request& request) -> Handled {
    co_return handle_register(*shared, request);
  });
  return router;
}

}  // namespace ombrix::connect
