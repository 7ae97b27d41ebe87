#pragma once
// The control API's route handlers, grouped by the routes they serve.

#include "api/app.hpp"
#include "api/reply.hpp"
#include "api/sources.hpp"
#include "platform/http/router.hpp"

namespace ombrix::api {

http::Reply handle_health(App& app);
http::Reply handle_get_settings(App& app);
http::Reply handle_save_settings(App& app, Settings body);

http::Reply handle_list_sources(App& app);
http::Reply handle_add_source(App& app, const Source& body);
http::Reply handle_remove_source(App& app, const RemoveBody& body);


}  // namespace ombrix::api
