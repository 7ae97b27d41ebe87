// GET and POST /api/sources, POST /api/sources/remove.
#include "api/routes.hpp"

#include "api/records_json.hpp"
#include "api/sources.hpp"
#include "platform/text.hpp"

namespace ombrix::api {
namespace {

nlohmann::json source_list(const std::vector<Source>& sources) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& source : sources) list.push_back({{"name", source.name}, {"url", source.url}});
  return list;
}

}  // namespace

http::Reply handle_list_sources(App& app) {
  auto sources = app.store.with([](Store& store) { return store.sources; });
  return json_reply(nlohmann::json{{"sources", source_list(sources)}});
}

http::Reply handle_add_source(App& app, const Source& body) {
  auto added = add_source(app, body.name, body.url);
  if (!added) return json_reply(api_error(400, std::move(added).error()));
  return json_reply(nlohmann::json{{"added", std::string(text::trim_white_space(body.name))},
                                   {"sources", source_list(added.value())}});
}

http::Reply handle_remove_source(App& app, const RemoveBody& body) {
  auto copy = app.store.with([&](Store& store) -> std::optional<Store> {
    if (std::erase_if(store.sources, [&](const Source& s) { return s.name == body.name; }) == 0)
      return std::nullopt;
    return store;
  });
  if (!copy) return json_reply(api_error(404, "no source named '" + body.name + "'"));
  if (auto saved = Store::save(*copy); !saved) return json_reply(api_error(400, saved.error()));
  return json_reply(
      nlohmann::json{{"removed", body.name}, {"sources", source_list(copy->sources)}});
}

}  // namespace ombrix::api
