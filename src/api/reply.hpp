#pragma once
// The replies that route handlers build: JSON values, typed records and errors.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "api/records.hpp"
#include "platform/http/message.hpp"
#include "platform/result.hpp"

namespace ombrix::api {

// The failure of a route handler: a status and a whole sentence for the reader.
struct ApiError {
  std::uint16_t status;
  std::string message;
};

template <class T>
using ApiResult = Result<T, ApiError>;

inline Failure<ApiError> api_error(std::uint16_t status, std::string message) {
  return {ApiError{status, std::move(message)}};
}

http::Reply error_response(const ApiError& error);

// A free JSON value (keys sorted) as 200, or the error.
http::Reply json_reply(const ApiResult<nlohmann::json>& result);

// The settings as a typed record, in field order, or the error.
http::Reply settings_reply(const ApiResult<Settings>& result);

}  // namespace ombrix::api
