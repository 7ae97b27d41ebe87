#pragma once
// How the kept records read from and turn into JSON: the fields in their
// order with their keys. Include this wherever one of them is read from a
// body or a file, or written out.

#include <string_view>
#include <tuple>

#include "api/records.hpp"
#include "platform/json/read.hpp"

namespace ombrix::json {

template <>
struct Fields<api::Settings> {
  static constexpr std::string_view name = "Settings";
  static constexpr auto list = std::tuple{
      field("device", &api::Settings::device),
      field("width", &api::Settings::width),
      field("height", &api::Settings::height),
      field("focusOnStart", &api::Settings::focusOnStart),
      field("startMinimised", &api::Settings::startMinimised),
  };
};

// A source is only ever registered whole: neither field has a default.
template <>
struct Fields<api::Source> {
  static constexpr std::string_view name = "Source";
  static constexpr auto list = std::tuple{
      required("name", &api::Source::name),
      required("url", &api::Source::url),
  };
};

template <>
struct Fields<api::Store> {
  static constexpr std::string_view name = "Store";
  static constexpr auto list = std::tuple{
      field("screenRestoreToken", &api::Store::screenRestoreToken),
      field("sources", &api::Store::sources),
  };
};

}  // namespace ombrix::json
