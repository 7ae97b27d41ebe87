#include "live/feed.hpp"

namespace ombrix::live {

void store_frame(LiveFeed& feed, Picture picture) {
  std::optional<SharedBytes> shared(std::move(picture));
  {
    std::lock_guard lock(feed.latest_lock);
    feed.latest.swap(shared);
  }
  // The old picture is let go outside the lock (freed here unless a reply
  // still sends it).
}

std::optional<SharedBytes> latest_frame(LiveFeed& feed) {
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
