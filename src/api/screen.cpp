#include "api/screen.hpp"

#include "screen/grab.hpp"

namespace ombrix::screen {
namespace {

std::optional<std::string> stored_token(api::App& app) {
  return app.store.with([](api::Store& store) { return store.screenRestoreToken; });
}

void keep_token(api::App& app, const std::optional<std::string>& token) {
  if (token) api::remember_screen_token(app, *token);
}

}  // namespace

boost::asio::awaitable<Result<std::string>> grab_frame(api::App& app, portal::Limits limits) {
  auto grabbed = co_await grab_screen(stored_token(app), limits);
  if (!grabbed) co_return fail(std::move(grabbed.error()));
  keep_token(app, grabbed->restore_token);
  co_return std::move(grabbed->bytes);
}

boost::asio::awaitable<Result<Recording>> record(api::App& app, std::optional<std::uint32_t> secs,
                                                 std::optional<std::string> format,
                                                 portal::Limits limits) {
  auto recorded = co_await record_screen(stored_token(app), secs, std::move(format), limits);
  if (!recorded) co_return fail(std::move(recorded.error()));
  keep_token(app, recorded->restore_token);
  co_return recorded;
}

}  // namespace ombrix::screen
