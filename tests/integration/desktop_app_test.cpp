// The real program as a desktop application on a private desktop: its window,
// its tray item and menu, closing and reopening, quitting, starting hidden,
// the page served from the application's scheme, and no display at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/guard.hpp"
#include "api/serve.hpp"
#include "platform/http/server.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/app.hpp"
#include "support/desktop.hpp"
#include "support/relay.hpp"
#include "support/simulated.hpp"

namespace ombrix::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Not on screen: never shown (so not even made on the X server yet) or unmapped.
bool not_shown(const Desktop& desktop) {
  json window = desktop.window("main");
  return !window.is_object() || window["mapped"] == false;
}

// Registered, with its menu exported (the menu follows the item on the bus).
// A click is retried until the item answers it: on a loaded machine the
// first call can miss the menu's reply.
bool click(const Desktop& desktop, const std::string& label) {
  return eventually([&] { return desktop.click(label); });
}

// Waits for the process to end and gives its exit status.
int exit_status(Background& process) {
  EXPECT_TRUE(eventually([&] { return !process.alive(); }));
  return process.stop();
}

class DesktopApp : public ::testing::Test {
 protected:
  Desktop desktop;
  TempDir config;

  std::map<std::string, std::string> env(std::map<std::string, std::string> more = {}) {
    for (auto& [name, value] : desktop.env()) more.emplace(name, value);
    return more;
  }
};

TEST_F(DesktopApp, OpensItsWindowAndTrayAndServesTheApi) {
  AppProcess app(config.path(), env());
  ASSERT_TRUE(eventually([&] { return mapped(desktop) && tray_up(desktop); }))
      << app.process().err();

  json window = desktop.window("main");
  EXPECT_EQ(window["title"], "Ombrix");
  EXPECT_EQ(window["width"], 760);
  EXPECT_EQ(window["height"], 720);
  EXPECT_EQ(window["min"], json::array({420, 480}));
  EXPECT_FALSE(window.contains("max"));
  // The application id names the window's class, as it names the desktop
  // entry, and the web view's data directory.
  EXPECT_EQ(window["class"], json::array({"app.tarnwick.ombrix", "app.tarnwick.ombrix"}));
  EXPECT_TRUE(
      eventually([&] { return fs::is_directory(desktop.dir() / "data" / "app.tarnwick.ombrix"); }));
  EXPECT_FALSE(fs::exists(desktop.dir() / "data" / "ombrix-app"));
  EXPECT_FALSE(fs::exists(desktop.dir() / "cache" / "ombrix-app"));

  json item = desktop.tray();
  EXPECT_EQ(item["props"]["Title"], "Ombrix \u2014 eyes on :" + std::to_string(app.port()));
  EXPECT_EQ(item["props"]["Status"], "Active");
  EXPECT_EQ(item["props"]["Category"], "ApplicationStatus");
  ASSERT_EQ(item["menu"].size(), 2u) << item.dump();
  const char* const labels[] = {"Open Ombrix", "Quit"};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(item["menu"][i]["label"], labels[i]);
    EXPECT_EQ(item["menu"][i]["visible"], true);
    EXPECT_EQ(item["menu"][i]["enabled"], true);
  }
  EXPECT_EQ(app.get("/api/health").status, 200);
  EXPECT_EQ(app.process().err().find("no tray icons"), std::string::npos) << app.process().err();
}

TEST_F(DesktopApp, ClosingHidesTheWindowAndOpenShowsTheSameWindowAgain) {
  AppProcess app(config.path(), env());
  ASSERT_TRUE(eventually([&] { return mapped(desktop) && tray_up(desktop); }))
      << app.process().err();
  const auto id = desktop.window("main")["id"].get<std::uint64_t>();

  desktop.close(id);
  ASSERT_TRUE(eventually([&] { return hidden(desktop); }));
  EXPECT_TRUE(app.process().alive());
  EXPECT_EQ(app.get("/api/health").status, 200);

  ASSERT_TRUE(click(desktop, "Open Ombrix"));
  ASSERT_TRUE(eventually([&] { return mapped(desktop); }));
  EXPECT_EQ(desktop.window("main")["id"], id);
  EXPECT_EQ(app.get("/api/health").status, 200);
}

TEST_F(DesktopApp, QuitEndsTheProcessWithStatusZeroAndWritesNoFile) {
  write_file(config.path() / "ombrix" / "settings.json", R"({"width": 640, "nonce": 1})");
  const auto before = tree(config.path());
  AppProcess app(config.path(), env());
  ASSERT_TRUE(eventually([&] { return tray_up(desktop); })) << app.process().err();

  // The menu's reply to the click may never come: the program can end before
  // it is sent, and the click is then retried against a tray that is gone.
  // So the click counts as made once the program has ended. On a loaded
  // machine each try of the menu may take a D-Bus time-out of its own.
  ASSERT_TRUE(eventually([&] { return desktop.click("Quit") || !app.process().alive(); },
                         std::chrono::minutes(3)));
  EXPECT_EQ(exit_status(app.process()), 0);
  EXPECT_EQ(tree(config.path()), before);
}

TEST_F(DesktopApp, StartMinimisedStartsHiddenUntilOpenIsClicked) {
  write_file(config.path() / "ombrix" / "settings.json", R"({"startMinimised": true})");
  AppProcess app(config.path(), env());
  ASSERT_TRUE(eventually([&] { return tray_up(desktop); })) << app.process().err();
  EXPECT_TRUE(not_shown(desktop)) << desktop.windows().dump();
  EXPECT_EQ(app.get("/api/health").status, 200);

  ASSERT_TRUE(click(desktop, "Open Ombrix"));
  EXPECT_TRUE(eventually([&] { return mapped(desktop); }));
}

// The page learns the port from the program and fetches the API there. With
// the program's own port taken, a relay in front of a control API in this
// process shows what the page sent: its origin, which must be the one the
// control API admits, and the reply it got.
TEST_F(DesktopApp, ThePageReachesTheApiFromItsOwnOriginWhileThePortIsTaken) {
  runtime::Runtime rt(2, 2);
  auto listener = http::bind_listener(rt.executor(), 0);
  ASSERT_TRUE(listener) << listener.error();
  auto state = api::make_app(api::Settings{}, api::Store{});
  auto serving = [](http::Listener listener, api::AppHandle app) -> boost::asio::awaitable<void> {
    co_await http::run_server(listener, api::router(std::move(app)));
  };
  const unsigned short served = listener->port();
  boost::asio::co_spawn(rt.executor(), serving(std::move(listener).value(), state),
                        boost::asio::detached);
  std::thread loop([&] { rt.run(); });
  {
    Relay relay(served);
    const std::string port = std::to_string(relay.port());
    AppProcess app(config.path(), env({{"OMBRIX_PORT", port}}), false);
    ASSERT_TRUE(
        app.process().wait_for_err("[ombrix] the control plane could not start: bind "
                                   "127.0.0.1:" +
                                       port + ": Address already in use (os error 98)\n",
                                   std::chrono::seconds(60)))
        << app.process().err();
    ASSERT_TRUE(eventually([&] { return !relay.reply_lines().empty(); })) << app.process().err();
    EXPECT_TRUE(eventually([&] { return mapped(desktop) && tray_up(desktop); }))
        << desktop.windows().dump() << app.process().err();
    EXPECT_EQ(desktop.tray()["props"]["Title"], "Ombrix \u2014 eyes on :" + port);

    const std::string head = relay.request_heads().front();
    EXPECT_NE(head.find(" /api/"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nOrigin: " + std::string(api::APP_ORIGIN) + "\r\n"), std::string::npos)
        << head;
    EXPECT_EQ(relay.reply_lines().front().substr(0, 10), "HTTP/1.1 2") << relay.reply_lines()[0];
    EXPECT_TRUE(app.process().alive());
  }
  rt.stop();
  loop.join();
}

// The page from the application scheme boots against the program's own
// control API: it reaches "ready" just after it turns the live view on, and
// only the live view asks the camera for a picture again and again. A path in
// OMBRIX_WINDOW_SHOT keeps a screenshot of the window at that point.
TEST_F(DesktopApp, ThePageBootsToReadyAndShowsTheCameraLive) {
  SimulatedMachine machine(R"({"devices": [{"number": 0, "name": "Desk Cam",
      "formats": [{"format": "YUYV", "sizes": [[640, 480]]}]}]})",
                           config.path(), env({{"OMBRIX_SIMCAM_PAGE_DRIVES", "1"}}));
  ASSERT_TRUE(
      eventually([&] { return machine.count("0", "streamons") >= 4; }, std::chrono::seconds(180)))
      << machine.report().dump() << machine.app().process().err();
  EXPECT_TRUE(mapped(desktop));
  EXPECT_TRUE(machine.app().process().alive());
  if (const char* shot = std::getenv("OMBRIX_WINDOW_SHOT")) desktop.screenshot(shot);
}

// One copy per session: a second start shows the running copy's window (here
// hidden by its close button) and ends with status 0; the first copy's API
// answers all along.
TEST_F(DesktopApp, ASecondStartShowsTheRunningCopysWindowAndEnds) {
  AppProcess first(config.path(), env());
  ASSERT_TRUE(eventually([&] { return mapped(desktop) && tray_up(desktop); }))
      << first.process().err();
  const auto id = desktop.window("main")["id"].get<std::uint64_t>();
  desktop.close(id);
  ASSERT_TRUE(eventually([&] { return hidden(desktop); }));

  const std::string port = std::to_string(first.port());
  AppProcess second(config.path(), env({{"OMBRIX_PORT", port}}), false);
  EXPECT_EQ(first.get("/api/health").status, 200);
  EXPECT_EQ(exit_status(second.process()), 0) << second.process().err();
  EXPECT_EQ(second.process().err(), "[ombrix] Ombrix is already running: its window is shown\n");
  ASSERT_TRUE(eventually([&] { return mapped(desktop); }));
  EXPECT_EQ(desktop.window("main")["id"], id);
  const json windows = desktop.windows();
  EXPECT_EQ(std::count_if(windows.begin(), windows.end(),
                          [](const json& w) { return w["role"] == "main"; }),
            1)
      << windows.dump();
  EXPECT_EQ(first.get("/api/health").status, 200);
  EXPECT_TRUE(first.process().alive());
}

// On a desktop with no tray (no watcher, no legacy tray) the program says how
// to get its window back, and a second start does bring it, even from a
// start hidden in the tray.
TEST(DesktopWithoutTray, StartingAgainReopensTheWindow) {
  Desktop desktop(Desktop::Options{.watcher = false});
  TempDir config;
  write_file(config.path() / "ombrix" / "settings.json", R"({"startMinimised": true})");
  auto env = desktop.env();
  AppProcess first(config.path(), env);
  EXPECT_TRUE(first.process().wait_for_err(
      "[ombrix] this desktop shows no tray icons: start Ombrix again to reopen its window\n",
      std::chrono::seconds(60)))
      << first.process().err();
  EXPECT_FALSE(mapped(desktop));

  env["OMBRIX_PORT"] = std::to_string(first.port());
  AppProcess second(config.path(), env, false);
  EXPECT_EQ(exit_status(second.process()), 0) << second.process().err();
  EXPECT_TRUE(eventually([&] { return mapped(desktop); })) << first.process().err();
  EXPECT_EQ(first.get("/api/health").status, 200);
  const std::string err = first.process().err();
  EXPECT_EQ(err.find("no tray icons"), err.rfind("no tray icons")) << err;
}

TEST_F(DesktopApp, WithoutADisplayItFailsToStart) {
  AppProcess app(config.path(), env({{"DISPLAY", ""}}), false);
  EXPECT_EQ(exit_status(app.process()), 101);
  EXPECT_EQ(app.process().err().rfind("Ombrix failed to start: ", 0), 0u) << app.process().err();
}

// Two focusable cameras; the settings name the second, the sweep still goes to
// the first of the sorted list, once.
TEST(FocusOnStart, SweepsTheFirstCameraOfTheListOnce) {
  const std::string camera =
      R"({"number": @, "formats": [{"format": "YUYV", "sizes": [[320, 240]]}],
      "controls": [{"id": "0x009a090a", "type": "INTEGER", "min": 0, "max": 100, "step": 1,
                    "default": 0, "value": 0}],
      "scene": {"peak": 60, "blurPerUnit": 0.5}})";
  auto numbered = [&](int n) {
    std::string text = camera;
    text.replace(text.find('@'), 1, std::to_string(n));
    return text;
  };
  TempDir config;
  write_file(config.path() / "ombrix" / "settings.json",
             R"({"device": "1", "focusOnStart": true})");
  SimulatedMachine machine(R"({"devices": [)" + numbered(0) + "," + numbered(1) + "]}",
                           config.path());
  const std::string focus = std::to_string(0x009a090a);
  ASSERT_TRUE(eventually([&] {
    json report = machine.report();
    return report.is_object() && report.contains("0") &&
           report["0"]["controls"].value(focus, -1) == 60 && report["0"]["openDescriptors"] == 0;
  })) << machine.report().dump()
      << machine.app().process().err();
  EXPECT_EQ(machine.count("0", "streamons"), 1);
  EXPECT_EQ(machine.count("1", "controlWrites"), 0);
  EXPECT_EQ(machine.count("1", "streamons"), 0);
}

}  // namespace
}  // namespace ombrix::testing
