/*
 * Lets one request hold the cameras at a time. wait takes a free turn at once, or else queues a
 * shared Waiter and sleeps on its timer, looking every LOOK_AGAIN for a grant or a departed
 * client. The Turn it returns calls pass_on when destroyed, which grants the front waiter,
 * listings first. SourceLoad separately counts the running fetches per device, and each Slot gives
 * its place back when destroyed.
 */
#include "api/camera_turns.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace ombrix::api {
namespace {

namespace asio = boost::asio;

// A waiting request looks this often whether its client is still there, so
// that one who left frees its place in the line without waiting for its turn
// (and finds its turn even should the wake-up be missed).
constexpr auto LOOK_AGAIN = std::chrono::milliseconds(250);

const char* const ASKER_GONE = "the client left before the camera was free";

}  // namespace

// One suspended request: it sleeps on its timer, and granted flips once pass_on picks it.
struct CameraTurns::Waiter {
  Waiter(const asio::any_io_executor& executor, Kind kind, std::string camera, http::Presence asker)
      : timer(executor), kind(kind), camera(std::move(camera)), asker(std::move(asker)) {}
  asio::steady_timer timer;
  Kind kind;
  std::string camera;
  http::Presence asker;
  std::atomic<bool> granted{false};
};

asio::awaitable<ApiResult<CameraTurns::Turn>> CameraTurns::wait(Kind kind, std::string camera,
                                                                http::Presence asker) {
  auto executor = co_await asio::this_coro::executor;
  if (asker.gone()) co_return api_error(503, ASKER_GONE);
  auto waiter = std::make_shared<Waiter>(executor, kind, std::move(camera), std::move(asker));
  {
    std::lock_guard hold(lock_);
    // When nothing is held, the caller takes the turn without queueing.
    if (!held_) {
      held_ = true;
      co_return Turn(this);
    }
    if (kind == Kind::listing) {
      listings_.push_back(waiter);
    } else {
      auto& line = waiting_[waiter->camera];
      // With four already waiting for this camera, the next request is refused at once.
      if (line >= MAX_WAITING_PER_CAMERA)
        co_return api_error(503, "the camera " + waiter->camera +
                                     " is busy: " + std::to_string(line) +
                                     " requests are already waiting for it. Ask again once they "
                                     "are answered.");
      ++line;
      captures_.push_back(waiter);
    }
  }
  // granted is the real signal and the timer cancel only shortens the sleep, so a wake-up that
  // lands before the wait begins costs at most one LOOK_AGAIN.
  while (!waiter->granted.load(std::memory_order_acquire)) {
    // withdraw gives false when the grant came meanwhile; the loop then ends and the turn is
    // taken.
    if (waiter->asker.gone() && withdraw(waiter)) co_return api_error(503, ASKER_GONE);
    waiter->timer.expires_after(LOOK_AGAIN);
    boost::system::error_code woken;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, woken));
  }
  // Built before the gone check, so that the early return destroys it and hands the cameras on.
  Turn turn(this);
  if (waiter->asker.gone()) co_return api_error(503, ASKER_GONE);  // the turn goes on at once
  co_return turn;
}

// An empty camera name asks for the length of the listing line.
std::size_t CameraTurns::waiting(const std::string& camera) {
  std::lock_guard hold(lock_);
  if (camera.empty()) return listings_.size();
  auto found = waiting_.find(camera);
  return found == waiting_.end() ? 0 : found->second;
}

// The lock decides between the grant and the withdrawal: a waiter already granted owns the turn
// and stays.
bool CameraTurns::withdraw(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard hold(lock_);
  if (waiter->granted.load(std::memory_order_acquire)) return false;
  auto& line = waiter->kind == Kind::listing ? listings_ : captures_;
  line.erase(std::find(line.begin(), line.end(), waiter));
  if (waiter->kind == Kind::camera && --waiting_[waiter->camera] == 0)
    waiting_.erase(waiter->camera);
  return true;
}

void CameraTurns::pass_on() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard hold(lock_);
    // Listings go first whenever any wait. With both lines empty, the cameras become free.
    auto& line = listings_.empty() ? captures_ : listings_;
    if (line.empty()) {
      held_ = false;
      return;
    }
    next = std::move(line.front());
    line.pop_front();
    if (next->kind == Kind::camera && --waiting_[next->camera] == 0) waiting_.erase(next->camera);
    // Set under the lock that withdraw checks, and released for the acquire in wait's loop.
    next->granted.store(true, std::memory_order_release);
  }
  // The timer belongs to the waiter's own loop: woken there.
  asio::post(next->timer.get_executor(), [next] { next->timer.cancel(); });
}

CameraTurns& camera_turns() {
  static CameraTurns turns;
  return turns;
}

// Refuses a client already gone before counting it; the returned Slot calls leave when destroyed.
ApiResult<SourceLoad::Slot> SourceLoad::enter(const std::string& device,
                                              const http::Presence& asker) {
  if (asker.gone()) return api_error(503, ASKER_GONE);
  std::lock_guard hold(lock_);
  auto& running = running_[device];
  if (running > MAX_WAITING_PER_CAMERA)
    return api_error(503, "the camera " + device + " is busy: " + std::to_string(running) +
                              " requests are already being answered from it. Ask again once "
                              "they are answered.");
  ++running;
  return Slot(this, device);
}

void SourceLoad::leave(const std::string& device) {
  std::lock_guard hold(lock_);
  // Erasing at zero keeps the map to devices with fetches in flight.
  if (--running_[device] == 0) running_.erase(device);
}

SourceLoad& source_load() {
  static SourceLoad load;
  return load;
}

}  // namespace ombrix::api
