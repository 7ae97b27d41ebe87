// GET /api/frame.jpg of the real program with simulated cameras offered to it
// through the preload library, over real HTTP; and the live phone path, which
// only an in-process App can feed, through the router itself.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/serve.hpp"
#include "live/feed.hpp"
#include "support/app.hpp"
#include "support/frame_reply.hpp"
#include "support/h2_frames.hpp"
#include "support/jpeg.hpp"
#include "support/route.hpp"
#include "support/simulated.hpp"
#include "support/slowdown.hpp"

using namespace ombrix::testing;
using nlohmann::json;

namespace {

const std::string NO_CAMERA =
    R"({"error":"No camera found. Plug in a USB webcam — any UVC camera works and no driver is needed."})";
const std::string NO_LIVE_FRAME =
    R"({"error":"the phone camera is connected but has not sent a frame yet"})";

// Exactly what camera 0 delivers before the driver's zero padding: a JPEG
// shape whose last bytes before the end marker are zeros themselves.
const std::string PASS_JPEG_HEX =
    "ffd8ffe000104a46494600010100000100010000ffdb00430008060607060508070707090908"
    "0a0c140d0c0b0b0c1912130f141d1a1f1e1d1a1c1c20242e2720222c231c1c28373c2c303134"
    "3434271f39a03d383c2e333432ffc0000b080010001001011100ffda0008010100003f00d20000ffd9";

std::string unhex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// 0: MJPEG pass-through; lists no sizes, so the size asked for reaches S_FMT as it is.
// 1: YUYV, encoded by the program. 2: its driver crashes when the stream starts.
// 3: two frames, then nothing: each further wait lasts 300 ms, so a capture is slow.
// 4: a frame every 80 ms, so a capture holds the camera for about half a second.
const std::string CAMERAS = R"({"devices": [
  {"number": 0, "name": "Pass Cam",
   "formats": [{"format": "MJPEG", "frame": {"hex": ")" +
                            PASS_JPEG_HEX +
                            R"(", "trailingZeros": 100}}],
   "faults": {"noFrameSizes": true}},
  {"number": 1, "name": "Raw Cam", "formats": [{"format": "YUYV", "sizes": [[320, 240]]}]},
  {"number": 2, "name": "Crash Cam", "faults": {"crashStreamOn": true}},
  {"number": 3, "name": "Slow Cam", "faults": {"stallAfter": 2, "waitCapMs": 300}},
  {"number": 4, "name": "Paced Cam", "faults": {"frameIntervalMs": 80}}
]})";

// What every frame reply carries, and for a camera's frame also its exact length.
void expect_camera_frame_reply(const Exchange& reply, const std::string& what) {
  expect_frame_reply(reply, what);
  SCOPED_TRACE(what);
  EXPECT_EQ(reply.header("content-length"), std::to_string(reply.body.size()));
}

json asked(const SimulatedMachine& machine, const std::string& camera) {
  return machine.report()[camera]["asked"];
}

}  // namespace

TEST(FrameRoute, MjpegPassesThroughTrimmedAndYuyvIsEncoded) {
  SimulatedMachine machine(CAMERAS);
  const AppProcess& app = machine.app();

  auto mjpeg = app.get("/api/frame.jpg?device=0");
  expect_camera_frame_reply(mjpeg, "MJPEG");
  EXPECT_EQ(mjpeg.body, unhex(PASS_JPEG_HEX)) << "the driver's padding is cut, nothing else";

  auto yuyv = app.get("/api/frame.jpg?device=1&width=1920&height=1080");
  expect_camera_frame_reply(yuyv, "YUYV");
  const DecodedJpeg picture = decode_jpeg(yuyv.body);
  EXPECT_TRUE(picture.ok);
  EXPECT_EQ(picture.width, 320u) << "the size asked for is a request to the camera, not a resize";
  EXPECT_EQ(picture.height, 240u);

  // No frame is kept between requests: each one captures anew.
  const int grabs = machine.count("1", "grabs");
  expect_camera_frame_reply(app.get("/api/frame.jpg?device=1"), "YUYV again");
  EXPECT_GT(machine.count("1", "grabs"), grabs);
}

TEST(FrameRoute, TheSizeComesFromTheQueryElseFromTheSettingsEachOnItsOwn) {
  SimulatedMachine machine(CAMERAS);
  const AppProcess& app = machine.app();
  ASSERT_EQ(app.post_json("/api/settings", R"({"width":800,"height":600})").status, 200);
  struct Case {
    std::string query;
    std::uint32_t width, height;
  } cases[] = {
      {"", 800, 600},
      {"&width=640", 640, 600},
      {"&height=480", 800, 480},
      {"&width=1280&height=720", 1280, 720},
      {"&width=0&height=0", 0, 0},
      {"&width=%2B4294967295&height=%2B7", 4294967295u, 7},
      {"&nonce=12345&width=32", 32, 600},
      {"&nonce=%FF&%FE=%C0%80&width=32", 32, 600},
  };
  for (const auto& c : cases) {
    auto reply = app.get("/api/frame.jpg?device=0" + c.query);
    expect_camera_frame_reply(reply, c.query);
    EXPECT_EQ(asked(machine, "0"), json::array({c.width, c.height})) << c.query;
  }
}

TEST(FrameRoute, WithoutADeviceTheSettingsDeviceIsUsed) {
  SimulatedMachine machine(CAMERAS);
  const AppProcess& app = machine.app();
  ASSERT_EQ(app.post_json("/api/settings", R"({"device":"1","width":64,"height":48})").status, 200);
  for (const std::string query : {"", "?device=", "?width=99"}) {
    auto reply = app.get("/api/frame.jpg" + query);
    expect_camera_frame_reply(reply, query);
    EXPECT_EQ(decode_jpeg(reply.body).width, 320u) << query;
  }
  EXPECT_EQ(machine.count("1", "opens"), 3);
  EXPECT_EQ(machine.count("0", "opens"), 0) << "no camera was listed to choose one";
}

TEST(FrameRoute, HeadCapturesAndSendsTheHeadersWithoutTheBody) {
  SimulatedMachine machine(CAMERAS);
  const AppProcess& app = machine.app();
  auto get = app.get("/api/frame.jpg?device=0");
  expect_camera_frame_reply(get, "GET");
  const int per_capture = machine.count("0", "grabs");
  ASSERT_GT(per_capture, 0);

  auto head = app.curl("/api/frame.jpg?device=0", {"-I"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-type"), "image/jpeg");
  EXPECT_EQ(head.header("cache-control"), "no-store, max-age=0");
  EXPECT_EQ(head.header("access-control-allow-origin"), "*");
  EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
  EXPECT_EQ(machine.count("0", "grabs"), 2 * per_capture) << "HEAD runs the capture";
}

TEST(FrameRoute, NoDeviceNoSettingsAndNoCameraIs404) {
  SimulatedMachine machine(R"({"devices": []})");
  for (const std::string query : {"", "?device=", "?width=640&height=480"}) {
    auto reply = machine.app().get("/api/frame.jpg" + query);
    EXPECT_EQ(reply.status, 404) << query;
    EXPECT_EQ(reply.header("content-type"), "application/json") << query;
    EXPECT_EQ(reply.header("access-control-allow-origin"), "*") << query;
    EXPECT_EQ(reply.body, NO_CAMERA) << query;
  }
}

TEST(FrameRoute, IdsOfNoOtherKindAreCameraIdsThatFailToOpen) {
  SimulatedMachine machine(CAMERAS);
  for (const std::string id : {"Screen", "net", "live", "9", "%20screen"}) {
    auto reply = machine.app().get("/api/frame.jpg?device=" + id);
    EXPECT_EQ(reply.status, 400) << id;
    EXPECT_EQ(reply.header("content-type"), "application/json") << id;
    const std::string shown = id == "%20screen" ? " screen" : id;
    EXPECT_TRUE(reply.body.starts_with(R"({"error":"open camera )" + shown + ": "))
        << id << " -> " << reply.body;
  }
}

TEST(FrameRoute, QueriesThatDoNotDecodeAreRejectedBeforeAnyCapture) {
  SimulatedMachine machine(CAMERAS);
  const AppProcess& app = machine.app();
  expect_camera_frame_reply(app.get("/api/frame.jpg?device=0"), "a first capture");
  const int grabs = machine.count("0", "grabs");
  const int opens = machine.count("0", "opens");
  const std::string rejected = "Failed to deserialize query string: ";
  for (const std::string query :
       {"width=abc", "width=", "height=", "width=-1", "width=4294967296", "height=1.5",
        "width=0x10", "width=1&width=2", "device=0&device=0"}) {
    auto reply = app.get("/api/frame.jpg?device=0&" + query);
    EXPECT_EQ(reply.status, 400) << query;
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8") << query;
    EXPECT_EQ(reply.header("access-control-allow-origin"), "*") << query;
    EXPECT_TRUE(reply.body.starts_with(rejected)) << query << " -> " << reply.body;
  }
  EXPECT_EQ(app.get("/api/frame.jpg?device=0&device=1").body,
            rejected + "duplicate field `device`");
  EXPECT_EQ(app.get("/api/frame.jpg?device=%FF").body,
            rejected + "invalid UTF-8 in field `device`");
  EXPECT_EQ(machine.count("0", "grabs"), grabs) << "the handler never ran";
  EXPECT_EQ(machine.count("0", "opens"), opens);
  EXPECT_EQ(machine.count("1", "opens"), 0);
}

TEST(FrameRoute, ACameraJobThatFailsIs500AndTheCameraIsFreeAfterwards) {
  SimulatedMachine machine(CAMERAS);
  const AppProcess& app = machine.app();
  auto reply = app.get("/api/frame.jpg?device=2");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_TRUE(reply.body.starts_with(R"({"error":"task )")) << reply.body;
  EXPECT_NE(reply.body.find(" panicked"), std::string::npos) << reply.body;
  EXPECT_TRUE(reply.body.ends_with(
      R"( panicked with message \"simulated crash inside the camera driver starting the stream\""})"))
      << reply.body;
  EXPECT_EQ(machine.count("2", "openDescriptors"), 0);

  // The lock went with the failed job: the next capture, of any camera, runs.
  expect_camera_frame_reply(app.get("/api/frame.jpg?device=0"), "after the crash");
  EXPECT_TRUE(machine.app().process().alive());
}

TEST(FrameRoute, TwoRequestsForOneCameraCaptureOneAfterTheOther) {
  SimulatedMachine machine(CAMERAS);
  const AppProcess& app = machine.app();
  auto first = std::async(std::launch::async, [&] { return app.get("/api/frame.jpg?device=4"); });
  ASSERT_TRUE(machine.await_count("4", "streamons", 1)) << "the first capture never started";
  auto second = std::async(std::launch::async, [&] { return app.get("/api/frame.jpg?device=4"); });
  // Had the captures overlapped, the second would have found the camera's
  // buffers taken (EBUSY) and failed.
  for (auto* reply : {&first, &second}) {
    Exchange done = reply->get();
    expect_camera_frame_reply(done, "concurrent");
    EXPECT_EQ(decode_jpeg(done.body).width, 640u);
  }
  EXPECT_EQ(machine.count("4", "opens"), 2);
  EXPECT_EQ(machine.count("4", "streamons"), 2);
  EXPECT_EQ(machine.count("4", "streamoffs"), 2);
  EXPECT_EQ(machine.count("4", "openDescriptors"), 0);
}

TEST(FrameRoute, AClientThatLeavesDuringACaptureLeavesItRunningToItsEnd) {
  SimulatedMachine machine(CAMERAS);
  const AppProcess& app = machine.app();
  {
    Background leaving(
        {"curl", "-sS", "-o", "/dev/null",
         "http://127.0.0.1:" + std::to_string(app.port()) + "/api/frame.jpg?device=3"});
    ASSERT_TRUE(machine.await_count("3", "frames", 1)) << "the slow capture never started";
    leaving.stop();
  }
  // The slow camera still waits for its frames; this request waits for the
  // camera lock until that capture has ended, stopped its stream and closed.
  auto meanwhile = app.get("/api/frame.jpg?device=0");
  expect_camera_frame_reply(meanwhile, "meanwhile");
  json slow = machine.report()["3"];
  EXPECT_EQ(slow["frames"], 2);
  EXPECT_EQ(slow["streamoffs"], 1) << "the capture reached its end, it was not cut short";
  EXPECT_EQ(slow["implicitStops"], 0);
  EXPECT_EQ(slow["closes"], 1);
  EXPECT_EQ(slow["openDescriptors"], 0);
  EXPECT_TRUE(machine.app().process().alive());
}

// ---- camera work that nobody waits for --------------------------------------

namespace {

std::string get_request(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// A client on a raw socket that has sent one request and reads its reply.
class RawClient {
 public:
  RawClient(unsigned short port, const std::string& target) : fd_(connect_loopback(port)) {
    const std::string request = get_request(target);
    sent_ = fd_ >= 0 && ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) ==
                            static_cast<ssize_t>(request.size());
  }
  ~RawClient() { leave(); }
  bool sent() const { return sent_; }
  void leave() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Whether a whole reply head has arrived within `limit`; its status.
  std::optional<int> status_within(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (got_.find("\r\n\r\n") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (fd_ < 0) return std::nullopt;
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0)
        return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      got_.append(chunk, static_cast<std::size_t>(n));
    }
    return std::stoi(got_.substr(9, 3));
  }
  const std::string& got() const { return got_; }

 private:
  int fd_;
  bool sent_ = false;
  std::string got_;
};

}  // namespace

// A burst of requests whose clients leave at once: none waits its turn, so
// the camera captures for one or two of them at most, and the device list
// and the next frame are answered as if there had been no burst. The burst
// comes as many HTTP/1.1 clients, or as the streams of one HTTP/2
// connection, whose handlers see its end as each client's.
TEST(CameraTurns, RequestsWhoseClientsHaveGoneAreNotCaptured) {
  constexpr int BURST = 300;
  const std::string target = "/api/frame.jpg?device=4";
  struct Case {
    const char* name;
    std::function<void(unsigned short)> burst;
  } cases[] = {
      {"HTTP/1.1",
       [&](unsigned short port) {
         for (int i = 0; i < BURST; ++i) RawClient(port, target).leave();
       }},
      {"HTTP/2",
       [&](unsigned short port) {
         std::string bytes = std::string(h2::PREFACE) + h2::frame(h2::SETTINGS, 0, 0);
         for (std::uint32_t i = 0; i < BURST; ++i) bytes += h2::get(2 * i + 1, target);
         const int fd = connect_loopback(port);
         ASSERT_GE(fd, 0);
         EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                   static_cast<ssize_t>(bytes.size()));
         ::close(fd);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedMachine machine(CAMERAS);
    const AppProcess& app = machine.app();
    c.burst(app.port());

    const auto asked = std::chrono::steady_clock::now();
    auto devices = app.get("/api/devices");
    const auto listed = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(devices.status, 200) << devices.body;
    auto frame = app.get(target);
    expect_camera_frame_reply(frame, "after the burst");
    EXPECT_LE(machine.count("4", "streamons"), 3) << "captures for clients that had gone";
    RecordProperty(
        std::string("device_list_after_burst_ms_") + (c.name[5] == '2' ? "h2" : "h1"),
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(listed).count()));
    EXPECT_TRUE(machine.app().process().alive());
  }
}

// While one request holds a slow camera, four more may wait for it; the rest
// hear at once that it is busy. A device list goes ahead of those waiting,
// and waiting clients that leave are not captured for.
TEST(CameraTurns, AFewWaitPerCameraTheRestAreBusyAndTheDeviceListGoesFirst) {
  // Camera 0 gives two frames, then each wait lasts 2 s: a capture holds the
  // cameras for about eight seconds. Camera 1 is quick.
  SimulatedMachine machine(R"({"devices": [
    {"number": 0, "name": "Stalled Cam", "faults": {"stallAfter": 2, "waitCapMs": 2000}},
    {"number": 1, "name": "Quick Cam"}]})");
  const AppProcess& app = machine.app();
  RawClient holder(app.port(), "/api/frame.jpg?device=0");
  ASSERT_TRUE(machine.await_count("0", "streamons", 1)) << "the first capture never started";

  std::vector<std::unique_ptr<RawClient>> others;
  for (int i = 0; i < 10; ++i)
    others.push_back(std::make_unique<RawClient>(app.port(), "/api/frame.jpg?device=0"));
  // The refusals come at once; those that wait have nothing until a capture.
  const auto limit = std::chrono::steady_clock::now() + harness_limit(std::chrono::seconds(20));
  auto answered = [&] {
    int count = 0;
    for (auto& other : others)
      if (other->status_within(std::chrono::milliseconds(0))) ++count;
    return count;
  };
  while (answered() < 6 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  int busy = 0;
  std::vector<RawClient*> waiting;
  for (auto& other : others) {
    auto status = other->status_within(std::chrono::milliseconds(0));
    if (!status) {
      waiting.push_back(other.get());
      continue;
    }
    EXPECT_EQ(*status, 503) << other->got();
    EXPECT_NE(other->got().find("the camera 0 is busy: 4 requests are already waiting for it. "
                                "Ask again once they are answered."),
              std::string::npos)
        << other->got();
    ++busy;
  }
  EXPECT_EQ(busy, 6);
  ASSERT_EQ(waiting.size(), 4u);

  // Device lists wait for the capture that holds the cameras, and for none
  // of those waiting: asked for together, more of them than may wait for a
  // camera, they share one listing and are all answered while each waiting
  // capture still needs its turn.
  std::vector<std::unique_ptr<RawClient>> lists;
  for (int i = 0; i < 8; ++i)
    lists.push_back(std::make_unique<RawClient>(app.port(), "/api/devices"));
  for (auto& list : lists) {
    auto status = list->status_within(harness_limit(std::chrono::milliseconds(20'000)));
    ASSERT_TRUE(status) << "a device list was not answered";
    EXPECT_EQ(*status, 200) << list->got();
  }
  for (auto* other : waiting) EXPECT_FALSE(other->status_within(std::chrono::milliseconds(0)));
  auto first = holder.status_within(harness_limit(std::chrono::milliseconds(10'000)));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 200) << holder.got();

  // Those who leave now are not captured for (beyond the one that may have
  // just begun): the quick camera's turn comes after one capture at most.
  for (auto* other : waiting) other->leave();
  auto quick = app.get("/api/frame.jpg?device=1");
  expect_camera_frame_reply(quick, "the quick camera");
  EXPECT_LE(machine.count("0", "streamons"), 2);
  EXPECT_TRUE(machine.app().process().alive());
}

// ---- live phone feeds, in-process ------------------------------------------

namespace {

using ombrix::api::AppHandle;

ombrix::http::Reply call(const AppHandle& app, const std::string& target) {
  ombrix::http::Request request;
  request.method = "GET";
  request.set_target(target);
  request.headers.add("host", "127.0.0.1:7777");
  return ombrix::testing::answer_on_runtime(*ombrix::api::router(app), request);
}

ombrix::live::FeedHandle add_feed(ombrix::api::App& app, const std::string& name) {
  auto feed = std::make_shared<ombrix::live::LiveFeed>(name);
  app.live.with([&](ombrix::live::FeedMap& feeds) { feeds[name] = feed; });
  return feed;
}

std::string body_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

TEST(LiveFrame, NoFeedNoNameOrNoFrameYetIs503) {
  AppHandle app = ombrix::api::make_app({}, {});
  auto empty_map = call(app, "/api/frame.jpg?device=live:phone");
  EXPECT_EQ(empty_map.status, 503);
  EXPECT_EQ(empty_map.body, NO_LIVE_FRAME);
  EXPECT_EQ(empty_map.header("content-type"), "application/json");

  add_feed(*app, "phone");
  for (const std::string id :
       {"live:phone", "live:", "live:Phone", "live:phone2", "live:%20phone"}) {
    auto reply = call(app, "/api/frame.jpg?device=" + id);
    EXPECT_EQ(reply.status, 503) << id;
    EXPECT_EQ(reply.body, NO_LIVE_FRAME) << id;
  }
  // The settings' device counts as well, and the live path never falls back to a camera.
  app->settings.with([](ombrix::api::Settings& s) { s.device = "live:phone"; });
  EXPECT_EQ(call(app, "/api/frame.jpg").status, 503);
}

TEST(LiveFrame, TheLatestFrameIsAnsweredExactly) {
  AppHandle app = ombrix::api::make_app({}, {});
  auto feed = add_feed(*app, "phone");
  add_feed(*app, "other");
  const std::vector<std::uint8_t> first = {0xFF, 0xD8, 0x00, 0x00};
  const std::vector<std::uint8_t> second = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x00, 0xFF, 0xD9};
  ombrix::live::store_frame(*feed, first);

  auto reply = call(app, "/api/frame.jpg?device=live:phone&width=1&height=1");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, body_of(first));
  // The handler's two headers, in this order, then the cross-origin layer's.
  ASSERT_GE(reply.headers().size(), 2u);
  EXPECT_EQ(reply.headers()[0],
            (std::pair<std::string, std::string>{"content-type", "image/jpeg"}));
  EXPECT_EQ(reply.headers()[1],
            (std::pair<std::string, std::string>{"cache-control", "no-store, max-age=0"}));
  EXPECT_EQ(reply.header("access-control-allow-origin"), "*");

  ombrix::live::store_frame(*feed, second);
  EXPECT_EQ(call(app, "/api/frame.jpg?device=live:phone").body, body_of(second));
  EXPECT_EQ(call(app, "/api/frame.jpg?device=live:other").status, 503)
      << "each feed answers its own frame";

  // The connected flag is not read: a frame that is there is answered.
  feed->connected = false;
  EXPECT_EQ(call(app, "/api/frame.jpg?device=live:phone").body, body_of(second));
  EXPECT_EQ(ombrix::live::latest_frame(*feed), second) << "answering leaves the frame in place";
}
