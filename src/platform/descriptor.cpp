#include "platform/descriptor.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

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

unsigned long raise_descriptor_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised{limit.rlim_max, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<unsigned long>(limit.rlim_cur);
}

bool outside_reserve(int fd) noexcept {
  rlimit limit{};
  if (fd < 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return true;
  const auto soft = static_cast<unsigned long>(limit.rlim_cur);
  const unsigned long reserve = std::clamp(soft / 4, 32ul, 64ul);
  return static_cast<unsigned long>(fd) + reserve < soft;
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
