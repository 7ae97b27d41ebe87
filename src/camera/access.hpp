#pragma once
// Access to USB cameras: the one lock under which all camera work runs, the
// opening of a camera by its device id, and the guard that turns a crash
// inside the camera library into a message instead of a dead job.

#include <cxxabi.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/device_id.hpp"
#include "platform/result.hpp"
#include "platform/v4l2/v4l2.hpp"

namespace ombrix::camera {

using PixelFormat = v4l2::PixelFormat;
using Size = v4l2::Size;
// An open camera; closing it (destruction) also stops its stream.
using CameraHandle = v4l2::Camera;

// Held by whichever thread is working with a camera, from before the opening
// until after the closing: cameras are used strictly one at a time.
extern std::mutex CAMERA_LOCK;

// Opens the camera with the format closest to `size` at 30 frames a second
// in `format`. An id that is not an index goes to the library as text. The
// caller holds CAMERA_LOCK.
Result<CameraHandle> open(std::string_view id, Size size, PixelFormat format);

// One camera operation: takes CAMERA_LOCK, opens the camera and runs `work`
// on it, then closes the camera and only then releases the lock. `work`
// answers a Result; a failed opening answers its message instead.
template <class F>
auto with_open_camera(std::string_view id, Size size, PixelFormat format, F&& work)
    -> std::invoke_result_t<F&, CameraHandle&> {
  std::lock_guard hold(CAMERA_LOCK);
  auto camera = open(id, size, format);  // destroyed (closed) before `hold`
  if (!camera) return fail(std::move(camera).error());
  return std::invoke(work, *camera);
}

// "the camera driver crashed while <what>. This is a bug ..."
std::string driver_crash_message(std::string_view what);

namespace detail {

// While one exists, the process's report of an unexpected failure is silent.
// That report is the terminate handler: it is what would print a failure on
// standard error, so a guarded call swaps in one that ends the process without
// a word and puts the previous one back afterwards. Guards on several threads
// share one silencing; the last to leave restores the original handler.
class SilencedFailureReport {
 public:
  SilencedFailureReport();
  ~SilencedFailureReport();
  SilencedFailureReport(const SilencedFailureReport&) = delete;
  SilencedFailureReport& operator=(const SilencedFailureReport&) = delete;
};

template <class T>
struct IsResult : std::false_type {};
template <class T, class E>
struct IsResult<Result<T, E>> : std::true_type {};

}  // namespace detail

// Runs one call into the camera library. An exception escaping the call gives
// the crash message; otherwise the call's own result (which may itself be an
// ordinary error of the library). A call giving a plain value is wrapped.
template <class F>
auto guard_driver(std::string_view what, F&& call) {
  using Value = std::invoke_result_t<F&>;
  using Out = std::conditional_t<detail::IsResult<Value>::value, Value, Result<Value>>;
  detail::SilencedFailureReport silence;
  try {
    return Out(std::invoke(call));
  } catch (abi::__forced_unwind&) {
    // Thread cancellation unwinds like an exception and must be let through.
    throw;
  } catch (...) {
    return Out(fail(driver_crash_message(what)));
  }
}

}  // namespace ombrix::camera
