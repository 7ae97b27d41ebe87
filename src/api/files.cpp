// settings.json and state.json: where they live, reading them back, and
// replacing them so that a crash or a full disk never leaves half a file.

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/app.hpp"
#include "api/records.hpp"
#include "api/records_json.hpp"
#include "platform/file.hpp"
#include "platform/json/read.hpp"
#include "platform/json/write.hpp"
#include "platform/text.hpp"

namespace ombrix::api {

namespace {

std::string join(std::string base, std::string_view component) {
  if (!base.empty() && base.back() != '/') base += '/';
  base += component;
  return base;
}

// An empty variable still counts: it means the working directory.
std::string config_dir() {
  if (const char* value = std::getenv("XDG_CONFIG_HOME")) return value;
  if (const char* value = std::getenv("HOME")) return join(value, ".config");
  if (const char* value = std::getenv("USERPROFILE")) return join(value, ".config");
  return ".";
}

std::string file_path(std::string_view name) {
  return join(join(config_dir(), "ombrix"), name);
}

// Far above any file the program writes (the bounds on what a source and
// the screen token may hold keep state.json within a few megabytes), and
// small enough to hold in memory. A save that would pass it is refused: the
// file would not read back.
constexpr std::size_t MAX_FILE_BYTES = 16 << 20;

// Saves of one file are written one at a time, and a save whose copy was
// handed over before one already written is dropped: the file keeps the copy
// that was handed over last.
struct WriteSlot {
  std::mutex writing;
  std::uint64_t issued = 0;   // guarded by Slots::mutex
  std::uint64_t written = 0;  // guarded by writing
  // The file is there but did not load, and could not be moved aside: it is
  // the user's, and no save replaces it. Guarded by writing.
  bool kept_unread = false;
};

// The slot of each file. Its lock is taken under an App lock (by a turn) and
// never holds one itself.
struct Slots {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<WriteSlot>> by_path;
};

Slots& slots() {
  static Slots all;
  return all;
}

WriteSlot& slot_for(const std::string& path, std::uint64_t* ticket = nullptr) {
  Slots& all = slots();
  std::lock_guard lock(all.mutex);
  auto& slot = all.by_path[path];
  if (!slot) slot = std::make_unique<WriteSlot>();
  if (ticket != nullptr) *ticket = ++slot->issued;
  return *slot;
}

std::string base_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void say(const std::string& line) {
  const std::string text = "[ombrix] " + line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// A file that is there but does not load goes to a name beside it
// ("state.json.unread", then "state.json.unread-2" ...), never replacing
// anything, so that the next save cannot overwrite what the user had.
void say_moved_aside(const std::string& path, const std::string& why, const std::string& aside) {
  say(base_name(path) + " could not be read (" + why + "); it was moved to " + aside +
      " and the program starts without it");
}

void move_aside(const std::string& path, const std::string& why) {
  constexpr int NAMES = 100;
  for (int n = 1; n <= NAMES; ++n) {
    std::string aside = path + ".unread";
    if (n > 1) aside += "-" + std::to_string(n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      say_moved_aside(path, why, aside);
      return;
    }
    if (errno != EEXIST) break;
  }
  const int error = errno;
  WriteSlot& slot = slot_for(path);
  std::lock_guard lock(slot.writing);
  slot.kept_unread = true;
  say(base_name(path) + " could not be read (" + why + ") nor moved aside (" +
      text::os_error_text(error) + "); it is left as it is and nothing is saved over it");
}

// Loading happens at start, which is also when the temporary files of a run
// that crashed mid-save are cleared.
template <class T>
T load_record(const std::string& path) {
  file::clear_stale_temporaries(path);
  const auto text = file::read_whole(path, MAX_FILE_BYTES);
  if (!text) {
    if (text.error() != ENOENT) move_aside(path, text::os_error_text(text.error()));
    return T{};
  }
  auto record = json::read_document<T>(*text);
  if (!record) {
    move_aside(path, record.error().description);
    return T{};
  }
  return std::move(record).value();
}

SaveTurn take_turn(const std::string& path) {
  SaveTurn turn{path, 0};
  slot_for(path, &turn.ticket);
  return turn;
}

template <class T>
Status<> save_record(const T& record, const SaveTurn& turn) {
  const std::string& path = turn.path;
  const std::uint64_t ticket = turn.ticket;
  WriteSlot& slot = slot_for(path);
  const std::string text = json::write_pretty(json::to_ordered(record));

  if (const int error = file::make_dirs(file::parent_of(path)))
    return fail(text::os_error_text(error));

  if (text.size() > MAX_FILE_BYTES)
    return fail("write " + path + ": it would hold " + std::to_string(text.size()) +
                " bytes, more than the " + std::to_string(MAX_FILE_BYTES) +
                " the program reads back");

  std::lock_guard lock(slot.writing);
  if (slot.kept_unread)
    return fail("write " + path + ": the file there could not be read and is kept as it was");
  if (ticket < slot.written) return Done{};
  if (const int error = file::replace(path, text)) {
    return fail("write " + path + ": " + text::os_error_text(error));
  }
  slot.written = ticket;
  return Done{};
}

}  // namespace

std::string Settings::path() {
  return file_path("settings.json");
}
std::string Store::path() {
  return file_path("state.json");
}

Settings Settings::load() {
  return load_record<Settings>(path());
}
Store Store::load() {
  return load_record<Store>(path());
}

SaveTurn Settings::save_turn() {
  return take_turn(path());
}
SaveTurn Store::save_turn() {
  return take_turn(path());
}

Status<> Settings::save(const Settings& settings, const SaveTurn& turn) {
  return save_record(settings, turn);
}
Status<> Store::save(const Store& store, const SaveTurn& turn) {
  return save_record(store, turn);
}

Status<> Settings::save(const Settings& settings) {
  return save(settings, save_turn());
}
Status<> Store::save(const Store& store) {
  return save(store, save_turn());
}

namespace {

// Changes the kept token as `change` says (false: nothing to change) and
// saves state.json; a save that fails is said on standard error.
template <class F>
void change_screen_token(App& app, F change) {
  SaveTurn turn;
  auto copy = app.store.with([&](Store& store) -> std::optional<Store> {
    if (!change(store.screenRestoreToken)) return std::nullopt;
    turn = Store::save_turn();
    return store;
  });
  if (!copy) return;
  const auto saved = Store::save(*copy, turn);
  if (!saved) {
    const std::string line = "[ombrix] could not persist screen token: " + saved.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

}  // namespace

void remember_screen_token(App& app, const std::string& token) {
  change_screen_token(app, [&](std::optional<std::string>& kept) {
    if (kept == token) return false;
    kept = token;
    return true;
  });
}

void forget_screen_token(App& app, const std::string& token) {
  change_screen_token(app, [&](std::optional<std::string>& kept) {
    if (kept != token) return false;
    kept.reset();
    return true;
  });
}

}  // namespace ombrix::api
