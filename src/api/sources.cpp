#include "api/sources.hpp"

#include <algorithm>
#include <cstdint>

namespace ombrix::api {
namespace {

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

// The code point that starts at `at` and its length in bytes; a stray byte
// counts as itself, so that it is never mistaken for white space.
std::pair<std::uint32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  std::size_t length = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
  if (length <= 1 || at + length > text.size()) return {lead, 1};
  std::uint32_t c = lead & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xc0) != 0x80) return {lead, 1};
    c = (c << 6) | (byte(at + i) & 0x3f);
  }
  return {c, length};
}

// Where the last code point before `end` begins.
std::size_t start_before(std::string_view text, std::size_t end) {
  std::size_t at = end - 1;
  while (at > 0 && end - at < 4 && (static_cast<unsigned char>(text[at]) & 0xc0) == 0x80) --at;
  auto [c, length] = decode_at(text, at);
  return at + length == end ? at : end - 1;
}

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

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [c, length] = decode_at(text, begin);
    if (!is_white_space(c)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t at = start_before(text, end);
    if (!is_white_space(decode_at(text, at).first)) break;
    end = at;
  }
  return text.substr(begin, end - begin);
}

Result<std::vector<Source>> add_source(App& app, std::string_view raw_name, std::string_view raw_url) {
  const std::string name(trim_white_space(raw_name));
  if (!valid_name(name))
    return fail("a source name must be letters, numbers, - or _ (it becomes device net:<name>)");
  const std::string url(trim_white_space(raw_url));
  if (!camera_url(url))
    return fail("'" + url + "' is not a camera URL — expected http://, https:// or rtsp://");

  Store copy = app.store.with([&](Store& store) {
    std::erase_if(store.sources, [&](const Source& s) { return s.name == name; });
    store.sources.push_back(Source{name, url});
    return store;
  });
  if (auto saved = Store::save(copy); !saved) return fail(std::move(saved).error());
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
  return api_error(404, "no camera source named '" + name + "'. Register it first, e.g. ombrix add-source " +
                            name + " http://192.168.1.50:8080/shot.jpg");
}

}  // namespace ombrix::api
