#pragma once
// The records that requests bring: the query of the frame and controls routes
// and the JSON bodies of the routes that take one, with the keys they are
// read by. The kept records that a request may also bring whole (`Settings`,
// `Source`) live in records.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/json/read.hpp"

namespace ombrix::api {

// How a request names its device: the query of GET /api/frame.jpg and GET
// /api/controls, and the body of POST /api/focus.
struct Ask {
  std::optional<std::string> device;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
};

// The body of POST /api/controls.
struct SetBody {
  std::optional<std::string> device;
  std::string name;
  std::int64_t value = 0;
};

// The body of POST /api/sources/remove.
struct RemoveBody {
  std::string name;
};

// The body of POST /api/screen/record.
struct RecordBody {
  std::optional<std::uint32_t> secs;  // none: 5
  std::optional<std::string> format;  // none: "webm"
};

}  // namespace ombrix::api

namespace ombrix::json {

template <>
struct Fields<api::Ask> {
  static constexpr std::string_view name = "Ask";
  static constexpr auto list = std::tuple{
      field("device", &api::Ask::device),
      field("width", &api::Ask::width),
      field("height", &api::Ask::height),
  };
};

template <>
struct Fields<api::SetBody> {
  static constexpr std::string_view name = "SetBody";
  static constexpr auto list = std::tuple{
      field("device", &api::SetBody::device),
      required("name", &api::SetBody::name),
      required("value", &api::SetBody::value),
  };
};

template <>
struct Fields<api::RemoveBody> {
  static constexpr std::string_view name = "RemoveBody";
  static constexpr auto list = std::tuple{required("name", &api::RemoveBody::name)};
};

template <>
struct Fields<api::RecordBody> {
  static constexpr std::string_view name = "RecordBody";
  static constexpr auto list = std::tuple{
      field("secs", &api::RecordBody::secs),
      field("format", &api::RecordBody::format),
  };
};

}  // namespace ombrix::json
