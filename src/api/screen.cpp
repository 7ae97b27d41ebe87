#include "api/screen.hpp"

#include "screen/grab.hpp"
#include "screen/portal.hpp"

namespace ombrix::screen {
namespace {

// The stored token when it is one a portal could have handed out; one that is
// not (a file edited by hand, or grown past reason) is dropped unoffered.
std::optional<std::string> stored_token(api::App& app) {
  auto token = app.store.with([](api::Store& store) { return store.screenRestoreToken; });
  if (token && !sane_restore_token(*token)) {
    api::forget_screen_token(app, *token);
    return std::nullopt;
  }
  return token;
}

void keep_token(api::App& app, const std::optional<std::string>& token) {
  if (token && sane_restore_token(*token)) api::remember_screen_token(app, *token);
}

// One capture with the stored token. A token the portal refuses is dropped,
// and the capture asks once more without it.
template <class Capture>
auto with_token(api::App& app, Capture capture) -> decltype(capture(std::optional<std::string>())) {
  auto token = stored_token(app);
  auto captured = co_await capture(token);
  if (captured || !token || !refused_by_portal(captured.error())) co_return captured;
  api::forget_screen_token(app, *token);
  co_return co_await capture(std::nullopt);
}

}  // namespace

boost::asio::awaitable<Result<std::string>> grab_frame(api::App& app, portal::Limits limits) {
  auto grabbed = co_await with_token(app, [limits](std::optional<std::string> token) {
    return grab_screen(std::move(token), limits);
  });
  if (!grabbed) co_return fail(std::move(grabbed.error()));
  keep_token(app, grabbed->restore_token);
  co_return std::move(grabbed->bytes);
}

boost::asio::awaitable<Result<Recording>> record(api::App& app, std::optional<std::uint32_t> secs,
                                                 std::optional<std::string> format,
                                                 portal::Limits limits) {
  auto recorded = co_await with_token(app, [&](std::optional<std::string> token) {
    return record_screen(std::move(token), secs, format, limits);
  });
  if (!recorded) co_return fail(std::move(recorded.error()));
  keep_token(app, recorded->restore_token);
  co_return recorded;
}

}  // namespace ombrix::screen
