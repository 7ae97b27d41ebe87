#pragma once
// The one shared state of the running program. Each part sits behind a lock of
// its own; no code holds two of them at once. Were it ever needed, the order
// would be: settings, pairing, store, live.

#include <memory>
#include <mutex>
#include <utility>

#include "api/pairing.hpp"
#include "api/records.hpp"
#include "live/feed.hpp"

namespace ombrix::api {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  // Runs `fn` on the value with the lock held and gives what it returns.
  template <class F>
  decltype(auto) with(F&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(value_);
  }

  T copy() {
    std::lock_guard lock(mutex_);
    return value_;
  }

  void replace(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  std::mutex mutex_;
  T value_;
};

struct App {
  Guarded<Settings> settings;
  Pairing pairing;
  Guarded<Store> store;
  Guarded<live::FeedMap> live;
};

using AppHandle = std::shared_ptr<App>;

inline AppHandle make_app(Settings settings, Store store) {
  auto app = std::make_shared<App>();
  app->settings.replace(std::move(settings));
  app->store.replace(std::move(store));
  return app;
}

// Stores a restore token that the screen-capture portal has just returned and
// saves state.json when it differs from the one already kept.
void remember_screen_token(App& app, const std::string& token);
// Drops the kept token, when it is still `token`, and saves state.json.
void forget_screen_token(App& app, const std::string& token);

}  // namespace ombrix::api

namespace ombrix::live {

// True when one feed of the App's map is still connected.
bool any_connected(api::App& app);

}  // namespace ombrix::live
