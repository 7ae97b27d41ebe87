// The window's page in the real program on a private desktop: it keeps its
// own page against dropped links and whatever holds the control API's port,
// only it reaches the commands, their results keep their key order, and the
// live view asks the camera for nothing while nobody can see it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/app.hpp"
#include "support/desktop.hpp"
#include "support/process.hpp"
#include "support/simulated.hpp"

namespace ombrix::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string percent_decoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// tests/fixtures/desktop/page_peer.py: a stand-in for the control API, a page
// of a foreign origin, and the probe's reports, with every request it got.
class PagePeer {
 public:
  explicit PagePeer(const std::map<std::string, std::string>& env)
      : process_({"/usr/bin/python3", "-u",
                  std::string(OMBRIX_FIXTURES_DIR) + "/desktop/page_peer.py", "0"},
                 env) {
    if (!process_.wait_for_err("\n", std::chrono::seconds(60))) {
      throw std::runtime_error("page_peer.py did not start: " + process_.err());
    }
    port_ = static_cast<unsigned short>(std::stoi(process_.err().substr(5)));
  }

  unsigned short port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The requests other than the live view's, for a failure's message.
  std::string story() {
    json out = json::array();
    for (const auto& request : requests()) {
      if (!request.starts_with("GET /api/frame.jpg")) out.push_back(request);
    }
    return out.dump();
  }

  // The request lines so far, "METHOD PATH".
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    std::istringstream lines(process_.err());
    std::string line;
    std::getline(lines, line);  // "port N"
    while (std::getline(lines, line)) out.push_back(line);
    return out;
  }

  // How many requests began with `start`.
  int count(const std::string& start) {
    auto all = requests();
    return static_cast<int>(
        std::count_if(all.begin(), all.end(), [&](const auto& r) { return r.starts_with(start); }));
  }

  // The query of the first request to `path`, decoded; none before it came.
  std::optional<std::string> query_of(const std::string& path) {
    for (const auto& request : requests()) {
      if (request.starts_with("GET " + path + "?")) {
        return percent_decoded(request.substr(request.find('?') + 1));
      }
    }
    return std::nullopt;
  }

 private:
  Background process_;
  unsigned short port_ = 0;
};

// The page's script-bridge module, as the built page script imports it (the
// build leaves the files of earlier builds beside it).
std::string core_module() {
  const fs::path dist = fs::path(OMBRIX_BINARY_DIR) / "dist";
  const std::string page = read_file(dist / "index.html");
  const std::size_t src = page.find("/assets/index-");
  const std::string script = read_file(dist / page.substr(src + 1, page.find('"', src) - src - 1));
  const std::size_t core = script.find("./core-");
  if (src == std::string::npos || core == std::string::npos) {
    throw std::runtime_error("the built page imports no page-bridge module");
  }
  return "/assets/" + script.substr(core + 2, script.find_first_of("\"'", core) - core - 2);
}

// A probe script run in the window's page: `body` runs once the page reads
// "ready"; `report(path, text)` tells the peer.
std::string probe(const PagePeer& peer, const std::string& body) {
  return "(async () => {\n"
         "  const report = (path, text) => fetch('" +
         peer.origin() +
         "' + path + '?' + encodeURIComponent(text));\n"
         "  const until = async (ready) => { while (!ready()) await new Promise((r) => "
         "setTimeout(r, 50)); };\n"
         "  await until(() => document.getElementById('status').textContent === 'ready');\n"
         "  try {\n" +
         body +
         "\n  } catch (error) { report('/report/failed', String(error)); }\n"
         "})();\n";
}

class DesktopPage : public ::testing::Test {
 protected:
  Desktop desktop;
  TempDir config;
  TempDir scratch;

  std::map<std::string, std::string> env(std::map<std::string, std::string> more = {}) {
    for (auto& [name, value] : desktop.env()) more.emplace(name, value);
    return more;
  }

  // The program with `peer` holding its port, so that its page talks to the
  // peer, and the probe library in it; `script`, when given, runs in the page.
  std::unique_ptr<AppProcess> start(PagePeer& peer, const std::string& script = {},
                                    std::map<std::string, std::string> more = {}) {
    more["OMBRIX_PORT"] = std::to_string(peer.port());
    more["LD_PRELOAD"] = OMBRIX_WEBVIEW_PROBE;
    if (!script.empty()) {
      write_file(scratch.path() / "probe.js", script);
      more["OMBRIX_PAGE_PROBE"] = (scratch.path() / "probe.js").string();
    }
    return std::make_unique<AppProcess>(config.path(), env(std::move(more)), false);
  }
};

// The peer offers one camera, so the page stays live and asks it for a
// picture twice a second: as long as those requests come, the page is Ombrix's.
bool page_goes_on(PagePeer& peer, int more) {
  const int before = peer.count("GET /api/frame.jpg");
  return eventually([&] { return peer.count("GET /api/frame.jpg") >= before + more; },
                    std::chrono::seconds(120));
}

TEST_F(DesktopPage, ADroppedLinkChangesNothingAndThePageStays) {
  write_file(config.path() / "ombrix" / "settings.json", R"({"width": 640})");
  PagePeer peer(env());
  auto app = start(peer);
  ASSERT_TRUE(eventually([&] { return mapped(desktop) && peer.count("GET /api/frame.jpg") > 0; },
                         std::chrono::seconds(120)))
      << app->process().err();
  const auto before = tree(config.path());

  json dropped =
      desktop.drop(desktop.window("main")["id"].get<std::uint64_t>(), peer.origin() + "/evil.html");
  // The window took the link: it asked for the dragged data.
  ASSERT_FALSE(dropped.value("requested", json::array()).empty()) << dropped.dump();

  ASSERT_TRUE(page_goes_on(peer, 4)) << app->process().err();
  EXPECT_EQ(peer.count("GET /evil"), 0) << peer.story();
  EXPECT_EQ(tree(config.path()), before);
  EXPECT_TRUE(app->process().alive());
}

// With the navigation policy out of the way the dropped link's page loads in
// the window, and its call of a command is refused there: the commands
// answer only the own page.
TEST_F(DesktopPage, AForeignPagesCommandIsRefused) {
  write_file(config.path() / "ombrix" / "settings.json", R"({"width": 640})");
  PagePeer peer(env());
  auto app = start(peer, {}, {{"OMBRIX_UNGUARDED_NAVIGATION", "1"}});
  ASSERT_TRUE(eventually([&] { return mapped(desktop) && peer.count("GET /api/frame.jpg") > 0; },
                         std::chrono::seconds(120)))
      << app->process().err();
  const auto before = tree(config.path());

  desktop.drop(desktop.window("main")["id"].get<std::uint64_t>(), peer.origin() + "/evil.html");
  ASSERT_TRUE(eventually([&] { return peer.query_of("/evil-result").has_value(); },
                         std::chrono::seconds(120)))
      << peer.story() << app->process().err();
  EXPECT_EQ(*peer.query_of("/evil-result"),
            "refused Ombrix's commands answer only Ombrix's own page");
  EXPECT_EQ(tree(config.path()), before);
}

// The page's own ways out: a clicked link, a script's navigation, a new
// window and a frame of another origin are all refused, and the page stays.
TEST_F(DesktopPage, ThePageCannotBeLedAway) {
  PagePeer peer(env());
  const std::string evil = peer.origin() + "/evil.html";
  auto app = start(peer, probe(peer, R"(
    const link = document.createElement('a');
    link.href = ')" + evil + R"(?link';
    document.body.append(link);
    link.click();
    window.open(')" + evil + R"(?open');
    const frame = document.createElement('iframe');
    frame.src = ')" + evil + R"(?frame';
    document.body.append(frame);
    await new Promise((r) => setTimeout(r, 500));
    location.href = ')" + evil + R"(?script';
    await new Promise((r) => setTimeout(r, 500));
    report('/report/stayed', location.href);)"));
  ASSERT_TRUE(eventually([&] { return peer.query_of("/report/stayed").has_value(); },
                         std::chrono::seconds(120)))
      << peer.story() << app->process().err();
  EXPECT_EQ(*peer.query_of("/report/stayed"), "ombrix://localhost/index.html");
  ASSERT_TRUE(page_goes_on(peer, 4));
  EXPECT_EQ(peer.count("GET /evil"), 0) << peer.story();
  const json windows = desktop.windows();
  EXPECT_EQ(std::count_if(windows.begin(), windows.end(),
                          [](const json& w) { return w["mapped"] == true; }),
            1)
      << windows.dump();
}

// Whatever holds the control API's port answers the page; its QR code comes
// with handlers and a script that would run the commands and call home.
TEST_F(DesktopPage, ASquattersQrCodeRunsNothing) {
  write_file(config.path() / "ombrix" / "settings.json", R"({"width": 640})");
  PagePeer peer(env());
  auto app = start(peer, probe(peer, R"(
    document.getElementById('qrConnect').click();
    await until(() => document.querySelector('#qrImg svg path'));
    const drawing = document.querySelector('#qrImg svg');
    report('/report/qr', [...drawing.querySelectorAll('*')].map((e) => e.localName).join(','));)"));
  ASSERT_TRUE(eventually([&] { return peer.query_of("/report/qr").has_value(); },
                         std::chrono::seconds(120)))
      << peer.story() << app->process().err();
  const auto before = tree(config.path());
  // The code is drawn from its squares alone.
  EXPECT_EQ(*peer.query_of("/report/qr"), "rect,path");
  ASSERT_TRUE(page_goes_on(peer, 4));
  EXPECT_EQ(peer.count("GET /api/pwned"), 0) << peer.story();
  EXPECT_EQ(peer.count("GET /missing.png"), 0);
  EXPECT_EQ(tree(config.path()), before);
}

// The results reach the page as the program wrote them: the keys of
// get_settings in the order of GET /api/settings, on every call.
TEST_F(DesktopPage, CommandResultsKeepTheirKeyOrder) {
  write_file(config.path() / "ombrix" / "settings.json",
             R"({"startMinimised": false, "focusOnStart": false, "height": 480, "width": 640,
                 "device": "0"})");
  PagePeer peer(env());
  auto app = start(peer, probe(peer, R"(
    const { invoke } = await import(new URL(')" +
                                         core_module() + R"(', location.href).href);
    const keys = [];
    for (let i = 0; i < 8; ++i) keys.push(Object.keys(await invoke('get_settings')));
    keys.push(Object.keys(await invoke('save_settings', { settings: { width: 800 } })));
    const settings = await invoke('get_settings');
    report('/report/keys', JSON.stringify({ keys, settings, port: await invoke('api_port') }));)"));
  ASSERT_TRUE(eventually([&] { return peer.query_of("/report/keys").has_value(); },
                         std::chrono::seconds(120)))
      << peer.story() << app->process().err();
  json seen = json::parse(*peer.query_of("/report/keys"));
  const json order = json::array({"device", "width", "height", "focusOnStart", "startMinimised"});
  ASSERT_EQ(seen["keys"].size(), 9u);
  for (const auto& keys : seen["keys"]) EXPECT_EQ(keys, order);
  EXPECT_EQ(seen["settings"]["width"], 800);
  EXPECT_EQ(seen["settings"]["height"], 1080);
  EXPECT_EQ(seen["port"], peer.port());
}

// The live view on a simulated camera that counts its stream starts.
class LiveView : public ::testing::Test {
 protected:
  Desktop desktop;
  TempDir config;

  std::unique_ptr<SimulatedMachine> start() {
    auto env = desktop.env();
    env["OMBRIX_SIMCAM_PAGE_DRIVES"] = "1";
    return std::make_unique<SimulatedMachine>(
        R"({"devices": [{"number": 0, "name": "Desk Cam",
            "formats": [{"format": "YUYV", "sizes": [[320, 240]]}]}]})",
        config.path(), env);
  }
};

// Waits until the camera has started no stream for a few seconds running
// and gives the count then; -1 when it never rests.
int resting_count(const SimulatedMachine& machine) {
  int count = machine.count("0", "streamons");
  int still = 0;
  const bool rested = eventually(
      [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const int now = machine.count("0", "streamons");
        still = now == count ? still + 1 : 0;
        count = now;
        return still >= 6;
      },
      std::chrono::seconds(120));
  return rested ? count : -1;
}

void shoot(const Desktop& desktop, const char* name) {
  if (const char* dir = std::getenv("OMBRIX_WINDOW_SHOT_DIR")) {
    desktop.screenshot(fs::path(dir) / name);
  }
}

TEST_F(LiveView, AHiddenWindowAsksTheCameraForNothingAndShownAgainGoesOn) {
  auto machine = start();
  // The page loads and asks for pictures before its window is mapped on a
  // loaded machine: the window is closed only once it is on screen.
  ASSERT_TRUE(eventually(
      [&] { return tray_up(desktop) && mapped(desktop) && machine->count("0", "streamons") >= 3; },
      std::chrono::seconds(180)))
      << machine->report().dump() << machine->app().process().err();
  shoot(desktop, "live-shown.png");

  desktop.close(desktop.window("main")["id"].get<std::uint64_t>());
  ASSERT_TRUE(eventually([&] { return hidden(desktop); }));
  const int rested = resting_count(*machine);
  ASSERT_GE(rested, 3) << machine->report().dump();
  shoot(desktop, "live-hidden.png");
  std::this_thread::sleep_for(std::chrono::seconds(10));
  EXPECT_EQ(machine->count("0", "streamons"), rested);

  ASSERT_TRUE(eventually([&] { return desktop.click("Open Ombrix"); }));
  ASSERT_TRUE(eventually([&] { return mapped(desktop); }));
  EXPECT_TRUE(machine->await_count("0", "streamons", rested + 3)) << machine->report().dump();
  shoot(desktop, "live-shown-again.png");
  EXPECT_EQ(machine->app().get("/api/health").status, 200);
}

TEST_F(LiveView, AProgramStartedMinimisedAsksForNoPictureUntilItsWindowIsShown) {
  write_file(config.path() / "ombrix" / "settings.json", R"({"startMinimised": true})");
  auto machine = start();
  // The page has booted hidden: it listed the cameras and read the controls.
  ASSERT_TRUE(eventually([&] { return tray_up(desktop) && machine->count("0", "opens") >= 2; },
                         std::chrono::seconds(180)))
      << machine->report().dump() << machine->app().process().err();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  EXPECT_EQ(machine->count("0", "streamons"), 0) << machine->report().dump();

  ASSERT_TRUE(eventually([&] { return desktop.click("Open Ombrix"); }));
  ASSERT_TRUE(eventually([&] { return mapped(desktop); }));
  EXPECT_TRUE(machine->await_count("0", "streamons", 2)) << machine->report().dump();
}

}  // namespace
}  // namespace ombrix::testing
