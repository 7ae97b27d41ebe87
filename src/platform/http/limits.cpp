#include "platform/http/limits.hpp"

#include <boost/asio/post.hpp>

#include "platform/runtime/wait.hpp"

namespace ombrix::http {

// ---- the bound ------------------------------------------------------------

Slot::~Slot() {
  gate_->leave(this);
}

void Slot::on_evict(asio::any_io_executor executor,
                    std::function<bool(std::uint64_t)> close_if_waiting) {
  // The gate decides on the accepting side; the check and the close run on
  // the connection's loop, where the connection may have moved on.
  auto evict = [executor = std::move(executor), place = weak_from_this(),
                close_if_waiting = std::move(close_if_waiting)](std::uint64_t mark) {
    asio::post(executor, [place, close_if_waiting, mark] {
      if (close_if_waiting(mark)) return;
      // Else the connection went on, or ended and its leaving said so.
      if (auto held = place.lock()) held->missed();
    });
  };
  std::lock_guard lock(gate_->mutex_);
  evict_ = std::move(evict);
}

void Slot::waiting(std::chrono::steady_clock::time_point since) noexcept {
  if (mark_.load(std::memory_order_relaxed) != 0) return;
  auto ticks = static_cast<std::uint64_t>(since.time_since_epoch().count());
  // Sequentially consistent with the gate's own flag and scan: either the
  // gate sees this mark, or this sees that a client waits, or both.
  mark_.store(ticks == 0 ? 1 : ticks);
  if (gate_->wanted_.load()) gate_->nudge();
}

void Slot::missed() {
  gate_->missed();
}

asio::awaitable<std::shared_ptr<Slot>> Gate::enter() {
  for (;;) {
    std::function<void(std::uint64_t)> evict;
    std::uint64_t mark = 0;
    {
      std::lock_guard lock(mutex_);
      if (active_ < limit_) {
        ++active_;
        auto slot = std::make_shared<Slot>(shared_from_this());
        slot->next_ = admitted_;
        if (admitted_) admitted_->prev_ = slot.get();
        admitted_ = slot.get();
        co_return slot;
      }
      if (!closing_) {
        if (Slot* oldest = longest_waiting()) {
          evict = oldest->evict_;
          mark = oldest->mark_.load();
          closing_ = true;
        }
      }
    }
    if (evict) evict(mark);
    auto locked = [this](auto fn) {
      std::lock_guard lock(mutex_);
      return fn(*this);
    };
    auto look = [](Gate& gate) -> runtime::Waiters* {
      if (gate.active_ >= gate.limit_ && !gate.closing_) {
        // Said before looking, so that a connection that begins to wait from
        // now on sees it; one that did before is found by the look.
        gate.wanted_.store(true);
        if (!gate.longest_waiting()) return &gate.waiters_;
        gate.wanted_.store(false);
      } else if (gate.active_ >= gate.limit_) {
        return &gate.waiters_;
      }
      return nullptr;
    };
    co_await runtime::park_unless(locked, look);
  }
}

Slot* Gate::longest_waiting() const {
  Slot* oldest = nullptr;
  std::uint64_t since = 0;
  for (Slot* slot = admitted_; slot; slot = slot->next_) {
    std::uint64_t mark = slot->mark_.load();
    if (mark != 0 && slot->evict_ && (!oldest || mark < since)) {
      oldest = slot;
      since = mark;
    }
  }
  return oldest;
}

runtime::Waiters::Wakes Gate::take_waiter() {
  wanted_.store(false);
  return waiters_.take();
}

void Gate::leave(Slot* slot) {
  runtime::Waiters::Wakes wake;
  {
    std::lock_guard lock(mutex_);
    if (slot->prev_) slot->prev_->next_ = slot->next_;
    if (slot->next_) slot->next_->prev_ = slot->prev_;
    if (admitted_ == slot) admitted_ = slot->next_;
    --active_;
    closing_ = false;
    wake = take_waiter();
  }
  runtime::wake_all(std::move(wake));
}

void Gate::missed() {
  runtime::Waiters::Wakes wake;
  {
    std::lock_guard lock(mutex_);
    closing_ = false;
    wake = take_waiter();
  }
  runtime::wake_all(std::move(wake));
}

void Gate::nudge() {
  runtime::Waiters::Wakes wake;
  {
    std::lock_guard lock(mutex_);
    wake = take_waiter();
  }
  runtime::wake_all(std::move(wake));
}

// ---- deadlines ------------------------------------------------------------

void Deadline::at(Clock::time_point due) {
  due_ = due;
  // A timer that wakes first finds the deadline moved and waits on.
  if (due < armed_for_) arm(due);
}

void Deadline::arm(Clock::time_point when) {
  armed_for_ = when;
  std::uint64_t armed = ++generation_;
  // A wait for a later time ends aborted, and its handler sees it is not current.
  timer_.expires_at(when);
  timer_.async_wait([weak = weak_from_this(), armed](boost::system::error_code ec) {
    auto self = weak.lock();
    if (!self || self->generation_ != armed) return;
    self->armed_for_ = Clock::time_point::max();
    if (ec || self->due_ == Clock::time_point::max()) return;
    if (Clock::now() < self->due_) {
      self->arm(self->due_);
      return;
    }
    self->due_ = Clock::time_point::max();
    auto expired = self->expired_;
    if (expired) expired();
  });
}

void Deadline::disarm() noexcept {
  due_ = Clock::time_point::max();
  armed_for_ = Clock::time_point::max();
  expired_ = nullptr;
  ++generation_;
  // A cancel fails only when the reactor does; the timer then fires into a
  // generation that has moved on, with nothing to call, and does nothing.
  try {
    timer_.cancel();
  } catch (...) {
  }
}

// ---- one HTTP/1.x connection ---------------------------------------------

Watch::Watch(const asio::any_io_executor& executor, const ConnectionLimits& limits,
             std::shared_ptr<Slot> slot, std::function<void()> close)
    : executor_(executor), limits_(limits), slot_(std::move(slot)), close_(std::move(close)) {
  // The deadline lives no longer than this watch, which it calls back.
  deadline_ = std::make_shared<Deadline>(executor, [this] {
    if (close_) close_();
  });
}

void Watch::start() {
  slot_->on_evict(executor_, [weak = weak_from_this()](std::uint64_t mark) {
    auto self = weak.lock();
    if (!self || !self->close_ || mark == 0 || self->slot_->waiting_mark() != mark) return false;
    self->close_();
    return true;
  });
  head_since_ = Deadline::Clock::now();
  head_started_ = true;
  deadline_->at(head_since_ + limits_.header_timeout);
}

void Watch::between_requests() {
  auto now = Deadline::Clock::now();
  idle_ = true;
  served_ = true;
  head_started_ = false;
  deadline_->at(now + limits_.idle_timeout);
  slot_->waiting(now);
}

void Watch::awaiting_head() {
  if (idle_) return;  // nothing of the next request yet: the idle deadline holds
  if (!head_started_) {
    head_started_ = true;
    head_since_ = Deadline::Clock::now();
  }
  // A new connection's first head is bounded by its deadline alone: a client
  // that has only just connected has had no time to send it.
  if (served_) slot_->waiting(head_since_);
  deadline_->at(head_since_ + limits_.header_timeout);
}

void Watch::head_done() noexcept {
  idle_ = false;
  head_started_ = false;
  slot_->working();
  deadline_->clear();
}

void Watch::awaiting_body() {
  if (body_started_) return;
  body_started_ = true;
  auto now = Deadline::Clock::now();
  slot_->waiting(now);
  deadline_->at(now + limits_.body_timeout);
}

void Watch::awaiting_send() {
  if (send_started_) return;
  send_started_ = true;
  auto now = Deadline::Clock::now();
  slot_->waiting(now);
  deadline_->at(now + limits_.send_timeout);
}

void Watch::working() noexcept {
  body_started_ = false;
  send_started_ = false;
  slot_->working();
  deadline_->clear();
}

void Watch::release() {
  deadline_->disarm();
  close_ = nullptr;
  slot_->working();
}

}  // namespace ombrix::http
