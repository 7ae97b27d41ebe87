#include "platform/descriptor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace ombrix {
namespace {

class SystemCloser final : public Closer {
 public:
  int close(int fd) override { return ::close(fd); }
};

}  // namespace

Closer& system_closer() {
  static SystemCloser closer;
  return closer;
}

void keep_from_children(int fd) noexcept {
  // FD_CLOEXEC is the only descriptor flag there is.
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

void Descriptor::reset() noexcept {
  if (fd_ < 0) return;
  const int fd = release();
  try {
    closer_->close(fd);
  } catch (...) {
    // A close that throws (a test's seam may) still gives the descriptor up:
    // there is nobody to tell.
  }
}

int Descriptor::close() {
  if (fd_ < 0) return 0;
  // Linux frees the descriptor even when close fails, so it is never retried.
  return closer_->close(release()) == 0 ? 0 : errno;
}

}  // namespace ombrix
