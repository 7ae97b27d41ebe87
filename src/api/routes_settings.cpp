// GET and POST /api/settings, GET /api/health.
#include "api/reply.hpp"
#include "api/routes.hpp"

#include <algorithm>
#include <charconv>
#include <string>

#include "api/port.hpp"
#include "api/records_json.hpp"
#include "api/serve.hpp"
#include "platform/json/write.hpp"

namespace ombrix::api {

Handled handle_get_settings(AppHandle app) {
  co_return settings_reply(app->settings.copy());
}

Handled handle_save_settings(AppHandle app, Settings body) {
  // The record is replaced and the save's turn taken under the lock; the file
  // is written after it is released.
  SaveTurn turn;
  Settings copy = app->settings.with([&](Settings& current) {
    current = std::move(body);
    turn = Settings::save_turn();
    return current;
  });
  if (auto saved = Settings::save(copy, turn); !saved)
    co_return settings_reply(api_error(400, saved.error()));
  co_return settings_reply(std::move(copy));
}

std::string health_body(const Settings& settings, std::uint16_t port) {
  // Written straight out, keys in their sorted order at both levels: a value
  // tree of maps, built and walked, cost more than all the rest of answering
  // this route, which is the one clients poll. The one text of the settings
  // goes through the JSON writer, which escapes it as every reply does,
  // unless there is nothing in it to escape.
  auto text = [](std::string& out, std::string_view value) {
    bool plain = std::all_of(value.begin(), value.end(), [](unsigned char c) {
      return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
    });
    if (!plain) {
      out += json::write_compact(nlohmann::json(value));
      return;
    }
    out += '"';
    out += value;
    out += '"';
  };
  auto number = [](std::string& out, std::uint64_t value) {
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
  };
  std::string body;
  body.reserve(160 + settings.device.size());
  body += R"({"ok":true,"port":)";
  number(body, port);
  body += R"(,"service":"ombrix","settings":{"device":)";
  text(body, settings.device);
  body += R"(,"focusOnStart":)";
  body += settings.focusOnStart ? "true" : "false";
  body += R"(,"height":)";
  number(body, settings.height);
  body += R"(,"startMinimised":)";
  body += settings.startMinimised ? "true" : "false";
  body += R"(,"width":)";
  number(body, settings.width);
  body += R"(},"version":)";
  text(body, OMBRIX_VERSION);
  body += '}';
  return body;
}

Handled handle_health(AppHandle app) {
  co_return compact_json_reply(health_body(app->settings.copy(), port()));
}

}  // namespace ombrix::api
