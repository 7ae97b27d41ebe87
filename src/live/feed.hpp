#pragma once
// The phones that stream their camera live: one record per phone, shared
// between its session and the App's map. Lock order: the map before a feed's
// `latest`.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace ombrix::live {

using Picture = std::vector<std::uint8_t>;

struct LiveFeed {
  explicit LiveFeed(std::string feed_name) : name(std::move(feed_name)) {}

  const std::string name;
  std::mutex latest_lock;
  std::optional<Picture> latest;  // guarded by latest_lock
  std::atomic<bool> connected{true};
};

using FeedHandle = std::shared_ptr<LiveFeed>;
using FeedMap = std::unordered_map<std::string, FeedHandle>;

// Replaces the feed's picture by `picture`, moved in without a copy.
void store_frame(LiveFeed& feed, Picture picture);

// A copy of the feed's last picture, or none before the first.
std::optional<Picture> latest_frame(LiveFeed& feed);

// True when one feed of the map is still connected. The caller holds the
// map's lock.
bool any_connected(const FeedMap& feeds);

}  // namespace ombrix::live
