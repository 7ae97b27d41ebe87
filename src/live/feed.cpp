#include "live/feed.hpp"

namespace ombrix::live {

void store_frame(LiveFeed& feed, Picture picture) {
  Picture previous;
  {
    std::lock_guard lock(feed.latest_lock);
    if (feed.latest) previous = std::move(*feed.latest);
    feed.latest = std::move(picture);
  }
  // The old picture is freed outside the lock.
}

std::optional<Picture> latest_frame(LiveFeed& feed) {
  std::lock_guard lock(feed.latest_lock);
  return feed.latest;
}

bool any_connected(const FeedMap& feeds) {
  for (const auto& [name, feed] : feeds) {
    if (feed->connected.load()) return true;
  }
  return false;
}

}  // namespace ombrix::live
