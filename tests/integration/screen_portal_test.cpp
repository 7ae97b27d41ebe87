// The portal exchange against a fake ScreenCast portal on a private bus.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "screen/portal.hpp"
#include "screen/rig.hpp"
#include "screen/run.hpp"

using namespace ombrix;
using nlohmann::json;
using ombrix::testing::ScreenRig;

namespace {

// This is the node id the fake portal reports whenever a test's configuration sets none; behave()
// fills it in.
constexpr std::uint32_t NODE = 57;

// This runs open_portal to completion on the calling thread and returns its result; Limits stays
// at its defaults unless a test passes shorter ones.
Result<screen::ScreenGrant> open(std::optional<std::string> token, portal::Limits limits = {}) {
  return ombrix::testing::run_to_end(screen::open_portal(std::move(token), limits));
}

class ScreenPortal : public ::testing::Test {
 protected:
  // Only the D-Bus exchange is exercised, so no PipeWire is started; export_env points this
  // process at the rig's private bus and portal.
  ScreenPortal() : rig_(ScreenRig::Options{.pipewire = false}) { rig_.export_env(); }

  // Each call replaces the fake portal's behaviour; an explicit node_id in the config wins over
  // NODE.
  void behave(json config) {
    if (!config.contains("node_id")) config["node_id"] = NODE;
    rig_.configure_portal(config);
  }

  ScreenRig rig_;
};

std::string not_granted(const std::string& why) {
  return screen::not_granted_error(why);
}

}  // namespace

TEST_F(ScreenPortal, AGrantWithoutAStoredTokenAsksToPersistAndOffersNoToken) {
  behave({{"restore_token", "tok-1"}});
  auto grant = open(std::nullopt);
  ASSERT_TRUE(grant.ok()) << grant.error();
  EXPECT_EQ(grant->node, NODE);
  EXPECT_EQ(grant->restore_token, "tok-1");
  EXPECT_TRUE(grant->session.open());

  const auto created = rig_.portal_calls("CreateSession");
  ASSERT_EQ(created.size(), 1u);
  // option_types records the D-Bus signature of each option value, here the string "s" for both
  // handle tokens.
  EXPECT_EQ(created[0]["option_types"],
            (json{{"handle_token", "s"}, {"session_handle_token", "s"}}));

  const auto selected = rig_.portal_calls("SelectSources");
  ASSERT_EQ(selected.size(), 1u);
  const json options = selected[0]["options"];
  // Without a stored token no restore_token option is sent, but persist_mode is still sent, so the
  // portal can hand one back (tok-1 here).
  EXPECT_FALSE(options.contains("restore_token"));
  EXPECT_EQ(options["types"], 1);
  EXPECT_EQ(options["multiple"], false);
  EXPECT_EQ(options["cursor_mode"], 2);
  EXPECT_EQ(options["persist_mode"], 2);
  EXPECT_EQ(selected[0]["option_types"], (json{{"handle_token", "s"},
                                               {"types", "u"},
                                               {"multiple", "b"},
                                               {"cursor_mode", "u"},
                                               {"persist_mode", "u"}}));

  // All three steps on one connection, Start with no parent window.
  const auto started = rig_.portal_calls("Start");
  ASSERT_EQ(started.size(), 1u);
  // An identical sender for CreateSession, SelectSources and Start means all three went over one
  // bus connection.
  EXPECT_EQ(started[0]["sender"], created[0]["sender"]);
  EXPECT_EQ(selected[0]["sender"], created[0]["sender"]);
  // The second Start argument is the parent window, sent as an empty string.
  EXPECT_EQ(started[0]["args"][1], "");
  // The first argument of Start is the session handle, which must be the same one SelectSources
  // used.
  EXPECT_EQ(started[0]["args"][0], selected[0]["args"][0]);
}

TEST_F(ScreenPortal, AStoredTokenIsOfferedAsAString) {
  behave({{"restore_token", nullptr}});
  auto grant = open("kept-token");
  ASSERT_TRUE(grant.ok()) << grant.error();
  // The portal gave no new token: there is none to keep.
  EXPECT_EQ(grant->restore_token, std::nullopt);
  const auto selected = rig_.portal_calls("SelectSources");
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(selected[0]["options"]["restore_token"], "kept-token");
  EXPECT_EQ(selected[0]["option_types"]["restore_token"], "s");
  EXPECT_EQ(selected[0]["options"]["persist_mode"], 2);
}

TEST_F(ScreenPortal, AnswersThatStillGrant) {
  // The variants run one after another on the same rig, each with its own fresh portal exchange.
  // The first stream's node is taken even when the portal lists several.
  const json variants[] = {
      {{"early_response", true}},                     // Response before the method reply
      {{"session_handle_as", "o"}},                   // the handle as an object path
      {{"mode", "cancel"}, {"at", "SelectSources"}},  // its answer is not examined
      {{"node_id", json::array({NODE, 99})}},         // the first stream is taken
  };
  for (const auto& variant : variants) {
    behave(variant);
    auto grant = open(std::nullopt);
    ASSERT_TRUE(grant.ok()) << variant.dump() << ": " << grant.error();
    EXPECT_EQ(grant->node, NODE) << variant.dump();
  }
}

TEST_F(ScreenPortal, RefusalsAndFailuresAtEachStep) {
  // Without an error_name, the fake portal's dbus_error uses org.freedesktop.portal.Error.Failed,
  // as this expected text shows.
  const std::string failed = "Portal request failed: org.freedesktop.portal.Error.Failed: no way";
  struct Case {
    json config;
    std::string message;
  } cases[] = {
      {{{"mode", "cancel"}}, not_granted("Portal request was cancelled")},
      {{{"mode", "fail"}}, not_granted("Portal request didn't succeed with no information")},
      {{{"mode", "no_streams"}}, "the portal granted no screen to capture"},
      {{{"mode", "dbus_error"}, {"error_message", "no way"}}, not_granted(failed)},
      {{{"mode", "cancel"}, {"at", "CreateSession"}},
       "could not open a screen-capture session: Portal request was cancelled"},
      {{{"mode", "fail"}, {"at", "CreateSession"}},
       "could not open a screen-capture session: Portal request didn't succeed with no "
       "information"},
      {{{"mode", "dbus_error"}, {"at", "CreateSession"}, {"error_message", "no way"}},
       "could not open a screen-capture session: " + failed},
      {{{"mode", "dbus_error"}, {"at", "SelectSources"}, {"error_message", "no way"}},
       "could not choose what to capture: " + failed},
      {{{"mode", "dbus_error"},
        {"at", "SelectSources"},
        {"error_name", "org.freedesktop.portal.Error.InvalidArgument"},
        {"error_message", "bad"}},
       "could not choose what to capture: Portal request failed: "
       "org.freedesktop.portal.Error.InvalidArgument: bad"},
  };
  // Errors from the final request are wrapped only by not_granted, and "no_streams" has its own
  // unwrapped message. Failures at CreateSession or SelectSources get a step-specific prefix
  // instead.
  for (const auto& c : cases) {
    behave(c.config);
    auto grant = open("kept-token");
    ASSERT_FALSE(grant.ok()) << c.config.dump();
    EXPECT_EQ(grant.error(), c.message) << c.config.dump();
  }
}

TEST_F(ScreenPortal, ADialogNobodyAnswersAndACallNeverAnsweredEnd) {
  // Two shortened limits, 1.5 s and 1 s, make each hanging case end in seconds rather than after
  // the defaults.
  const portal::Limits short_limits{std::chrono::milliseconds(1500),
                                    std::chrono::milliseconds(1000)};
  struct Case {
    json config;
    std::string message;
  } cases[] = {
      {{{"mode", "hang"}}, not_granted("Portal request didn't receive a response")},
      {{{"mode", "hang"}, {"at", "SelectSources"}},
       "could not choose what to capture: Portal request didn't receive a response"},
      {{{"mode", "hang_call"}, {"at", "CreateSession"}},
       "could not open a screen-capture session: Timeout was reached"},
  };
  for (const auto& c : cases) {
    behave(c.config);
    auto grant = open(std::nullopt, short_limits);
    ASSERT_FALSE(grant.ok()) << c.config.dump();
    EXPECT_EQ(grant.error(), c.message) << c.config.dump();
  }
}

TEST_F(ScreenPortal, LettingGoOfTheGrantClosesItsConnection) {
  behave({});
  auto grant = open(std::nullopt);
  ASSERT_TRUE(grant.ok()) << grant.error();
  const std::string sender = rig_.portal_calls("Start").at(0)["sender"];
  // The fake portal logs a "vanished" event when a sender's connection goes away; this looks for
  // the one that ran Start.
  auto left = [&] {
    for (const auto& entry : rig_.portal_log()) {
      if (entry.value("event", "") == "vanished" && entry["sender"] == sender) return true;
    }
    return false;
  };
  // While the grant is held its connection must still be on the bus.
  EXPECT_FALSE(left());
  grant->session.release();
  // The portal notices the departure on its own time; wait for the event.
  for (int i = 0; i < 500 && !left(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(left());
}

TEST_F(ScreenPortal, TwoGrantsAtOnceAreTwoSessions) {
  behave({});
  // Both awaitables are created before either is awaited. Both grants must succeed, with different
  // connections and different session handles.
  auto both = ombrix::testing::run_to_end([]() -> boost::asio::awaitable<std::vector<std::string>> {
    auto first = screen::open_portal(std::nullopt);
    auto second = screen::open_portal(std::nullopt);
    auto a = co_await std::move(first);
    auto b = co_await std::move(second);
    co_return std::vector<std::string>{a ? "ok" : a.error(), b ? "ok" : b.error()};
  }());
  EXPECT_EQ(both, (std::vector<std::string>{"ok", "ok"}));
  const auto started = rig_.portal_calls("Start");
  ASSERT_EQ(started.size(), 2u);
  EXPECT_NE(started[0]["sender"], started[1]["sender"]);
  EXPECT_NE(started[0]["args"][0], started[1]["args"][0]);
}

TEST(ScreenPortalAbsent, NoPortalOnTheBus) {
  // A bus with neither PipeWire nor a portal service, so connecting finds no ScreenCast frontend.
  ScreenRig rig(ScreenRig::Options{.pipewire = false, .portal = false});
  rig.export_env();
  auto grant = open(std::nullopt);
  ASSERT_FALSE(grant.ok());
  EXPECT_EQ(grant.error(),
            "could not connect to the screen-capture portal: A portal frontend implementing "
            "`org.freedesktop.portal.ScreenCast` was not found");
}

TEST(ScreenPortalAbsent, NoBusAtAll) {
  ombrix::testing::TempDir dir;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir.path() / "bus").string()).c_str(), 1);
  auto grant = open(std::nullopt);
  ASSERT_FALSE(grant.ok());
  EXPECT_TRUE(grant.error().starts_with("could not connect to the screen-capture portal: "))
      << grant.error();
  EXPECT_NE(grant.error().find("No such file or directory"), std::string::npos) << grant.error();
}
