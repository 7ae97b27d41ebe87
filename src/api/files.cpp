// settings.json and state.json: where they live, reading them back, and
// replacing them so that a crash or a full disk never leaves half a file.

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

// Far above any file the program writes, and small enough to hold in memory.
constexpr std::size_t MAX_FILE_BYTES = 16 << 20;

// Loading happens at start, which is also when the temporary files of a run
// that crashed mid-save are cleared.
template <class T>
T load_record(const std::string& path) {
  file::clear_stale_temporaries(path);
  const auto text = file::read_whole(path, MAX_FILE_BYTES);
  if (!text) return T{};
  auto record = json::read_document<T>(*text);
  if (!record) return T{};
  return std::move(record).value();
}

// Saves of one file are written one at a time, and a save whose copy was
// handed over before one already written is dropped: the file keeps the copy
// that was handed over last.
struct WriteSlot {
  std::mutex writing;
  std::uint64_t issued = 0;   // guarded by Slots::mutex
  std::uint64_t written = 0;  // guarded by writing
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

  std::lock_guard lock(slot.writing);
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

void remember_screen_token(App& app, const std::string& token) {
  SaveTurn turn;
  auto copy = app.store.with([&](Store& store) -> std::optional<Store> {
    if (store.screenRestoreToken == token) return std::nullopt;
    store.screenRestoreToken = token;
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

}  // namespace ombrix::api
