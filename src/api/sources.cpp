#include "api/sources.hpp"

#include <algorithm>

#include "platform/text.hpp"

namespace ombrix::api {
namespace {

bool valid_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

bool camera_url(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://") || url.starts_with("rtsp://");
}

}  // namespace

Result<std::vector<Source>> add_source(App& app, std::string_view raw_name,
                                       std::string_view raw_url) {
  const std::string name(text::trim_white_space(raw_name));
  if (!valid_name(name))
    return fail("a source name must be letters, numbers, - or _ (it becomes device net:<name>)");
  const std::string url(text::trim_white_space(raw_url));
  if (!camera_url(url))
    return fail("'" + url + "' is not a camera URL — expected http://, https:// or rtsp://");

  SaveTurn turn;
  Store copy = app.store.with([&](Store& store) {
    std::erase_if(store.sources, [&](const Source& s) { return s.name == name; });
    store.sources.push_back(Source{name, url});
    turn = Store::save_turn();
    return store;
  });
  if (auto saved = Store::save(copy, turn); !saved) return fail(std::move(saved).error());
  return std::move(copy.sources);
}

ApiResult<std::string> find_source(App& app, const std::string& name) {
  auto url = app.store.with([&](Store& store) -> std::optional<std::string> {
    for (const auto& source : store.sources) {
      if (source.name == name) return source.url;
    }
    return std::nullopt;
  });
  if (url) return std::move(*url);
  return api_error(404, "no camera source named '" + name +
                            "'. Register it first, e.g. ombrix add-source " + name +
                            " http://192.168.1.50:8080/shot.jpg");
}

}  // namespace ombrix::api
