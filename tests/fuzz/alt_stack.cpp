// AddressSanitizer asks for the signal stack on every throw and before every
// call of a function that does not return (the JSON reader's faults, say), by
// a system call that costs more than the rest of the throw. This definition
// takes the place of its interceptor in the fuzz targets: it asks the system
// once per thread, keeps what each thread set, and tells whether the thread
// runs on that stack as the system does, from where its stack pointer is.

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace {

struct Known {
  bool valid = false;
  stack_t stack{};
};

thread_local Known known;

__attribute__((no_sanitize("coverage"))) int system_sigaltstack(const stack_t* set,
                                                                  stack_t* old) {
  return static_cast<int>(::syscall(SYS_sigaltstack, set, old));
}

__attribute__((no_sanitize("coverage"))) bool on(const stack_t& stack) {
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  const auto low = reinterpret_cast<std::uintptr_t>(stack.ss_sp);
  return here > low && here <= low + stack.ss_size;
}

}  // namespace

extern "C" __attribute__((no_sanitize("coverage"))) int sigaltstack(const stack_t* set, stack_t* old) {
  if (set != nullptr || !known.valid) {
    stack_t now;
    if (system_sigaltstack(set, &now) != 0) return -1;
    if (old != nullptr) *old = now;
    if (system_sigaltstack(nullptr, &known.stack) != 0) {
      known.valid = false;
      return 0;
    }
    known.stack.ss_flags &= ~SS_ONSTACK;
    known.valid = true;
    return 0;
  }
  if (old != nullptr) {
    *old = known.stack;
    if (!(old->ss_flags & SS_DISABLE) && on(*old)) old->ss_flags |= SS_ONSTACK;
  }
  return 0;
}
