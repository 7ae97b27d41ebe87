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
};

using FeedHandle = std::shared_ptr<LiveFeed>;
using FeedMap = std::unordered_map<std::string, FeedHandle>;

// Replaces the feed's picture by `picture`, moved in without a copy.
void store_frame(LiveFeed& feed, Picture picture);

// The feed's last picture, shared and not copied, or none before the first.
std::optional<SharedBytes> latest_frame(LiveFeed& feed);

// True when one feed of the map is still connected. The caller holds the
// map's lock.
bool any_connected(const FeedMap& feeds);

}  // namespace ombrix::live
