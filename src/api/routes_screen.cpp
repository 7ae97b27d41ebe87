#include "api/routes_screen.hpp"

#include "api/reply.hpp"
#include "api/screen.hpp"
#include "platform/http/decode.hpp"

namespace ombrix::api {

Result<RecordBody, http::Reply> record_body_from_request(http::Request& request) {
  return http::decode_json<RecordBody>(request);
}

boost::asio::awaitable<http::Reply> handle_screen_record(AppHandle app, RecordBody body) {
  auto recorded = co_await screen::record(*app, body.secs, std::move(body.format));
  if (!recorded) co_return error_response(ApiError{400, std::move(recorded.error())});
  co_return http::bytes_reply(200, std::move(recorded->content_type), std::move(recorded->bytes));
}

}  // namespace ombrix::api
