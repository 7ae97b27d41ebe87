// GET /api/frame.jpg: one picture from one device of any kind.
#include "api/camera_turns.hpp"
#include "api/devices.hpp"
#include "api/reply.hpp"
#include "api/routes.hpp"
#include "api/screen.hpp"
#include "api/sources.hpp"
#include "camera/capture.hpp"
#include "live/feed.hpp"
#include "net_cam/net_cam.hpp"
#include "platform/device_id.hpp"
#include "platform/jpeg_frame.hpp"
#include "platform/runtime/runtime.hpp"

namespace ombrix::api {
namespace {

// The 503 text for a live feed that cannot be served: both an unknown feed name and a feed whose
// latest picture fails the JPEG check give it.
const char* const NO_LIVE_FRAME = "the phone camera is connected but has not sent a frame yet";

// Status and headers common to both reply forms; no-store keeps a client that polls this route
// from being handed a cached picture instead of a fresh one.
http::Reply jpeg_head() {
  http::Reply reply;
  reply.status = 200;
  reply.add_header("content-type", "image/jpeg");
  reply.add_header("cache-control", "no-store, max-age=0");
  return reply;
}

// The picture's own buffer is what the reply sends: a frame is not copied.
http::Reply jpeg_reply(SharedBytes bytes) {
  http::Reply reply = jpeg_head();
  reply.bytes = std::move(bytes);
  return reply;
}

// A frame that arrives as a string goes in the reply's body rather than its shared byte buffer.
http::Reply jpeg_reply(std::string bytes) {
  http::Reply reply = jpeg_head();
  reply.body = std::move(bytes);
  return reply;
}

// The size is fixed first, then a camera turn for this id is awaited, and only then does the
// blocking grab run on a worker thread, so one camera's captures follow one another.
boost::asio::awaitable<http::Reply> camera_frame(App& app, std::string id, const Ask& query,
                                                 http::Presence asker) {
  // A query value wins over the stored setting, field by field: query width 640 with no height,
  // over settings of 1280x720, gives 640x720. Both are read in one pass under the settings lock.
  auto [width, height] = app.settings.with([&](Settings& settings) {
    return std::pair{query.width.value_or(settings.width), query.height.value_or(settings.height)};
  });
  // The turn is a local of this coroutine, so it stays alive across the grab below until the reply
  // is returned; a refused wait becomes the error reply.
  auto turn = co_await camera_turns().wait(CameraTurns::Kind::camera, id, std::move(asker));
  if (!turn) co_return error_response(turn.error());
  // The job owns its values. (Captured by init: clang 14 captures no
  // structured binding by name.)
  auto grab = [id = std::move(id), width = width, height = height] {
    return camera::grab_jpeg(id, {width, height});
  };
  // The grab blocks, so it runs through spawn_blocking instead of on the event loop; job_outcome
  // turns the job's outcome into a result whose error becomes the reply.
  auto frame = job_outcome(co_await runtime::spawn_blocking(std::move(grab)));
  if (!frame) co_return error_response(frame.error());
  co_return jpeg_reply(std::move(frame.value().jpeg));
}

// Answered at once from the feed's latest picture, with no turn and no waiting; the feed map is
// read under the live lock.
http::Reply live_frame(App& app, const std::string& name) {
  auto picture = app.live.with([&](live::FeedMap& feeds) -> std::optional<SharedBytes> {
    auto found = feeds.find(name);
    if (found == feeds.end()) return std::nullopt;
    return live::latest_frame(*found->second);
  });
  // Only a picture that passes a network camera's check is served as one.
  if (!picture || !looks_like_jpeg(*picture)) return error_response({503, NO_LIVE_FRAME});
  http::Reply reply = jpeg_reply(std::move(*picture));
  // The bytes come from the phone, so the browser is told to keep to the declared image/jpeg.
  reply.add_header("x-content-type-options", "nosniff");
  return reply;
}

boost::asio::awaitable<http::Reply> network_frame(App& app, const std::string& name,
                                                  const http::Presence& asker) {
  // The name is looked up before a slot is taken, so an unknown source gets its 404 without
  // entering the load.
  auto url = find_source(app, name);
  if (!url) co_return error_response(url.error());
  // The slot is keyed by the net: device id text, and it stays held until this coroutine returns.
  auto slot = source_load().enter(device_id_text(NetworkId{name}), asker);
  if (!slot) co_return error_response(slot.error());
  auto frame = module_outcome(co_await net_cam::grab(std::move(url).value()));
  if (!frame) co_return error_response(frame.error());
  co_return jpeg_reply(std::move(frame.value().jpeg));
}

boost::asio::awaitable<http::Reply> screen_frame(AppHandle app) {
  auto grabbed = module_outcome(co_await screen::grab_frame(*app));
  if (!grabbed) co_return error_response(grabbed.error());
  co_return jpeg_reply(std::move(grabbed).value());
}

}  // namespace

// The requested device is resolved and parsed, then dispatched by kind: screen, live feed and
// network source each have their own path, and any id left over is read as a CameraId.
Handled handle_frame(AppHandle app, Ask query, http::Presence asker) {
  auto device = resolve_device(*app, query.device);
  if (!device) co_return error_response(device.error());
  DeviceId id = parse_device_id(device.value());
  // A screen grab uses neither the query's size nor the asker.
  if (std::holds_alternative<ScreenId>(id)) co_return co_await screen_frame(app);
  if (auto* feed = std::get_if<LiveId>(&id)) co_return live_frame(*app, feed->name);
  if (auto* source = std::get_if<NetworkId>(&id))
    co_return co_await network_frame(*app, source->name, asker);
  co_return co_await camera_frame(*app, std::move(std::get<CameraId>(id).id), query,
                                  std::move(asker));
}

}  // namespace ombrix::api
