#include <malloc.h>

#include <csignal>

#include "lib/run.hpp"
#include "platform/descriptor.hpp"

int main() {
  // Every thread that frees a frame would otherwise get an allocator arena of
  // its own, and each arena keeps its last freed frames: with the blocking
  // pool's 32 threads that is tens of megabytes held after a burst of frames.
  // Two arenas keep that to a few frames; small allocations go through each
  // thread's own cache and seldom meet at an arena's lock.
  mallopt(M_ARENA_MAX, 2);
  // Writing to a closed socket gives an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  // A save that meets the file-size limit fails with EFBIG, as on a full disk,
  // instead of ending the program.
  std::signal(SIGXFSZ, SIG_IGN);
  // Clients, cameras and capture programs all take descriptors; the system's
  // own bound is the one that should hold.
  ombrix::raise_descriptor_limit();
  ombrix::lib::run();
}
