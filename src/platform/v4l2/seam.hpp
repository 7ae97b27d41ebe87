#pragma once
// Every call of the camera library that reaches the kernel passes through one
// Seam. The production seam is plain libc; a test installs its own (the
// simulated camera) so that the same library code runs without hardware.
//
// The production seam deliberately uses only open/read/close for /sys files
// and opendir/readdir/closedir for /dev, so that a preload library has few
// entry points to intercept.

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/descriptor.hpp"
#include "platform/result.hpp"

namespace ombrix::v4l2 {

// One entry of a directory listing. An entry that the system could not read
// is reported with `readable` false, so that the caller decides to skip it.
struct DirectoryEntry {
  std::string name;  // raw bytes of the file name, not necessarily UTF-8
  bool readable = true;
};

class Seam : public Closer {
 public:
  // The libc contract: -1 with errno set on failure.
  virtual int open(const char* path, int flags) = 0;
  int close(int fd) override = 0;
  virtual int ioctl(int fd, unsigned long request, void* argument) = 0;
  virtual void* mmap(void* address, std::size_t length, int protection, int flags, int fd,
                     off_t offset) = 0;
  virtual int munmap(void* address, std::size_t length) = 0;
  virtual int poll(pollfd* fds, nfds_t count, int timeout_ms) = 0;
  virtual ssize_t read(int fd, void* buffer, std::size_t count) = 0;

  // The entries of a directory in the order the system yields them; fails
  // (with the OS text) when the directory cannot be opened.
  virtual Result<std::vector<DirectoryEntry>> list_directory(const char* path) = 0;
};

// The seam that talks to the kernel.
Seam& libc_seam();

// The seam the library uses now (the libc seam unless a test installed one).
Seam& seam();

// Installs `replacement` process-wide (nullptr restores libc) and answers the
// previous one. A camera keeps the seam it was opened with until it closes,
// so a replacement must outlive the cameras opened through it.
Seam* set_seam(Seam* replacement);

// Installs a seam for the lifetime of the object, then puts the previous back.
class ScopedSeam {
 public:
  explicit ScopedSeam(Seam& replacement) : previous_(set_seam(&replacement)) {}
  ~ScopedSeam() { set_seam(previous_); }
  ScopedSeam(const ScopedSeam&) = delete;
  ScopedSeam& operator=(const ScopedSeam&) = delete;

 private:
  Seam* previous_;
};

// A descriptor owned by one seam, closed through it exactly once.
using Descriptor = ombrix::Descriptor;

// A memory mapping owned by one seam, unmapped exactly once.
class Mapping {
 public:
  Mapping() = default;
  Mapping(Seam& seam, void* address, std::size_t length)
      : seam_(&seam), address_(address), length_(length) {}
  Mapping(Mapping&& other) noexcept
      : seam_(other.seam_), address_(other.address_), length_(other.length_) {
    other.address_ = nullptr;
  }
  Mapping& operator=(Mapping&& other) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() { reset(); }

  const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(address_); }
  std::size_t size() const { return length_; }
  void reset() noexcept;

 private:
  Seam* seam_ = nullptr;
  void* address_ = nullptr;
  std::size_t length_ = 0;
};

// "what: OS text (os error N)", the form of every reason that carries errno.
std::string os_error(std::string_view what, int error_number);

}  // namespace ombrix::v4l2
