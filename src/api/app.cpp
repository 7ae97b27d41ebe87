/*
 * Takes the live lock and asks whether any feed is connected.
 */
#include "api/app.hpp"

namespace ombrix::live {

bool any_connected(api::App& app) {
  return app.live.with([](const FeedMap& feeds) { return any_connected(feeds); });
}

}  // namespace ombrix::live
