/*
 * Opens a camera by number or by text id for a caller that holds CAMERA_LOCK, and keeps one shared
 * silencing of the terminate handler: a mutex-guarded count lets nested or concurrent guards
 * install end_silently once, and the last guard to leave restores the saved handler.
 */
#include "camera/access.hpp"

#include <cstdlib>

namespace ombrix::camera {

std::mutex CAMERA_LOCK;

Result<CameraHandle> open(std::string_view id, Size size, PixelFormat format) {
  const v4l2::FormatRequest request{size, 30, format};
  auto index = ombrix::camera_index(id);
  // An id that camera_index reads as a number opens by index; any other opens by its text.
  auto opened = index ? CameraHandle::open(*index, request) : CameraHandle::open(id, request);
  if (!opened) return fail("open camera " + std::string(id) + ": " + opened.error());
  return std::move(opened).value();
}

std::string driver_crash_message(std::string_view what) {
  return "the camera driver crashed while " + std::string(what) +
         ". This is a bug in the platform's camera library, not in your camera — other "
         "operations may still work.";
}

namespace detail {
namespace {

std::mutex silence_lock;
int silence_depth = 0;
std::terminate_handler saved_handler = nullptr;

// Ends the process through abort without printing anything.
[[noreturn]] void end_silently() {
  std::abort();
}

}  // namespace

SilencedFailureReport::SilencedFailureReport() {
  std::lock_guard hold(silence_lock);
  // Only the first guard saves the current handler, so later guards cannot overwrite it with
  // end_silently.
  if (silence_depth++ == 0) saved_handler = std::set_terminate(end_silently);
}

SilencedFailureReport::~SilencedFailureReport() {
  std::lock_guard hold(silence_lock);
  if (--silence_depth == 0) std::set_terminate(saved_handler);
}

}  // namespace detail
}  // namespace ombrix::camera
