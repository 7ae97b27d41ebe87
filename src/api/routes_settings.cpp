// GET and POST /api/settings, GET /api/health.
#include "api/routes.hpp"

#include "api/records_json.hpp"
#include "api/serve.hpp"

namespace ombrix::api {

http::Reply handle_get_settings(App& app) {
  return settings_reply(app.settings.copy());
}

http::Reply handle_save_settings(App& app, Settings body) {
  // The record is replaced under the lock; the file is written after it is released.
  Settings copy = app.settings.with([&](Settings& current) {
    current = std::move(body);
    return current;
  });
  if (auto saved = Settings::save(copy); !saved)
    return settings_reply(api_error(400, saved.error()));
  return settings_reply(std::move(copy));
}

http::Reply handle_health(App& app) {
  const Settings settings = app.settings.copy();
  return json_reply(nlohmann::json{
      {"ok", true},
      {"port", port()},
      {"service", "ombrix"},
      {"settings",
       {{"device", settings.device},
        {"width", settings.width},
        {"height", settings.height},
        {"focusOnStart", settings.focusOnStart},
        {"startMinimised", settings.startMinimised}}},
      {"version", OMBRIX_VERSION},
  });
}

}  // namespace ombrix::api
