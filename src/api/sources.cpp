#include "api/sources.hpp"

#include <algorithm>
#include <optional>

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
  if (name.size() > MAX_SOURCE_NAME_BYTES)
    return fail("a source name may be at most " + std::to_string(MAX_SOURCE_NAME_BYTES) +
                " characters long");
  const std::string url(text::trim_white_space(raw_url));
  if (url.size() > MAX_URL_BYTES)
    return fail("a camera URL may be at most " + std::to_string(MAX_URL_BYTES) +
                " bytes long; this one has " + std::to_string(url.size()));
  if (!camera_url(url))
    return fail("'" + url + "' is not a camera URL — expected http://, https:// or rtsp://");

  SaveTurn turn;
  auto copy = app.store.with([&](Store& store) -> std::optional<Store> {
    const bool known = std::any_of(store.sources.begin(), store.sources.end(),
                                   [&](const Source& s) { return s.name == name; });
    if (!known && store.sources.size() >= MAX_SOURCES) return std::nullopt;
    std::erase_if(store.sources, [&](const Source& s) { return s.name == name; });
    store.sources.push_back(Source{name, url});
    turn = Store::save_turn();
    return store;
  });
  if (!copy)
    return fail("there are already " + std::to_string(MAX_SOURCES) +
                " camera sources, as many as can be kept; remove one first");
  if (auto saved = Store::save(*copy, turn); !saved) return fail(std::move(saved).error());
  return std::move(copy->sources);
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
