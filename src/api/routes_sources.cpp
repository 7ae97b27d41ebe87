// GET and POST /api/sources, POST /api/sources/remove.
#include "api/reply.hpp"
#include "api/routes.hpp"

#include "api/records_json.hpp"
#include "api/sources.hpp"
#include "platform/text.hpp"

namespace ombrix::api {
namespace {

// Each source becomes an object holding only its name and url, in the store's order.
nlohmann::json source_list(const std::vector<Source>& sources) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& source : sources) list.push_back({{"name", source.name}, {"url", source.url}});
  return list;
}

}  // namespace

Handled handle_list_sources(AppHandle app) {
  // The list is copied out under the store lock, so the reply is built without holding it.
  auto sources = app->store.with([](Store& store) { return store.sources; });
  co_return json_reply(nlohmann::json{{"sources", source_list(sources)}});
}

Handled handle_add_source(AppHandle app, Source body) {
  auto added = module_outcome(add_source(*app, body.name, body.url));
  if (!added) co_return error_response(added.error());
  // The reply reports the trimmed name, the one add_source stored.
  co_return json_reply(nlohmann::json{{"added", std::string(text::trim_white_space(body.name))},
                                      {"sources", source_list(added.value())}});
}

// The erase and the save turn happen together under the lock, and the copy is saved after the lock
// is released. A name matching no source leaves the store untouched and gets 404.
Handled handle_remove_source(AppHandle app, RemoveBody body) {
  SaveTurn turn;
  auto copy = app->store.with([&](Store& store) -> std::optional<Store> {
    if (std::erase_if(store.sources, [&](const Source& s) { return s.name == body.name; }) == 0)
      return std::nullopt;
    turn = Store::save_turn();
    return store;
  });
  if (!copy) co_return error_response({404, "no source named '" + body.name + "'"});
  if (auto saved = module_outcome(Store::save(*copy, turn)); !saved)
    co_return error_response(saved.error());
  co_return json_reply(
      nlohmann::json{{"removed", body.name}, {"sources", source_list(copy->sources)}});
}

}  // namespace ombrix::api
