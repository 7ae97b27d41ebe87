#pragma once
// The order in which the control API's USB camera work reaches the cameras.
// Cameras are used one at a time; the requests that wait for them wait here,
// as suspended handlers, not as jobs holding the blocking pool, and only a
// few wait for each camera: beyond them the request is answered at once that
// the camera is busy. A device list goes ahead of every capture that waits,
// so it waits for one operation at most; and a request whose client has gone
// by the time its turn comes gives the turn straight on.

#include "platform/asio.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "api/reply.hpp"
#include "platform/http/message.hpp"

namespace ombrix::api {

// How many requests may wait for one camera while another holds the
// cameras. Device lists are not bounded here: those asked for together share
// one listing (see the device list's route), so few ever wait.
inline constexpr std::size_t MAX_WAITING_PER_CAMERA = 4;

class CameraTurns {
 public:
  enum class Kind { listing, camera };

  // The cameras held by one request until it lets go (is destroyed).
  class Turn {
   public:
    Turn() = default;
    explicit Turn(CameraTurns* owner) : owner_(owner) {}
    Turn(Turn&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Turn& operator=(Turn&&) = delete;
    Turn(const Turn&) = delete;
    ~Turn() {
      if (owner_ != nullptr) owner_->pass_on();
    }

   private:
    CameraTurns* owner_ = nullptr;
  };

  // Waits for the cameras on behalf of `asker`: for the one named `camera`,
  // or for all of them in turn (a listing). 503 at once when the camera's
  // waiting line is full, and 503 (which nobody reads) when the asker has
  // gone before its turn.
  boost::asio::awaitable<ApiResult<Turn>> wait(Kind kind, std::string camera, http::Presence asker);

  // The requests now waiting, for one camera and for a device list.
  std::size_t waiting(const std::string& camera);

 private:
  struct Waiter;
  bool withdraw(const std::shared_ptr<Waiter>& waiter);
  void pass_on();

  std::mutex lock_;
  bool held_ = false;
  std::deque<std::shared_ptr<Waiter>> listings_;
  std::deque<std::shared_ptr<Waiter>> captures_;
  std::map<std::string, std::size_t> waiting_;  // captures, by camera
};

// The program's one order of camera work.
CameraTurns& camera_turns();

// Network cameras are fetched side by side, each fetch holding a thread of
// the blocking pool or a capture program: only a few at a time for each
// camera, the rest answered at once that it is busy, and none begun for a
// client that has gone.
class SourceLoad {
 public:
  class Slot {
   public:
    Slot(SourceLoad* owner, std::string name) : owner_(owner), name_(std::move(name)) {}
    Slot(Slot&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), name_(std::move(other.name_)) {}
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    ~Slot() {
      if (owner_ != nullptr) owner_->leave(name_);
    }

   private:
    SourceLoad* owner_;
    std::string name_;
  };

  // A place among the fetches of the camera of device id `device`.
  ApiResult<Slot> enter(const std::string& device, const http::Presence& asker);

 private:
  void leave(const std::string& device);

  std::mutex lock_;
  std::map<std::string, std::size_t> running_;
};

SourceLoad& source_load();

}  // namespace ombrix::api
