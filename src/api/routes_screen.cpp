// POST /api/screen/record: a few seconds of the desktop as a video file.
#include "api/reply.hpp"
#include "api/routes.hpp"
#include "api/screen.hpp"

namespace ombrix::api {

Handled handle_screen_record(AppHandle app, RecordBody body) {
  auto recorded = module_outcome(co_await screen::record(*app, body.secs, std::move(body.format)));
  if (!recorded) co_return error_response(recorded.error());
  co_return http::bytes_reply(200, recorded->content_type, std::move(recorded->bytes));
}

}  // namespace ombrix::api
