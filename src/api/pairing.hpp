#pragma once
// The App's pairing slot: empty, or the one open pairing session, with the
// starts that wait while another start is opening one.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/runtime/wait.hpp"

namespace ombrix::connect {
struct PairingSession;  // connect/session.hpp
}

namespace ombrix::api {

struct PairingSlot {
  std::shared_ptr<connect::PairingSession> session;
  bool opening = false;      // a start is between finding the address and storing
  runtime::Waiters waiting;  // starts to wake when that opening ends
};

// App.pairing: the slot behind its own lock.
class Pairing {
 public:
  template <class F>
  decltype(auto) with(F&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(slot_);
  }

  std::shared_ptr<connect::PairingSession> session() {
    std::lock_guard lock(mutex_);
    return slot_.session;
  }

 private:
  std::mutex mutex_;
  PairingSlot slot_;
};

}  // namespace ombrix::api
