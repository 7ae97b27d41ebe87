#pragma once
// The control API's route handlers. Every one has the same shape: it takes
// the App's handle (so that the App outlives a handler that waits for the
// blocking pool) and the request's decoded input, if the route has one, and
// gives the whole reply.

#include "platform/asio.hpp"

#include <boost/asio/awaitable.hpp>

#include "api/app.hpp"
#include "api/bodies.hpp"
#include "api/records.hpp"
#include "platform/http/message.hpp"

namespace ombrix::api {

using Handled = boost::asio::awaitable<http::Reply>;

Handled handle_health(AppHandle app);
// The health reply's body: the settings and the port as GET /api/health
// answers them, a free object with its keys sorted at both levels.
std::string health_body(const Settings& settings, std::uint16_t port);
Handled handle_get_settings(AppHandle app);
Handled handle_save_settings(AppHandle app, Settings body);

Handled handle_list_sources(AppHandle app);
Handled handle_add_source(AppHandle app, Source body);
Handled handle_remove_source(AppHandle app, RemoveBody body);

// The routes that use the cameras wait for them on behalf of the request's
// client, and do nothing for one who has gone by then.
Handled handle_devices(AppHandle app);
Handled handle_focus(AppHandle app, Ask body, http::Presence asker);
Handled handle_get_controls(AppHandle app, Ask query, http::Presence asker);
Handled handle_set_control(AppHandle app, SetBody body, http::Presence asker);
Handled handle_frame(AppHandle app, Ask query, http::Presence asker);

// 200 with the file and its content type, or 400 with the message.
Handled handle_screen_record(AppHandle app, RecordBody body);

}  // namespace ombrix::api
