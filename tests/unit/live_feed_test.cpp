#include <gtest/gtest.h>

#include "api/app.hpp"
#include "live/feed.hpp"

using namespace ombrix;

TEST(LiveFeed, KeepsOnlyTheLatestPicture) {
  live::LiveFeed feed("phone");
  EXPECT_FALSE(live::latest_frame(feed));
  live::store_frame(feed, {0xff, 0xd8, 0x00, 0x00});
  EXPECT_EQ(live::latest_frame(feed), (live::Picture{0xff, 0xd8, 0x00, 0x00}));
  live::store_frame(feed, {0xff, 0xd8, 0x01, 0x02, 0x03});
  EXPECT_EQ(live::latest_frame(feed), (live::Picture{0xff, 0xd8, 0x01, 0x02, 0x03}));
}

TEST(LiveFeed, AnyConnectedLooksAtTheFlags) {
  auto app = api::make_app({}, {});
  EXPECT_FALSE(live::any_connected(*app));
  auto ended = std::make_shared<live::LiveFeed>("old");
  ended->connected = false;
  app->live.with([&](live::FeedMap& feeds) { feeds["old"] = ended; });
  EXPECT_FALSE(live::any_connected(*app));
  app->live.with(
      [&](live::FeedMap& feeds) { feeds["new"] = std::make_shared<live::LiveFeed>("new"); });
  EXPECT_TRUE(live::any_connected(*app));
}
