// Files read whole and files replaced whole.

#include "platform/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

#include "platform/descriptor.hpp"
#include "platform/text.hpp"

namespace ombrix::file {
namespace {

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

// "<target>.<pid>.<n>.tmp": the process id tells whose it is once it is stale.
std::string temporary_name(const std::string& target, pid_t pid, std::uint64_t n) {
  return target + "." + std::to_string(pid) + "." + std::to_string(n) + ".tmp";
}

// The process id in a temporary name of ours for `base`, or none.
std::optional<pid_t> temporary_owner(std::string_view name, std::string_view base) {
  if (!name.starts_with(base) || !name.ends_with(".tmp")) return std::nullopt;
  name = name.substr(base.size(), name.size() - base.size() - 4);
  if (!name.starts_with('.')) return std::nullopt;
  name.remove_prefix(1);
  const auto dot = name.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto pid = text::parse_decimal(name.substr(0, dot), std::numeric_limits<pid_t>::max(),
                                       text::Plus::refused);
  const auto n = text::parse_decimal(
      name.substr(dot + 1), std::numeric_limits<std::uint64_t>::max(), text::Plus::refused);
  if (!pid || !n || *pid == 0) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

bool running(pid_t pid) {
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

}  // namespace

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The directory that holds a file's entry, "." for a bare name. Built rather
// than assigned: GCC 12 at -O3 misreads assigning a literal to a string that
// may be empty as an overlapping copy (-Wrestrict).
std::string directory_of(const std::string& path) {
  std::string parent = parent_of(path);
  return parent.empty() ? std::string(1, '.') : parent;
}

// Tries the directory itself first and its parents only when they are
// missing, so the error is the one for the component that is really in the way.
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

// Opening does not wait for a FIFO's writer, and the type is checked on what
// was opened, so a file swapped in between cannot slip past.
Result<std::string, int> read_whole(const std::string& path, std::size_t limit) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return fail(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(errno);
  if (!S_ISREG(info.st_mode)) return fail(EINVAL);
  if (static_cast<std::uintmax_t>(info.st_size) > limit) return fail(EFBIG);
  std::string text;
  text.reserve(static_cast<std::size_t>(info.st_size));
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    if (got == 0) return text;
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    // The file may grow while it is read.
    if (static_cast<std::size_t>(got) > limit - text.size()) return fail(EFBIG);
    text.append(chunk, static_cast<std::size_t>(got));
  }
}

int replace(const std::string& path, std::string_view text) {
  static std::atomic<std::uint64_t> counter{0};
  const std::string target = replacement_target(path);
  // A name left behind by a crashed run with the same process id is passed over.
  std::string temporary;
  Descriptor fd;
  for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
    temporary = temporary_name(target, ::getpid(), counter.fetch_add(1));
    fd = Descriptor(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd.valid() && errno != EEXIST) break;
  }
  if (!fd.valid()) return errno;
  struct stat old {};
  if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    // Someone who narrowed the file's permissions wants them kept.
    (void)::fchmod(fd.get(), old.st_mode & 07777);
  }
  int error = write_all(fd.get(), text);
  if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
  if (const int closed = fd.close(); closed != 0 && error == 0) error = closed;
  if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return error;
  }
  // The rename itself lasts through a crash only once the directory is synced.
  const std::string dir_path = directory_of(target);
  Descriptor dir(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) (void)::fsync(dir.get());
  return 0;
}

void clear_stale_temporaries(const std::string& path) {
  const std::string target = replacement_target(path);
  // A bare name has no '/', and npos + 1 is the start of the name.
  const std::string base = target.substr(target.rfind('/') + 1);
  const std::string dir_path = directory_of(target);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(dir_path.c_str()), ::closedir);
  if (!dir) return;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(dir.get())) {
    const auto owner = temporary_owner(entry->d_name, base);
    if (!owner || *owner == self || running(*owner)) continue;
    (void)::unlinkat(::dirfd(dir.get()), entry->d_name, 0);
  }
}

}  // namespace ombrix::file
