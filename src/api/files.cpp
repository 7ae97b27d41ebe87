// settings.json and state.json: where they live, reading them back, and
// replacing them so that a crash or a full disk never leaves half a file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/app.hpp"
#include "api/records.hpp"
#include "api/records_json.hpp"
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

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closing can report a failed write-back, so the writer asks for it.
  int close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

std::optional<std::string> read_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string text;
  char chunk[8192];
  for (;;) {
    const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    if (got == 0) return text;
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    text.append(chunk, static_cast<std::size_t>(got));
  }
}

template <class T>
T load_record(const std::string& path) {
  const auto text = read_file(path);
  if (!text) return T{};
  auto record = json::read_document<T>(*text);
  if (!record) return T{};
  return std::move(record).value();
}

// Gives 0 or the errno of the failure. Tries the directory itself first and
// its parents only when they are missing, so the error is the one for the
// component that is really in the way.
int make_dirs(const std::string& dir) {
  if (dir.empty()) return 0;
  if (::mkdir(dir.c_str(), 0777) == 0) return 0;
  int error = errno;
  if (error == ENOENT) {
    const std::string parent = parent_of(dir);
    if (!parent.empty() && parent.size() < dir.size()) {
      if (const int parent_error = make_dirs(parent)) return parent_error;
    }
    if (::mkdir(dir.c_str(), 0777) == 0) return 0;
    error = errno;
  }
  struct stat info {};
  if (::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return 0;
  return error;
}

// A symbolic link to the file (kept with other dotfiles, say) stays a link:
// the file it points to is the one replaced.
std::string replacement_target(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string target(resolved);
  std::free(resolved);
  return target;
}

int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t put = ::write(fd, text.data(), text.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(put));
  }
  return 0;
}

// Gives 0 or the errno of the failure. The text goes to a new file beside the
// target, reaches the disk, and only then takes the target's name.
int replace_file(const std::string& path, std::string_view text) {
  static std::atomic<std::uint64_t> counter{0};
  const std::string target = replacement_target(path);
  // A name left behind by a crashed run with the same process id is passed over.
  std::string temporary;
  int fd_number = -1;
  for (int attempt = 0; attempt < 100 && fd_number < 0; ++attempt) {
    temporary = target + "." + std::to_string(::getpid()) + "." +
                std::to_string(counter.fetch_add(1)) + ".tmp";
    fd_number = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_number < 0 && errno != EEXIST) break;
  }
  if (fd_number < 0) return errno;
  Fd fd(fd_number);
  struct stat old {};
  if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    // Someone who narrowed the file's permissions wants them kept.
    (void)::fchmod(fd.get(), old.st_mode & 07777);
  }
  int error = write_all(fd.get(), text);
  if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
  if (fd.close() != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return error;
  }
  // The rename itself lasts through a crash only once the directory is synced.
  std::string dir_path = parent_of(target);
  if (dir_path.empty()) dir_path = ".";
  Fd dir(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) (void)::fsync(dir.get());
  return 0;
}

// Saves of one file are written one at a time, and a save whose copy was
// handed over before one already written is dropped: the file keeps the copy
// that was handed over last.
struct WriteSlot {
  std::mutex writing;
  std::uint64_t issued = 0;   // guarded by slots_mutex
  std::uint64_t written = 0;  // guarded by writing
};

WriteSlot& slot_for(const std::string& path, std::uint64_t& ticket) {
  static std::mutex slots_mutex;
  static std::map<std::string, std::unique_ptr<WriteSlot>> slots;
  std::lock_guard lock(slots_mutex);
  auto& slot = slots[path];
  if (!slot) slot = std::make_unique<WriteSlot>();
  ticket = ++slot->issued;
  return *slot;
}

template <class T>
Status<> save_record(const std::string& path, const T& record) {
  std::uint64_t ticket = 0;
  WriteSlot& slot = slot_for(path, ticket);
  const std::string text = json::write_pretty(json::to_ordered(record));

  if (const int error = make_dirs(parent_of(path))) return fail(text::os_error_text(error));

  std::lock_guard lock(slot.writing);
  if (ticket < slot.written) return Done{};
  if (const int error = replace_file(path, text)) {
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

Status<> Settings::save(const Settings& settings) {
  return save_record(path(), settings);
}
Status<> Store::save(const Store& store) {
  return save_record(path(), store);
}

void remember_screen_token(App& app, const std::string& token) {
  auto copy = app.store.with([&](Store& store) -> std::optional<Store> {
    if (store.screenRestoreToken == token) return std::nullopt;
    store.screenRestoreToken = token;
    return store;
  });
  if (!copy) return;
  const auto saved = Store::save(*copy);
  if (!saved) {
    const std::string line = "[ombrix] could not persist screen token: " + saved.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

}  // namespace ombrix::api
