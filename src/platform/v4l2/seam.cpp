#include "platform/v4l2/seam.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/text.hpp"

namespace ombrix::v4l2 {
namespace {

// Stop after this many consecutive failed reads of one directory: an entry
// that cannot be read is skipped, a directory that keeps failing is not a
// source of endless entries.
constexpr int kMaxConsecutiveDirectoryErrors = 8;

// Each call forwards straight to libc and keeps no state of its own, so a
// preload library that interposes these symbols sees exactly the program's calls.
class LibcSeam final : public Seam {
 public:
  int open(const char* path, int flags) override { return ::open(path, flags); }
  int close(int fd) override { return ::close(fd); }
  int ioctl(int fd, unsigned long request, void* argument) override {
    return ::ioctl(fd, request, argument);
  }
  void* mmap(void* address, std::size_t length, int protection, int flags, int fd,
             off_t offset) override {
    return ::mmap(address, length, protection, flags, fd, offset);
  }
  int munmap(void* address, std::size_t length) override { return ::munmap(address, length); }
  int poll(pollfd* fds, nfds_t count, int timeout_ms) override {
    return ::poll(fds, count, timeout_ms);
  }
  ssize_t read(int fd, void* buffer, std::size_t count) override {
    return ::read(fd, buffer, count);
  }

  Result<std::vector<DirectoryEntry>> list_directory(const char* path) override {
    DIR* directory = ::opendir(path);
    if (directory == nullptr) return fail(os_error(std::string("cannot list ") + path, errno));
    std::vector<DirectoryEntry> entries;
    int consecutive_errors = 0;
    while (consecutive_errors < kMaxConsecutiveDirectoryErrors) {
      errno = 0;
      const dirent* entry = ::readdir(directory);
      if (entry == nullptr) {
        if (errno == 0) break;
        entries.push_back({"", false});
        ++consecutive_errors;
        continue;
      }
      consecutive_errors = 0;
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      entries.push_back({std::move(name), true});
    }
    ::closedir(directory);
    return entries;
  }
};

LibcSeam& the_libc_seam() {
  static LibcSeam instance;
  return instance;
}

std::atomic<Seam*> installed{nullptr};

}  // namespace

Seam& libc_seam() {
  return the_libc_seam();
}

Seam& seam() {
  Seam* current = installed.load(std::memory_order_acquire);
  return current != nullptr ? *current : the_libc_seam();
}

Seam* set_seam(Seam* replacement) {
  return installed.exchange(replacement, std::memory_order_acq_rel);
}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  if (this != &other) {
    reset();
    seam_ = other.seam_;
    address_ = other.address_;
    length_ = other.length_;
    other.address_ = nullptr;
  }
  return *this;
}

void Mapping::reset() noexcept {
  if (address_ == nullptr) return;
  void* address = address_;
  address_ = nullptr;
  try {
    seam_->munmap(address, length_);
  } catch (...) {
    // As with close: the mapping is abandoned either way.
  }
}

std::string os_error(std::string_view what, int error_number) {
  return std::string(what) + ": " + text::os_error_text(error_number);
}

}  // namespace ombrix::v4l2
