#include "camera/helper.hpp"

#include <sched.h>

#include <atomic>
#include <system_error>
#include <thread>

namespace ombrix::camera {

// idle -> claimed -> offered (a caller) -> running (the helper) -> finished
// (the helper) -> idle (the same caller); or offered -> idle when the caller
// reclaims a task the helper has not begun. The task is written while the
// caller holds `claimed`, so the helper never reads half of it; and only the
// caller that offered leaves `finished`, so no other offer can slip in
// before it has seen the end.
struct Helper::State {
  enum : int { idle, claimed, offered, running, finished };
  std::atomic<int> phase{idle};
  void (*run)(void*) = nullptr;
  void* context = nullptr;
};

namespace {

bool one_processor() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  return CPU_COUNT(&allowed) <= 1;
}

}  // namespace

Helper* Helper::available() {
  // Never destroyed: the thread waits on it until the process ends.
  static Helper* const helper = []() -> Helper* {
    auto* made = new Helper;
    made->state_ = new State;
    try {
      std::thread([made] { made->serve(); }).detach();
    } catch (const std::system_error&) {
      return nullptr;
    }
    return made;
  }();
  if (helper == nullptr || one_processor()) return nullptr;
  return helper;
}

bool Helper::offer(void (*run)(void*), void* context) {
  int expected = State::idle;
  if (!state_->phase.compare_exchange_strong(expected, State::claimed, std::memory_order_acquire))
    return false;
  state_->run = run;
  state_->context = context;
  state_->phase.store(State::offered, std::memory_order_release);
  state_->phase.notify_one();
  return true;
}

void Helper::reclaim() {
  int expected = State::offered;
  if (state_->phase.compare_exchange_strong(expected, State::idle, std::memory_order_acq_rel))
    return;  // never begun
  for (int phase = state_->phase.load(std::memory_order_acquire); phase != State::finished;
       phase = state_->phase.load(std::memory_order_acquire)) {
    state_->phase.wait(phase, std::memory_order_acquire);
  }
  state_->phase.store(State::idle, std::memory_order_release);
}

void Helper::serve() {
  for (;;) {
    int phase = state_->phase.load(std::memory_order_acquire);
    if (phase != State::offered) {
      state_->phase.wait(phase, std::memory_order_acquire);
      continue;
    }
    if (!state_->phase.compare_exchange_strong(phase, State::running, std::memory_order_acq_rel))
      continue;
    state_->run(state_->context);
    state_->phase.store(State::finished, std::memory_order_release);
    state_->phase.notify_all();
  }
}

}  // namespace ombrix::camera
