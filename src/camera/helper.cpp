/*
 * Lends one lasting thread to one task at a time through an atomic phase word. offer publishes a
 * task, serve runs it and marks it finished, and reclaim by the same caller waits for that and
 * sets idle again.
 */
#include "camera/helper.hpp"

#include <sched.h>

#include <atomic>
#include <system_error>
#include <thread>
#include <type_traits>

namespace ombrix::camera {

namespace {

bool one_processor() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // A failed affinity query counts as more than one processor.
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  return CPU_COUNT(&allowed) <= 1;
}

}  // namespace

Helper* Helper::available() {
  // The thread waits on the helper until the process ends, so the helper must
  // outlive every destructor run at exit: it has none to run.
  static_assert(std::is_trivially_destructible_v<Helper>);
  static Helper helper;
  // Runs once: a failed thread start is remembered and never retried, while the processor check
  // repeats on each call.
  static const bool started = [] {
    try {
      std::thread([] { helper.serve(); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }();
  if (!started || one_processor()) return nullptr;
  return &helper;
}

bool Helper::offer(void (*run)(void*), void* context) {
  int expected = idle;
  if (!phase_.compare_exchange_strong(expected, claimed, std::memory_order_acquire)) return false;
  run_ = run;
  context_ = context;
  phase_.store(offered, std::memory_order_release);
  phase_.notify_one();
  return true;
}

void Helper::reclaim() {
  int expected = offered;
  // Taking offered back to idle makes the compare-exchange in serve fail, so the helper never
  // starts the task.
  if (phase_.compare_exchange_strong(expected, idle, std::memory_order_acq_rel))
    return;  // never begun
  for (int phase = phase_.load(std::memory_order_acquire); phase != finished;
       phase = phase_.load(std::memory_order_acquire)) {
    phase_.wait(phase, std::memory_order_acquire);
  }
  phase_.store(idle, std::memory_order_release);
}

void Helper::serve() {
  for (;;) {
    int phase = phase_.load(std::memory_order_acquire);
    if (phase != offered) {
      phase_.wait(phase, std::memory_order_acquire);
      continue;
    }
    if (!phase_.compare_exchange_strong(phase, running, std::memory_order_acq_rel)) continue;
    run_(context_);
    phase_.store(finished, std::memory_order_release);
    phase_.notify_all();
  }
}

}  // namespace ombrix::camera
