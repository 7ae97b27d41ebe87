/*
 * These tests cover the live feed. store_frame replaces the picture a feed holds, and latest_frame
 * returns a handle that is empty before the first frame. That handle points at the stored buffer
 * itself, so a reply that holds it keeps its bytes after a newer frame replaces the feed's
 * reference. any_connected reads each feed's connected flag through the app's live map. list_feed,
 * unlist_feed and room_for allow one session per name, ending the earlier session, and at most
 * MAX_LIVE_SESSIONS names.
 */
#include <gtest/gtest.h>

#include "api/app.hpp"
#include "live/feed.hpp"

using namespace ombrix;

TEST(LiveFeed, KeepsOnlyTheLatestPicture) {
  live::LiveFeed feed("phone");
  // No frame has been stored yet, so the returned handle tests false.
  EXPECT_FALSE(live::latest_frame(feed));
  live::store_frame(feed, {0xff, 0xd8, 0x00, 0x00});
  EXPECT_EQ(live::latest_frame(feed), (live::Picture{0xff, 0xd8, 0x00, 0x00}));
  live::store_frame(feed, {0xff, 0xd8, 0x01, 0x02, 0x03});
  EXPECT_EQ(live::latest_frame(feed), (live::Picture{0xff, 0xd8, 0x01, 0x02, 0x03}));
}

// A reply holds the picture it answers while a newer one comes in: the newer
// one replaces the feed's reference, not the bytes being sent, and the
// reference is the stored buffer itself, not a copy of it.
TEST(LiveFeed, AHeldPictureOutlivesItsReplacement) {
  live::LiveFeed feed("phone");
  live::Picture first(200'000, 0x11);
  first[0] = 0xff;
  first[1] = 0xd8;
  // The address is taken before the move so later checks can show that the feed keeps this exact
  // buffer.
  const std::uint8_t* stored = first.data();
  live::store_frame(feed, std::move(first));
  auto held = live::latest_frame(feed);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->data(), stored);
  EXPECT_EQ(live::latest_frame(feed)->data(), stored) << "every request shares the one buffer";

  // After this, held must still show 200000 bytes of 0x11 at the old address.
  live::store_frame(feed, {0xff, 0xd8, 0x02, 0x02});
  EXPECT_EQ(live::latest_frame(feed), (live::Picture{0xff, 0xd8, 0x02, 0x02}));
  ASSERT_EQ(held->size(), 200'000u);
  EXPECT_EQ(held->data(), stored);
  EXPECT_EQ((*held)[2], 0x11);
  EXPECT_EQ(held->back(), 0x11);
}

TEST(LiveFeed, AnyConnectedLooksAtTheFlags) {
  auto app = api::make_app({}, {});
  EXPECT_FALSE(live::any_connected(*app));
  auto ended = std::make_shared<live::LiveFeed>("old");
  // A feed counts only while its flag is set, so a listed feed with the flag cleared leaves the
  // answer false.
  ended->connected = false;
  app->live.with([&](live::FeedMap& feeds) { feeds["old"] = ended; });
  EXPECT_FALSE(live::any_connected(*app));
  app->live.with(
      [&](live::FeedMap& feeds) { feeds["new"] = std::make_shared<live::LiveFeed>("new"); });
  // The new feed's flag was never set here, so a fresh LiveFeed starts out connected.
  EXPECT_TRUE(live::any_connected(*app));
}

TEST(LiveFeed, OneSessionPerNameAndABoundOnSessions) {
  live::FeedMap feeds;
  int ended = 0;
  auto make = [&](const std::string& name) {
    auto feed = std::make_shared<live::LiveFeed>(name);
    // Counting calls to end shows when list_feed ends a session it replaces.
    feed->end = [&ended] { ++ended; };
    return feed;
  };
  auto first = make("phone");
  ASSERT_TRUE(live::list_feed(feeds, first));
  auto second = make("phone");
  ASSERT_TRUE(live::list_feed(feeds, second));
  // Listing a second feed under a taken name called the first one's end once.
  EXPECT_EQ(ended, 1) << "the earlier session under the name was ended";
  EXPECT_FALSE(first->connected.load());
  EXPECT_EQ(feeds.at("phone"), second);
  // The earlier one taking itself off leaves the later in place.
  live::unlist_feed(feeds, first);
  EXPECT_EQ(feeds.at("phone"), second);

  // The count starts at 1 because "phone" already fills one slot, so the map is full after the
  // loop.
  for (std::size_t i = 1; i < live::MAX_LIVE_SESSIONS; ++i) {
    ASSERT_TRUE(live::list_feed(feeds, make("p" + std::to_string(i))));
  }
  EXPECT_EQ(feeds.size(), live::MAX_LIVE_SESSIONS);
  EXPECT_FALSE(live::room_for(feeds, "another"));
  // At the bound a new name is refused, and the map keeps its size.
  EXPECT_FALSE(live::list_feed(feeds, make("another")));
  EXPECT_EQ(feeds.size(), live::MAX_LIVE_SESSIONS);
  // A taken name still may: it replaces.
  EXPECT_TRUE(live::room_for(feeds, "phone"));
  EXPECT_TRUE(live::list_feed(feeds, make("phone")));
  EXPECT_EQ(ended, 2);
  // Freeing one slot is enough to admit the new name.
  live::unlist_feed(feeds, feeds.at("p1"));
  EXPECT_TRUE(live::list_feed(feeds, make("another")));
}
