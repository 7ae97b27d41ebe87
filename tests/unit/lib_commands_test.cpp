// The page's commands through the shell's dispatcher, against simulated cameras.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/app.hpp"
#include "api/records_json.hpp"
#include "api/reply.hpp"
#include "camera/controls.hpp"
#include "camera/focus.hpp"
#include "lib/commands.hpp"
#include "platform/json/write.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/invoke.hpp"
#include "simcam/simcam.hpp"
#include "support/app.hpp"

namespace ombrix {
namespace {

using nlohmann::ordered_json;

// These ids match the "id" strings of the two controls of device 0 in CAMERAS and are used with
// sim.control_value to read what a command left in the simulated camera.
constexpr std::uint32_t FOCUS = 0x009a090a;
constexpr std::uint32_t ZOOM = 0x009a090d;

// Device 0 has two integer controls and a scene, and device 3 has formats only; the tests expect
// ids "0" and "3", only device 0 focusable, and a sweep on device 0 that settles at 40, the
// scene's peak.
const char* const CAMERAS = R"({"devices": [
  {"number": 0, "name": "Desk camera\n", "formats": [{"format": "YUYV", "sizes": [[320, 240]]}],
   "controls": [
     {"id": "0x009a090a", "type": "INTEGER", "min": 0, "max": 100, "step": 1, "default": 0, "value": 0},
     {"id": "0x009a090d", "type": "INTEGER", "min": 100, "max": 500, "step": 1, "default": 100, "value": 100}],
   "scene": {"peak": 40, "blurPerUnit": 0.5}},
  {"number": 3, "name": "Side camera\n", "formats": [{"format": "YUYV", "sizes": [[320, 240]]}]}
]})";

// The outcome a shell reply delivers; its default of ok false with empty text is what call returns
// when no answer arrives.
struct Answer {
  bool ok = false;
  std::string text;
};

// One shell with its managed App and runtime, and a configuration directory of its own.
class Commands : public ::testing::Test {
 protected:
  // Settings are loaded and saved under XDG_CONFIG_HOME, so pointing it at the fixture's own
  // temporary directory keeps every save in this test; OMBRIX_PORT is cleared so api_port starts
  // from its fallback.
  Commands() {
    setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    unsetenv("OMBRIX_PORT");
    // Managing the App in the shell state is what lets the command handlers reach the settings
    // this fixture inspects.
    state.manage(app);
  }

  // Stopping the runtime makes rt.run() return on the loop thread, and the join must follow, since
  // destroying a joinable std::thread terminates the process.
  ~Commands() override {
    rt.stop();
    loop.join();
  }

  // Sends one command through the same dispatcher the shell uses and blocks until its Reply fires,
  // for at most two minutes.
  Answer call(const std::string& cmd, const std::string& args = "{}") {
    // The reply callback holds the promise through a shared_ptr, so the promise stays alive as
    // long as the callback does, even if this call has already returned after a timeout.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    shell::Reply reply([promise](bool ok, std::string text) {
      promise->set_value({ok, std::move(text)});
    });
    shell::Invoke invoke{cmd, args, reply, state, rt};
    shell::dispatch(lib::invoke_handler, invoke);
    // A handler that never replies becomes a test failure here instead of a hung test; the default
    // Answer returned counts as refused.
    if (future.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
      ADD_FAILURE() << cmd << " never answered";
      return {};
    }
    return future.get();
  }

  // The answer of a command that must succeed, as JSON.
  ordered_json ok(const std::string& cmd, const std::string& args = "{}") {
    Answer answer = call(cmd, args);
    EXPECT_TRUE(answer.ok) << cmd << " " << args << ": " << answer.text;
    // With no callback and exceptions off, text that is not JSON gives a discarded value instead
    // of throwing, so the EXPECT above has already reported the failure.
    return ordered_json::parse(answer.text, nullptr, false);
  }

  testing::TempDir config;
  api::AppHandle app = api::make_app(api::Settings{}, api::Store{});
  shell::State state;
  runtime::Runtime rt{2, 2};
  std::thread loop{[this] { rt.run(); }};
};

// ordered_json iterates an object in insertion order, so this returns the keys in the order the
// reply wrote them, which is what the key-order checks rely on.
std::vector<std::string> keys(const ordered_json& object) {
  std::vector<std::string> out;
  for (const auto& item : object.items()) out.push_back(item.key());
  return out;
}

// Each name differs from a real command only by case, separator, whitespace or a near spelling, or
// is empty; every one must be refused with the unknown-command text, and opens staying 0 proves no
// camera was touched.
TEST_F(Commands, NamesThatAreNoneOfTheSevenAreRefusedAndRunNothing) {
  simcam::Simulation sim(CAMERAS);
  simcam::ScopedSeam install(sim);
  for (const char* name : {"Devices", "DEVICES", "apiPort", "api-port", "Api_port", "", "devices ",
                           "getSettings", "save_Settings", "autoFocus", "window|close"}) {
    Answer answer = call(name);
    EXPECT_FALSE(answer.ok) << name;
    EXPECT_EQ(answer.text, shell::unknown_command_text(name));
  }
  EXPECT_EQ(sim.counters().opens, 0);
}

// Missing keys, wrongly cased keys, wrong types, arguments that are not an object, a fraction, a
// quoted number, 2^63 (one past the largest int64) and the exponent form 5e2 are all refused, even
// though 5e2 is a whole number.
TEST_F(Commands, BadArgumentsAreRefusedBeforeAnythingRuns) {
  simcam::Simulation sim(CAMERAS);
  simcam::ScopedSeam install(sim);
  struct Case {
    const char* cmd;
    const char* args;
  };
  const Case cases[] = {
      {"controls", "{}"},
      {"controls", R"({"Device": "0"})"},
      {"controls", R"({"device": 0})"},
      {"controls", "5"},
      {"autofocus", "{}"},
      {"autofocus", R"({"device": null})"},
      {"set_control", R"({"name": "Zoom", "value": 5})"},
      {"set_control", R"({"device": "0", "value": 5})"},
      {"set_control", R"({"device": "0", "name": "Zoom"})"},
      {"set_control", R"({"device": "0", "name": "Zoom", "value": 1.5})"},
      {"set_control", R"({"device": "0", "name": "Zoom", "value": "5"})"},
      {"set_control", R"({"device": "0", "name": "Zoom", "value": 9223372036854775808})"},
      {"set_control", R"({"device": "0", "name": "Zoom", "value": 5e2})"},
      {"save_settings", "{}"},
      {"save_settings", R"({"settings": {"width": -1}})"},
      {"save_settings", R"({"settings": {"focusOnStart": "yes"}})"},
      {"save_settings", R"({"settings": ["", 1, 2, false, false, 6]})"},
  };
  for (const Case& c : cases) {
    Answer answer = call(c.cmd, c.args);
    EXPECT_FALSE(answer.ok) << c.cmd << " " << c.args;
    // rfind with position 0 can only match at the start, so this checks that the answer begins
    // with the bad-arguments text for the command.
    EXPECT_EQ(answer.text.rfind(shell::bad_args_text(c.cmd, ""), 0), 0u) << answer.text;
  }
  // None of the refusals may have had a side effect: no camera opened, zoom still at its default
  // of 100, no settings file written, and the in-memory settings still the defaults.
  EXPECT_EQ(sim.counters().opens, 0);
  EXPECT_EQ(sim.control_value(0, ZOOM), 100);
  EXPECT_FALSE(std::filesystem::exists(config.path() / "ombrix" / "settings.json"));
  EXPECT_EQ(app->settings.copy(), api::Settings{});

  // A settings value that is neither an object nor an array fails with the "expected struct
  // Settings" message instead.
  for (const char* settings : {R"("x")", "7", "null", "true"}) {
    Answer answer = call("save_settings", std::string(R"({"settings": )") + settings + "}");
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.text.find("expected struct Settings"), std::string::npos) << answer.text;
  }
}

// Devices come in the simulation's order, with ids taken from the device numbers and the four keys
// in a fixed order.
TEST_F(Commands, DevicesListsTheCamerasInTheirOrderWithTheirFieldsInOrder) {
  simcam::Simulation sim(CAMERAS);
  simcam::ScopedSeam install(sim);
  ordered_json list = ok("devices");
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(keys(list[0]), (std::vector<std::string>{"id", "name", "description", "focusable"}));
  EXPECT_EQ(list[0]["id"], "0");
  EXPECT_EQ(list[0]["focusable"], true);
  EXPECT_EQ(list[1]["id"], "3");
  EXPECT_EQ(list[1]["focusable"], false);
}

TEST_F(Commands, DevicesWithoutACameraIsTheEmptyArray) {
  simcam::Simulation sim(R"({"devices": []})");
  simcam::ScopedSeam install(sim);
  // With no camera the whole answer is exactly "[]", not an error.
  EXPECT_EQ(call("devices").text, "[]");
}

TEST_F(Commands, ControlsAnswerInKnobOrderAndUnresolvedIdsFailInTheCameraLayer) {
  simcam::Simulation sim(CAMERAS);
  simcam::ScopedSeam install(sim);
  // The unknown "extra" key is ignored rather than refused.
  ordered_json list = ok("controls", R"({"device": "0", "extra": 1})");
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(keys(list[0]),
            (std::vector<std::string>{"name", "kind", "min", "max", "step", "default", "value"}));
  EXPECT_EQ(list[0]["name"], "Focus");
  EXPECT_EQ(list[1]["name"], "Zoom");
  // The list follows the controls' order in CAMERAS, and min is the configured 100, not a fixed
  // default.
  EXPECT_EQ(list[1]["min"], 100);

  // No fall-back to the settings' device or the first camera.
  app->settings.with([](api::Settings& s) { s.device = "0"; });
  // Each failing id must give exactly the text the camera layer itself returns for it, so the
  // command forwards that error unchanged; setting the device to "0" first shows the id in the
  // arguments is never replaced.
  for (const char* id : {"", "screen", "net:phone", "live:phone", "7"}) {
    Answer answer = call("controls", std::string(R"({"device": ")") + id + "\"}");
    EXPECT_FALSE(answer.ok) << id;
    EXPECT_EQ(answer.text, camera::list_controls(id).error()) << id;
  }
}

TEST_F(Commands, SetControlAnswersTheControlAsItWasBeforeTheChange) {
  simcam::Simulation sim(CAMERAS);
  simcam::ScopedSeam install(sim);
  // The lowercase "zoom" still matches the control named "Zoom"; the answer carries the value 100
  // from before the write, while the simulated camera now holds 300.
  ordered_json was = ok("set_control", R"({"device": "0", "name": "zoom", "value": 300})");
  EXPECT_EQ(was["name"], "Zoom");
  EXPECT_EQ(was["value"], 100);
  EXPECT_EQ(sim.control_value(0, ZOOM), 300);

  // A value of 5 lies below the control's min of 100; the direct camera-layer call made for the
  // expected text fails the same way and writes nothing, which the check after it confirms.
  Answer out_of_range = call("set_control", R"({"device": "0", "name": "Zoom", "value": 5})");
  EXPECT_FALSE(out_of_range.ok);
  EXPECT_EQ(out_of_range.text, camera::set_control_by_name("0", "Zoom", 5).error());
  EXPECT_EQ(sim.control_value(0, ZOOM), 300);
}

TEST_F(Commands, AutofocusAnswersTheSweepFromItsTask) {
  simcam::Simulation sim(CAMERAS);
  simcam::ScopedSeam install(sim);
  ordered_json sweep = ok("autofocus", R"({"device": "0"})");
  // The sweep reports focus 40, the scene's peak, over the range 0 to 100 taken from the Focus
  // control's min and max, and it leaves the camera's focus control at that value.
  EXPECT_EQ(keys(sweep), (std::vector<std::string>{"focus", "sharpness", "samples", "range"}));
  EXPECT_EQ(sweep["focus"], 40);
  EXPECT_EQ(sweep["range"], ordered_json::array({0, 100}));
  ASSERT_FALSE(sweep["samples"].empty());
  EXPECT_EQ(keys(sweep["samples"][0]), (std::vector<std::string>{"focus", "sharpness"}));
  EXPECT_EQ(sim.control_value(0, FOCUS), 40);

  // The settings' device is not used.
  app->settings.with([](api::Settings& s) { s.device = "0"; });
  // An empty device fails with the camera layer's own error instead of falling back to the
  // settings' device "0".
  Answer none = call("autofocus", R"({"device": ""})");
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.text, camera::focus_sweep("").error());
}

// Three sweeps run at once on their own threads, each waiting on its own promise; device 3 has no
// focus control and fails with its own error, while the two sweeps on device 0 both succeed.
TEST_F(Commands, SeveralAutofocusCallsEachAnswerTheirOwn) {
  simcam::Simulation sim(CAMERAS);
  simcam::ScopedSeam install(sim);
  std::vector<std::future<Answer>> answers;
  for (const char* device : {"0", "3", "0"}) {
    answers.push_back(std::async(std::launch::async, [this, device] {
      return call("autofocus", std::string(R"({"device": ")") + device + "\"}");
    }));
  }
  EXPECT_TRUE(answers[0].get().ok);
  EXPECT_EQ(answers[1].get().text, camera::focus_sweep("3").error());
  EXPECT_TRUE(answers[2].get().ok);
}

// The cases run in sequence on one App, and each expects width 1920 again whenever width is left
// out, so missing keys come from the defaults, not from the previous save; "nonce" is ignored and
// an array fills fields by position.
TEST_F(Commands, SaveSettingsFillsMissingKeysWithDefaultsAndSavesThem) {
  struct Case {
    const char* args;
    api::Settings expected;
  };
  const Case cases[] = {
      {R"({"settings": {"width": 640}})", {"", 640, 1080, false, false}},
      {R"({"settings": {"device": "3", "startMinimised": true, "nonce": 1}})",
       {"3", 1920, 1080, false, true}},
      {R"({"settings": ["0", 1280]})", {"0", 1280, 1080, false, false}},
      {R"({"settings": {}})", {}},
  };
  for (const Case& c : cases) {
    Answer answer = call("save_settings", c.args);
    ASSERT_TRUE(answer.ok) << c.args << ": " << answer.text;
    // A successful save answers the saved settings in compact form, and the same bytes must then
    // appear in memory, in the file read back by Settings::load, and in get_settings.
    const std::string expected = ombrix::json::write_compact(ombrix::json::to_ordered(c.expected));
    EXPECT_EQ(answer.text, expected);
    EXPECT_EQ(app->settings.copy(), c.expected);
    EXPECT_EQ(api::Settings::load(), c.expected);
    EXPECT_EQ(call("get_settings").text, expected);
  }
}

TEST_F(Commands, AFailedSaveAnswersItsTextAndKeepsTheNewSettingsInMemory) {
  // A file where the directory should be: no directory can be made there, even by root.
  testing::write_file(config.path() / "ombrix", "");
  Answer answer = call("save_settings", R"({"settings": {"width": 640}})");
  EXPECT_FALSE(answer.ok);
  api::Settings wanted{"", 640, 1080, false, false};
  // Calling save directly with the same settings fails the same way, giving the exact text the
  // command must answer.
  EXPECT_EQ(answer.text, api::Settings::save(wanted).error());
  // Even after the failed write, get_settings shows width 640, so the new settings were kept in
  // memory.
  EXPECT_EQ(call("get_settings").text,
            ombrix::json::write_compact(ombrix::json::to_ordered(wanted)));
}

TEST_F(Commands, GetSettingsHasTheKeysOfTheSettingsRouteInTheirOrder) {
  api::Settings settings{"net:cam", 1, 2, true, false};
  app->settings.replace(settings);
  // get_settings must give the same body bytes as the settings route builds for the same record.
  EXPECT_EQ(call("get_settings").text, api::settings_reply(settings).body);
}

TEST_F(Commands, ApiPortReadsTheEnvironmentOnEveryCall) {
  // "8080" and "0" are used as given, while unset, a non-number and 70000, too large for a port,
  // all fall back to 7777.
  const std::pair<const char*, const char*> cases[] = {
      {"8080", "8080"}, {nullptr, "7777"}, {"port", "7777"}, {"70000", "7777"}, {"0", "0"}};
  // The variable changes between calls with nothing rebuilt, so each answer proves the port is
  // read anew rather than cached.
  for (const auto& [value, expected] : cases) {
    if (value) {
      setenv("OMBRIX_PORT", value, 1);
    } else {
      unsetenv("OMBRIX_PORT");
    }
    EXPECT_EQ(call("api_port").text, expected) << (value ? value : "unset");
  }
  // Cleared again so later tests in the process do not inherit the last value.
  unsetenv("OMBRIX_PORT");
}

}  // namespace
}  // namespace ombrix
