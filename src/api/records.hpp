#pragma once
// The records that the program keeps between runs: the user's choices
// (settings.json) and what the program remembers for itself (state.json).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace ombrix::api {

// A place in the order of the saves of one file. Taken in the same critical
// section as the change that is saved, it makes the file end with the copy
// of the change made last, whichever write runs first.
struct SaveTurn {
  std::string path;
  std::uint64_t ticket = 0;
};

struct Settings {
  std::string device;
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  bool focusOnStart = false;
  bool startMinimised = false;

  bool operator==(const Settings&) const = default;

  static std::string path();
  // The file's record, or the defaults when it is missing, is not a regular
  // file, or does not read as the record.
  static Settings load();
  static SaveTurn save_turn();
  static Status<> save(const Settings& settings, const SaveTurn& turn);
  static Status<> save(const Settings& settings);  // in a turn taken now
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
  static SaveTurn save_turn();
  static Status<> save(const Store& store, const SaveTurn& turn);
  static Status<> save(const Store& store);  // in a turn taken now
};

}  // namespace ombrix::api
