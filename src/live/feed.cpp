/*
 * Keeps each phone's latest picture behind its own lock and the map of live feeds by name.
 * Replacing a picture swaps shared references, so readers keep what they took.
 */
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

bool room_for(const FeedMap& feeds, const std::string& name) {
  // With 8 feeds listed, a new name is refused, while one of the listed names is still let in.
  return feeds.contains(name) || feeds.size() < MAX_LIVE_SESSIONS;
}

bool list_feed(FeedMap& feeds, FeedHandle feed) {
  if (!room_for(feeds, feed->name)) return false;
  auto& place = feeds[feed->name];
  // Another feed under the same name is marked disconnected and its session is ended before it is
  // replaced.
  if (place && place != feed) {
    place->connected = false;
    if (place->end) place->end();
  }
  place = std::move(feed);
  return true;
}

void unlist_feed(FeedMap& feeds, const FeedHandle& feed) {
  auto found = feeds.find(feed->name);
  // A replaced session that unlists itself later does not remove its successor.
  if (found != feeds.end() && found->second == feed) feeds.erase(found);
}

bool any_connected(const FeedMap& feeds) {
  for (const auto& [name, feed] : feeds) {
    if (feed->connected.load()) return true;
  }
  return false;
}

}  // namespace ombrix::live
