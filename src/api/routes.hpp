#pragma once
// The control API's route handlers, grouped by the routes they serve.

#include "api/app.hpp"
#include "api/ask.hpp"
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

// The body of POST /api/controls.
struct SetBody {
  std::optional<std::string> device;
  std::string name;
  std::int64_t value = 0;
};

boost::asio::awaitable<http::Reply> handle_devices(AppHandle app);
boost::asio::awaitable<http::Reply> handle_focus(AppHandle app, Ask body);
boost::asio::awaitable<http::Reply> handle_get_controls(AppHandle app, Ask query);
boost::asio::awaitable<http::Reply> handle_set_control(AppHandle app, SetBody body);
boost::asio::awaitable<http::Reply> handle_frame(AppHandle app, Ask query);

}  // namespace ombrix::api

namespace ombrix::json {
template <>
struct Fields<api::SetBody> {
  static constexpr auto list = std::tuple{
      field("device", &api::SetBody::device),
      required("name", &api::SetBody::name),
      required("value", &api::SetBody::value),
  };
};
}  // namespace ombrix::json
