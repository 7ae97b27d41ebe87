/*
 * Checks, stores and looks up the network cameras kept in the App's store. A name is trimmed and
 * held to a character set and a length. A URL is held to a length, to no white space or control
 * characters and to an http, https or rtsp scheme; when the registration comes from the network,
 * its host may also not denote this computer. The store is changed and its save turn taken under
 * the store lock, and the copy is written after the lock is released. find_source reads the same
 * list by exact name for the frame route.
 */
#include "api/sources.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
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

// The host of a URL that camera_url took, as written: brackets of an IPv6
// address and a zone dropped, and a final dot.
std::string url_host(std::string_view url) {
  // camera_url has already accepted the scheme, so "://" is always present here.
  std::string_view rest = url.substr(url.find("://") + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view host;
  // "[fe80::1%eth0]:554" gives "fe80::1%eth0", and the zone cut gives "fe80::1"; with no ']' the
  // rest of the text is taken.
  if (rest.starts_with('[')) {
    host = rest.substr(
        1, rest.find(']') == std::string_view::npos ? std::string_view::npos : rest.find(']') - 1);
    host = host.substr(0, host.find('%'));
  } else {
    // Without brackets, the first colon starts the port.
    host = rest.substr(0, rest.find(':'));
  }
  // "LocalHost." becomes "localhost", so the name checks below still see it.
  if (host.ends_with('.')) host.remove_suffix(1);
  return text::lower_case(host);
}

bool own_v4(std::uint32_t address) {
  std::uint32_t first = address >> 24;
  return first == 127 || first == 0 || (address >> 16) == 0xa9fe;  // 169.254/16
}

// Loopback, link-local or unspecified, in any form the resolvers accept
// (127.1 and 0x7f000001 are 127.0.0.1 to them too), and localhost's names.
bool names_this_computer(const std::string& host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  in_addr v4{};
  if (::inet_aton(host.c_str(), &v4) == 1) return own_v4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6) || IN6_IS_ADDR_LINKLOCAL(&v6))
      return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6) || IN6_IS_ADDR_V4COMPAT(&v6)) {
      std::uint32_t mapped = 0;
      std::memcpy(&mapped, &v6.s6_addr[12], 4);
      return own_v4(ntohl(mapped));
    }
  }
  return false;
}

}  // namespace

Result<std::vector<Source>> add_source(App& app, std::string_view raw_name,
                                       std::string_view raw_url, Registrar from) {
  const std::string name(text::trim_white_space(raw_name));
  if (!valid_name(name))
    return fail("a source name must be letters, numbers, - or _ (it becomes device net:<name>)");
  if (name.size() > MAX_SOURCE_NAME_BYTES)
    return fail("a source name may be at most " + std::to_string(MAX_SOURCE_NAME_BYTES) +
                " characters long");
  const std::string url(text::trim_white_space(raw_url));
  if (url.size() > MAX_URL_BYTES) {
    return fail("a camera URL may be at most " + std::to_string(MAX_URL_BYTES) +
                " bytes long (this one has " + std::to_string(url.size()) + ")");
  }
  if (text::has_space_or_control(url))
    return fail("a camera URL may not contain spaces or control characters");
  if (!camera_url(url))
    return fail("'" + url + "' is not a camera URL — expected http://, https:// or rtsp://");
  // Only a network registration is checked this way; a local one may name this computer.
  if (from == Registrar::network && names_this_computer(url_host(url))) {
    return fail("'" + url_host(url) +
                "' is this computer or a link-local address: a camera registered from the "
                "network must be another device on it");
  }

  SaveTurn turn;
  // Replacing an existing name does not grow the list, so it is allowed even at MAX_SOURCES; a new
  // 65th name is refused.
  auto copy = app.store.with([&](Store& store) -> std::optional<Store> {
    const bool known = std::any_of(store.sources.begin(), store.sources.end(),
                                   [&](const Source& s) { return s.name == name; });
    if (!known && store.sources.size() >= MAX_SOURCES) return std::nullopt;
    // The old entry is removed and the new one appended, so a replaced source moves to the end of
    // the list.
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
  // Source names are matched exactly, with no trimming or case folding.
  if (url) return std::move(*url);
  return api_error(404, "no camera source named '" + name +
                            "'. Register it first, e.g. ombrix add-source " + name +
                            " http://192.168.1.50:8080/shot.jpg");
}

}  // namespace ombrix::api
