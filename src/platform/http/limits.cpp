#include "platform/http/limits.hpp"

#include <boost/asio/post.hpp>

#include "platform/runtime/suspend.hpp"

namespace ombrix::http {

Slot::~Slot() {
  gate_->leave(id_);
}

void Slot::offer(std::function<void()> close) {
  gate_->offer(id_, std::move(close));
}

void Slot::withdraw() {
  gate_->withdraw(id_);
}

void Slot::missed() {
  gate_->missed();
}

asio::awaitable<std::shared_ptr<Slot>> Gate::enter() {
  for (;;) {
    std::function<void()> close;
    {
      std::lock_guard lock(mutex_);
      if (active_ < limit_) {
        ++active_;
        co_return std::make_shared<Slot>(shared_from_this(), next_id_++);
      }
      if (!closing_ && !idle_.empty()) {
        close = std::move(idle_.front().close);
        idle_.pop_front();
        closing_ = true;
      }
    }
    if (close) close();
    // Named first: g++ 12 destroys a lambda inside a co_await operand twice.
    auto park = [this](std::function<void()> wake) {
      std::unique_lock lock(mutex_);
      if (active_ >= limit_ && (closing_ || idle_.empty())) {
        waiter_ = std::move(wake);
        return;
      }
      lock.unlock();
      wake();
    };
    co_await runtime::suspend(std::move(park));
  }
}

std::function<void()> Gate::take_waiter() {
  return std::exchange(waiter_, {});
}

void Gate::leave(std::uint64_t id) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(idle_, [id](const Offer& offer) { return offer.id == id; });
    --active_;
    closing_ = false;
    wake = take_waiter();
  }
  if (wake) wake();
}

void Gate::offer(std::uint64_t id, std::function<void()> close) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(idle_, [id](const Offer& offer) { return offer.id == id; });
    idle_.push_back(Offer{id, std::move(close)});
    wake = take_waiter();
  }
  if (wake) wake();
}

void Gate::missed() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    closing_ = false;
    wake = take_waiter();
  }
  if (wake) wake();
}

void Gate::withdraw(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(idle_, [id](const Offer& offer) { return offer.id == id; });
}

Watch::Watch(asio::any_io_executor strand, const ConnectionLimits& limits,
             std::shared_ptr<Slot> slot, std::function<void()> close)
    : strand_(strand),
      timer_(strand),
      limits_(limits),
      slot_(std::move(slot)),
      close_(std::move(close)) {}

void Watch::arm(std::chrono::steady_clock::duration after) {
  timer_.expires_after(after);
  std::uint64_t armed = ++generation_;
  timer_.async_wait([weak = weak_from_this(), armed](boost::system::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->generation_ != armed || !self->close_) return;
    self->close_();
  });
}

void Watch::set_idle(bool idle) {
  if (idle == idle_) return;
  idle_ = idle;
  if (!idle) {
    slot_->withdraw();
    return;
  }
  // The gate calls this from the accepting side; the check and the close run
  // here, on the connection's strand, where the connection may have moved on.
  slot_->offer([weak = weak_from_this(), strand = strand_] {
    asio::post(strand, [weak] {
      auto self = weak.lock();
      if (!self) return;  // gone already, and its place with it
      if (self->idle_ && self->close_) {
        self->close_();
      } else {
        self->slot_->missed();
      }
    });
  });
}

void Watch::start() {
  arm(limits_.header_timeout);
}

void Watch::arrived() {
  if (!idle_) return;
  set_idle(false);
  arm(limits_.header_timeout);
}

void Watch::head_done() {
  ++generation_;
  timer_.cancel();
  set_idle(false);
}

void Watch::between_requests() {
  arm(limits_.idle_timeout);
  set_idle(true);
}

void Watch::release() {
  head_done();
  close_ = nullptr;
}

}  // namespace ombrix::http
