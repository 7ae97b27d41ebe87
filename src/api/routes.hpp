#pragma once
// The control API's route handlers, grouped by the routes they serve.

#include "api/app.hpp"
#include "api/reply.hpp"
#include "platform/http/router.hpp"

namespace ombrix::api {

http::Reply handle_health(App& app);
http::Reply handle_get_settings(App& app);
http::Reply handle_save_settings(App& app, Settings body);
void add_settings_routes(http::Router& router, AppHandle app);

}  // namespace ombrix::api
