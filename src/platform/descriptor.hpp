#pragma once
// The one owner of a file descriptor: closed exactly once, by whoever handed
// it out (the system, or a seam that stands in for it in tests).

#include <utility>

namespace ombrix {

// What gives descriptors back. The libc contract: 0, or -1 with errno set.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual int close(int fd) = 0;
};

// Closes through ::close.
Closer& system_closer();

// Marks a descriptor close-on-exec, for one made by an interface that cannot
// ask for it (a socket or an accepted connection): a child process (a capture
// pipeline) must not hold a port or a connection open after we let it go.
void keep_from_children(int fd) noexcept;

// Raises the soft limit on open descriptors to the hard one, so that a desktop
// session's usual 1,024 does not bound the program below what the system
// allows it. Gives the soft limit in force afterwards.
unsigned long raise_descriptor_limit() noexcept;

// Whether a connection just accepted on `fd` leaves the program's reserve
// alone: the highest descriptor numbers (32 to 64, a quarter of a limit between)
// are kept for the program's own work (files, pipes to a capture program, a
// bus connection), which must never find them all taken by clients.
// Descriptors are handed out lowest first, so a connection given one of the
// reserved numbers means that every lower one is in use.
bool outside_reserve(int fd) noexcept;

class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : Descriptor(system_closer(), fd) {}
  Descriptor(Closer& closer, int fd) : closer_(&closer), fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : closer_(other.closer_), fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      closer_ = other.closer_;
      fd_ = other.release();
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

  // Gives the descriptor up whatever the close reports.
  void reset() noexcept;

  // For a writer: closing can report a failed write-back. Gives 0 or the
  // errno of the failure; the descriptor is given up either way.
  int close();

 private:
  Closer* closer_ = nullptr;
  int fd_ = -1;
};

}  // namespace ombrix
