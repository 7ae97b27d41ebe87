#pragma once
// The replies that route handlers build: JSON values, typed records and errors.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "api/records.hpp"
#include "platform/http/message.hpp"
#include "platform/result.hpp"
#include "platform/runtime/runtime.hpp"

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

// JSON already written compact, as json_reply would write it, as 200.
http::Reply compact_json_reply(std::string body);

// The settings as a typed record, in field order, or the error.
http::Reply settings_reply(const ApiResult<Settings>& result);

// A module's refusal is the caller's to mend: 400 with the module's message.
template <class T>
ApiResult<T> module_outcome(Result<T> result) {
  if (!result) return api_error(400, std::move(result).error());
  return std::move(result).value();
}

// A job on the blocking pool that failed itself (it panicked or was
// cancelled) is the server's fault: 500 with the runtime's text.
template <class T>
ApiResult<T> job_outcome(Result<T, runtime::JobFailure> job) {
  if (!job) return api_error(500, std::move(job).error().text);
  return std::move(job).value();
}

// A job that ran a module's work: the job's failure first, then the module's.
template <class T>
ApiResult<T> job_outcome(Result<Result<T>, runtime::JobFailure> job) {
  if (!job) return api_error(500, std::move(job).error().text);
  return module_outcome(std::move(job).value());
}

}  // namespace ombrix::api
