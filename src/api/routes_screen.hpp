#pragma once
// POST /api/screen/record: a few seconds of the desktop as a video file.

#include "platform/asio.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "api/app.hpp"
#include "platform/http/message.hpp"
#include "platform/json/read.hpp"
#include "platform/result.hpp"

namespace ombrix::api {

struct RecordBody {
  std::optional<std::uint32_t> secs;  // none: 5
  std::optional<std::string> format;  // none: "webm"
};

// The request's JSON body, or the reply that refuses it.
Result<RecordBody, http::Reply> record_body_from_request(http::Request& request);

// 200 with the file and its content type, or 400 with the message.
boost::asio::awaitable<http::Reply> handle_screen_record(AppHandle app, RecordBody body);

}  // namespace ombrix::api

namespace ombrix::json {
template <>
struct Fields<api::RecordBody> {
  static constexpr auto list = std::tuple{
      field("secs", &api::RecordBody::secs),
      field("format", &api::RecordBody::format),
  };
};
}  // namespace ombrix::json
