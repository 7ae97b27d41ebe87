/*
 * Turns route results into JSON replies through json_body, which sets status, content-type and
 * body. An error becomes {"error": message} under the error's own status, and a value becomes 200
 * with compact JSON.
 */
#include "api/reply.hpp"

#include "api/records_json.hpp"
#include "platform/json/write.hpp"

namespace ombrix::api {
namespace {

http::Reply json_body(unsigned status, std::string body) {
  http::Reply reply;
  reply.status = status;
  reply.add_header("content-type", "application/json");
  reply.body = std::move(body);
  return reply;
}

}  // namespace

http::Reply error_response(const ApiError& error) {
  return json_body(error.status, json::write_compact(nlohmann::json{{"error", error.message}}));
}

http::Reply json_reply(const ApiResult<nlohmann::json>& result) {
  if (!result) return error_response(result.error());
  return json_body(200, json::write_compact(result.value()));
}

http::Reply compact_json_reply(std::string body) {
  return json_body(200, std::move(body));
}

http::Reply settings_reply(const ApiResult<Settings>& result) {
  if (!result) return error_response(result.error());
  // to_ordered writes the record's fields in their declared order rather than sorted.
  return json_body(200, json::write_compact(json::to_ordered(result.value())));
}

}  // namespace ombrix::api
