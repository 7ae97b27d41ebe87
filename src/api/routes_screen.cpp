#include "api/routes_screen.hpp"

#include "api/reply.hpp"
#include "api/screen.hpp"

namespace ombrix::api {

boost::asio::awaitable<http::Reply> handle_screen_record(AppHandle app, RecordBody body) {
  auto recorded = co_await screen::record(*app, body.secs, std::move(body.format));
  if (!recorded) co_return error_response(ApiError{400, std::move(recorded.error())});
  co_return http::bytes_reply(200, recorded->content_type, std::move(recorded->bytes));
}

}  // namespace ombrix::api
