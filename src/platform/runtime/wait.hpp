#pragma once
// Waiting until another thread says so: coroutines parked on a condition that
// the caller's own lock guards, and a value that is set once and read by any
// number of waiters. Nothing is held while a coroutine waits; it resumes on
// its own executor.

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/runtime/suspend.hpp"

namespace ombrix::runtime {

// The coroutines parked on one condition. Guarded by the lock that guards the
// condition: it is added to and taken from only under that lock.
class Waiters {
 public:
  using Wakes = std::vector<std::function<void()>>;

  void add(std::function<void()> wake) { wakes_.push_back(std::move(wake)); }
  bool empty() const noexcept { return wakes_.empty(); }
  // Under the lock, by whoever changed the condition: the wakes to call once
  // the lock is let go (wake_all).
  [[nodiscard]] Wakes take() noexcept { return std::exchange(wakes_, {}); }

 private:
  Wakes wakes_;
};

inline void wake_all(Waiters::Wakes wakes) {
  for (auto& wake : wakes) wake();
}

// Parks once, unless the condition holds already. `locked(fn)` runs
// `fn(state)` under the lock that guards the condition; `look(state)` answers
// nullptr when the caller may go on, else the waiters to join. Returns after
// the coroutine was woken (or at once): the caller looks again.
template <class Locked, class Look>
asio::awaitable<void> park_unless(Locked locked, Look look) {
  // Named first: g++ 12 destroys a lambda inside a co_await operand twice.
  auto park = [&locked, &look](std::function<void()> wake) {
    bool now = locked([&](auto& state) {
      Waiters* waiters = look(state);
      if (!waiters) return true;
      waiters->add(std::move(wake));
      return false;
    });
    if (now) wake();
  };
  co_await suspend(std::move(park));
}

// Parks until `look` finds the condition holding (see park_unless).
template <class Locked, class Look>
asio::awaitable<void> wait_until(Locked locked, Look look) {
  for (;;) {
    bool holds = locked([&](auto& state) { return look(state) == nullptr; });
    if (holds) co_return;
    co_await park_unless(locked, look);
  }
}

// A value set once, from any thread, that any number of coroutines await.
template <class T>
class Latch {
 public:
  // Sets the value and wakes every waiter; a second set changes nothing.
  void set(T value) {
    Waiters::Wakes wakes;
    {
      std::lock_guard lock(mutex_);
      if (value_) return;
      value_.emplace(std::move(value));
      wakes = waiters_.take();
    }
    wake_all(std::move(wakes));
  }

  bool is_set() {
    std::lock_guard lock(mutex_);
    return value_.has_value();
  }

  // A copy of the value, once it is set.
  asio::awaitable<T> get() {
    co_await until_set();
    std::lock_guard lock(mutex_);
    co_return *value_;
  }

  // The value moved out, once it is set: for the one waiter that owns it.
  asio::awaitable<T> take() {
    co_await until_set();
    std::lock_guard lock(mutex_);
    co_return std::move(*value_);
  }

 private:
  asio::awaitable<void> until_set() {
    auto locked = [this](auto fn) {
      std::lock_guard lock(mutex_);
      return fn(*this);
    };
    auto look = [](Latch& self) -> Waiters* { return self.value_ ? nullptr : &self.waiters_; };
    co_await wait_until(locked, look);
  }

  std::mutex mutex_;
  std::optional<T> value_;
  Waiters waiters_;
};

}  // namespace ombrix::runtime
