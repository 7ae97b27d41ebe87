#pragma once
// The records that the program keeps between runs: the user's choices
// (settings.json) and what the program remembers for itself (state.json).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace ombrix::api {

struct Settings {
  std::string device;
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  bool focusOnStart = false;
  bool startMinimised = false;

  bool operator==(const Settings&) const = default;

  static std::string path();
  static Settings load();
  static Status<> save(const Settings& settings);
};

struct Source {
  std::string name;
  std::string url;

  bool operator==(const Source&) const = default;
};

struct Store {
  std::optional<std::string> screenRestoreToken;
  std::vector<Source> sources;

  bool operator==(const Store&) const = default;

  static std::string path();
  static Store load();
  static Status<> save(const Store& store);
};

}  // namespace ombrix::api
