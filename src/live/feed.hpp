#pragma once
// The phones that stream their camera live: one record per phone, shared
// between its session and the App's map. Lock order: the map before a feed's
// `latest`.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/shared_bytes.hpp"

namespace ombrix::live {

// A picture as a phone sends it.
using Picture = std::vector<std::uint8_t>;

struct LiveFeed {
  explicit LiveFeed(std::string feed_name) : name(std::move(feed_name)) {}

  const std::string name;
  std::mutex latest_lock;
  // Guarded by latest_lock. A newer picture replaces the reference, never the
  // bytes: a reply that holds the older one goes on sending it.
  std::optional<SharedBytes> latest;
  std::atomic<bool> connected{true};
  // Ends the feed's session; only posts work, so it may run under the map's
  // lock. Set before the feed is listed.
  std::function<void()> end;
};

using FeedHandle = std::shared_ptr<LiveFeed>;
using FeedMap = std::unordered_map<std::string, FeedHandle>;

// Phones streaming at once, and the largest picture one may send: together
// they bound what the live sessions hold (a session keeps at most its
// latest picture, the one arriving and a read's worth besides).
inline constexpr std::size_t MAX_LIVE_SESSIONS = 8;
inline constexpr std::size_t PICTURE_LIMIT = std::size_t{4} * 1024 * 1024;

// Whether a session named `name` may start now: its name is listed (the new
// session replaces that one) or there is room for one more. The caller
// holds the map's lock.
bool room_for(const FeedMap& feeds, const std::string& name);

// Lists `feed` under its name, ending the session listed under it before;
// refused (false, nothing changed) when there is no room. The caller holds
// the map's lock.
bool list_feed(FeedMap& feeds, FeedHandle feed);

// Takes `feed` off the map, if it is still the one listed under its name.
// The caller holds the map's lock.
void unlist_feed(FeedMap& feeds, const FeedHandle& feed);

// Replaces the feed's picture by `picture`, moved in without a copy.
void store_frame(LiveFeed& feed, Picture picture);

// The feed's last picture, shared and not copied, or none before the first.
std::optional<SharedBytes> latest_frame(LiveFeed& feed);

// True when one feed of the map is still connected. The caller holds the
// map's lock.
bool any_connected(const FeedMap& feeds);

}  // namespace ombrix::live
