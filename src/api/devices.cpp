#include "api/devices.hpp"

#include "camera/listing.hpp"

namespace ombrix::api {

ApiResult<std::string> resolve_device(App& app, const std::optional<std::string>& requested) {
  if (requested && !requested->empty()) return *requested;
  std::string chosen = app.settings.with([](Settings& settings) { return settings.device; });
  if (!chosen.empty()) return chosen;
  // Listed right here, in the request's own task: the one camera look-up that
  // does not go to the blocking pool.
  if (auto first = camera::first_camera()) return first->id;
  return api_error(
      404, "No camera found. Plug in a USB webcam — any UVC camera works and no driver is needed.");
}

}  // namespace ombrix::api
