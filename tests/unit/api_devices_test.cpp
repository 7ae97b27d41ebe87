// Which device a request means, and the device list as the router answers it
// in-process, with live phone feeds that only an in-process App can hold.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api/devices.hpp"
#include "api/serve.hpp"
#include "camera/access.hpp"
#include "simcam/simcam.hpp"
#include "support/route.hpp"

namespace ombrix::api {
namespace {

// The 404 message resolve_device gives when no request, no settings value and no camera names a
// device; the cases compare it byte for byte.
const std::string NO_CAMERA =
    "No camera found. Plug in a USB webcam — any UVC camera works and no driver is needed.";

// The closing "note" of every device list; device_list splices it between quotes as it stands, so
// the reply must carry it without any escaping.
const std::string NOTE =
    "focusable = the focus can be set from software. Kinds: camera (a USB/UVC webcam), screen "
    "(this desktop), network (a phone or IP camera you registered). Ask for one with device=<id>.";

// Camera 0 has no focus control, camera 1 has one: 1 is the first camera.
const std::string TWO_CAMERAS = R"({"devices": [
    {"number": 0, "name": "Plain Cam", "controls": [{"id": "0x00980900"}]},
    {"number": 1, "name": "Focus Cam", "controls": [{"id": "0x009a090a", "max": 250}]}]})";
// An empty camera list: any resolution that reaches the first-camera step finds nothing and gets
// the 404.
const std::string NO_CAMERAS = R"({"devices": []})";

// Settings with every field at its default except the device id, which resolution falls back to
// when the request gives none.
Settings with_device(std::string device) {
  Settings settings;
  settings.device = std::move(device);
  return settings;
}

// Order traced through the cases: a non-empty request wins as written, even " " or an id no camera
// has, such as "Screen". An empty request counts as absent, so "" with settings "live:phone" gives
// "live:phone". Only when both are empty are the cameras listed and the first taken, which is "1"
// because the focusable camera sorts ahead of camera 0.
TEST(ResolveDevice, RequestThenSettingsThenFirstCamera) {
  struct Case {
    const char* what;
    // A reference into the constants above; they outlive the array, so each case reads them
    // directly.
    const std::string& cameras;
    std::string settings;
    std::optional<std::string> requested;
    std::optional<std::string> resolved;  // none: 404
    bool lists;                           // whether the cameras had to be looked at
  } cases[] = {
      {"request wins", TWO_CAMERAS, "net:door", "0", "0", false},
      {"a blank is a device", TWO_CAMERAS, "net:door", " ", " ", false},
      {"unknown ids pass", NO_CAMERAS, "", "Screen", "Screen", false},
      {"settings without a request", TWO_CAMERAS, "net:door", std::nullopt, "net:door", false},
      {"empty request counts as none", TWO_CAMERAS, "live:phone", "", "live:phone", false},
      {"settings need no camera", NO_CAMERAS, "7", std::nullopt, "7", false},
      {"first camera, focusable first", TWO_CAMERAS, "", std::nullopt, "1", true},
      {"empty request and settings", TWO_CAMERAS, "", "", "1", true},
      {"nothing at all", NO_CAMERAS, "", std::nullopt, std::nullopt, true},
      {"empty request, nothing else", NO_CAMERAS, "", "", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh simulation per case, installed for this loop body only, so the open and descriptor
    // counters start at zero each time.
    simcam::Simulation sim(c.cameras);
    simcam::ScopedSeam install(sim);
    AppHandle app = make_app(with_device(c.settings), {});
    auto resolved = resolve_device(*app, c.requested);
    if (c.resolved) {
      ASSERT_TRUE(resolved) << resolved.error().message;
      EXPECT_EQ(resolved.value(), *c.resolved);
    } else {
      ASSERT_FALSE(resolved) << resolved.value();
      EXPECT_EQ(resolved.error().status, 404);
      EXPECT_EQ(resolved.error().message, NO_CAMERA);
    }
    // Only the named-device cases promise no opens; the listing cases may open cameras, so their
    // count is left unchecked.
    if (!c.lists) {
      EXPECT_EQ(sim.counters().opens, 0) << "a named device is not looked up";
    }
    // Whatever path was taken, every descriptor the listing opened must be closed again.
    EXPECT_EQ(sim.counters().open_descriptors, 0);
    // Comparing with the case's settings shows the chosen camera is not written back into the app.
    EXPECT_TRUE(app->settings.copy().device == c.settings) << "the settings are only read";
  }
  // try_lock succeeds only when no case left CAMERA_LOCK held; it is unlocked at once so the lock
  // stays as it was found.
  if (camera::CAMERA_LOCK.try_lock())
    camera::CAMERA_LOCK.unlock();
  else
    ADD_FAILURE() << "the camera lock is still held";
}

// ---- the router in-process -------------------------------------------------

http::Reply call(const AppHandle& app, const std::string& method, const std::string& target) {
  // Builds a request without a socket and lets the router answer it on the test runtime, so the
  // reply can be compared whole.
  http::Request request;
  request.method = method;
  request.set_target(target);
  request.headers.add("host", "127.0.0.1:7777");
  return testing::answer_on_runtime(*router(app), request);
}

live::FeedHandle add_feed(App& app, const std::string& name, bool connected) {
  auto feed = std::make_shared<live::LiveFeed>(name);
  feed->connected = connected;
  app.live.with([&](live::FeedMap& feeds) { feeds[name] = feed; });
  return feed;
}

// The screen entry as it appears in every list; its keys, like those of every expected entry here,
// are in alphabetical order.
const std::string SCREEN_ENTRY =
    R"({"description":"The desktop, through the screen-capture portal","focusable":false,)"
    R"("id":"screen","kind":"screen","name":"This screen"})";
// Delimited with x because the name contains a closing parenthesis followed by a quote, which
// would end a plain raw string.
const std::string PHONE_ENTRY =
    R"x({"focusable":false,"id":"live:phone","kind":"live","name":"phone (phone camera, live)"})x";

// Builds a whole expected body: best is JSON text already ("null" or an object), devices is the
// comma-joined entries, and note is NOTE.
std::string device_list(const std::string& best, const std::string& devices) {
  return R"({"best":)" + best + R"(,"devices":[)" + devices + R"(],"note":")" + NOTE + R"("})";
}

// With no cameras, best is null although the screen and the live feed are listed: neither is
// picked as best. A connected feed is listed whether or not it holds a picture.
TEST(DeviceList, ConnectedLiveFeedsAreListedAndEndedOnesAreNot) {
  simcam::Simulation sim(NO_CAMERAS);
  simcam::ScopedSeam install(sim);
  AppHandle app = make_app({}, {});
  add_feed(*app, "phone", true);  // connected, no picture yet: still listed
  add_feed(*app, "gone", false);  // its session ended, the entry not yet removed

  http::Reply reply = call(app, "GET", "/api/devices");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(reply.body, device_list("null", SCREEN_ENTRY + "," + PHONE_ENTRY));

  // Once the phone's session ends, the next list leaves it out.
  app->live.with([](live::FeedMap& feeds) { feeds["phone"]->connected = false; });
  EXPECT_EQ(call(app, "GET", "/api/devices").body, device_list("null", SCREEN_ENTRY));
}

// Order checked: cameras with the focusable one first, then the screen, then registered sources in
// store order as net:<name>, then live feeds as live:<name>. A source and a live feed both named
// "phone" keep separate ids, so neither hides the other.
TEST(DeviceList, CamerasThenScreenThenSourcesThenLiveFeeds) {
  simcam::Simulation sim(TWO_CAMERAS);
  simcam::ScopedSeam install(sim);
  Store store;
  store.sources = {{"door", "rtsp://10.0.0.9/live"}, {"phone", "http://10.0.0.2:8080/shot.jpg"}};
  AppHandle app = make_app({}, store);
  add_feed(*app, "phone", true);

  const std::string focus_cam =
      R"("description":"Video4Linux Device @ /dev/video1","focusable":true,"id":"1")";
  const std::string plain_cam =
      R"("description":"Video4Linux Device @ /dev/video0","focusable":false,"id":"0")";
  // best repeats the first camera's fields without its kind.
  const std::string expected = device_list(
      "{" + focus_cam + R"(,"name":"Focus Cam"})",
      "{" + focus_cam + R"(,"kind":"camera","name":"Focus Cam"},)" + "{" + plain_cam +
          R"(,"kind":"camera","name":"Plain Cam"},)" + SCREEN_ENTRY +
          R"x(,{"focusable":false,"id":"net:door","kind":"network","name":"door (phone / IP camera)","url":"rtsp://10.0.0.9/live"})x"
          R"x(,{"focusable":false,"id":"net:phone","kind":"network","name":"phone (phone / IP camera)","url":"http://10.0.0.2:8080/shot.jpg"},)x" +
          PHONE_ENTRY);
  http::Reply reply = call(app, "GET", "/api/devices");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, expected);
  // The listing opened cameras to read them and must close each descriptor before replying.
  EXPECT_EQ(sim.counters().open_descriptors, 0);
}

}  // namespace
}  // namespace ombrix::api
