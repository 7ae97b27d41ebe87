// GET /api/devices, POST /api/focus, GET and POST /api/controls.
#include "api/camera_turns.hpp"
#include "api/devices.hpp"
#include "api/reply.hpp"
#include "api/routes.hpp"
#include "camera/controls.hpp"
#include "camera/focus.hpp"
#include "camera/listing.hpp"
#include "platform/device_id.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/wait.hpp"

#include <memory>
#include <mutex>
#include <vector>

namespace ombrix::api {
namespace {

// Sent as "note" in every device list reply, beside the entries it explains.
const char* const DEVICE_NOTE =
    "focusable = the focus can be set from software. Kinds: camera (a USB/UVC webcam), screen "
    "(this "
    "desktop), network (a phone or IP camera you registered). Ask for one with device=<id>.";

nlohmann::json control_json(const camera::ControlInfo& c) {
  return {{"default", c.default_value},
          {"kind", c.kind},
          {"max", c.max},
          {"min", c.min},
          {"name", c.name},
          {"step", c.step},
          {"value", c.value}};
}

// The reply of a camera job, the value made into JSON.
template <class T, class F>
http::Reply camera_reply(Result<Result<T>, runtime::JobFailure> job, F to_json) {
  // A failed pool job becomes 500 and a module error 400; only a value reaches to_json, as a 200
  // reply.
  auto outcome = job_outcome(std::move(job));
  if (!outcome) return error_response(outcome.error());
  return json_reply(to_json(outcome.value()));
}

// Device lists asked for while one waits for its turn at the cameras join
// it, and one listing answers them all: however many clients ask, one
// listing waits for the cameras, and a capture waits behind one listing at
// most. Once a round has its turn, later lists make the next round. A round
// is listed for whoever waits when its turn comes, so it waits on behalf of
// none of them in particular (a listing costs little).
class SharedListing {
 public:
  using Listed = ApiResult<std::vector<camera::CameraDevice>>;

  // The first caller to find no round waiting opens one and leads it; later callers join that same
  // round and await its latch, which the leader fills with the one listing's result.
  boost::asio::awaitable<Listed> take() {
    std::shared_ptr<Round> round;
    bool leads = false;
    {
      std::lock_guard hold(lock_);
      if (!waiting_) {
        waiting_ = std::make_shared<Round>();
        leads = true;
      }
      round = waiting_;
    }
    // The leader awaits its own listing and then reads the latch like any joiner.
    if (leads) round->listed.set(co_await list(round));
    co_return co_await round->listed.get();
  }

 private:
  struct Round {
    runtime::Latch<Listed> listed;
  };

  boost::asio::awaitable<Listed> list(const std::shared_ptr<Round>& round) {
    // An empty id and a default Presence: the round waits for its turn on behalf of no single
    // client among those who joined it.
    auto turn = co_await camera_turns().wait(CameraTurns::Kind::listing, {}, http::Presence{});
    {
      std::lock_guard hold(lock_);
      // Once the turn is settled, the round stops taking joiners, and take calls after this open
      // the next round.
      if (waiting_ == round) waiting_.reset();
    }
    // A refused turn is the answer every member of the round receives.
    if (!turn) co_return fail(std::move(turn).error());
    auto job = [] { return camera::list_cameras(); };
    // The listing runs on the blocking pool; job_outcome maps a pool failure to 500 and a listing
    // error to 400.
    co_return job_outcome(co_await runtime::spawn_blocking(std::move(job)));
  }

  std::mutex lock_;
  std::shared_ptr<Round> waiting_;
};

SharedListing& shared_listing() {
  // One instance for the process, so all device requests share its rounds.
  static SharedListing listing;
  return listing;
}

}  // namespace

// Entries come in a fixed order: the listed cameras, the one screen entry, each registered source,
// then each connected live feed.
Handled handle_devices(AppHandle app) {
  auto listed = co_await shared_listing().take();
  if (!listed) co_return error_response(listed.error());
  const auto& cameras = listed.value();

  nlohmann::json devices = nlohmann::json::array();
  for (const auto& cam : cameras) {
    devices.push_back({{"description", cam.description},
                       {"focusable", cam.focusable},
                       {"id", cam.id},
                       {"kind", "camera"},
                       {"name", cam.name}});
  }
  devices.push_back({{"description", "The desktop, through the screen-capture portal"},
                     {"focusable", false},
                     {"id", device_id_text(ScreenId{})},
                     {"kind", "screen"},
                     {"name", "This screen"}});
  // The store's lock is held only while its sources are appended.
  app->store.with([&](Store& store) {
    for (const auto& source : store.sources) {
      devices.push_back({{"focusable", false},
                         {"id", device_id_text(NetworkId{source.name})},
                         {"kind", "network"},
                         {"name", source.name + " (phone / IP camera)"},
                         {"url", source.url}});
    }
  });
  app->live.with([&](live::FeedMap& feeds) {
    for (const auto& [name, feed] : feeds) {
      // Feeds that are not connected at this moment are left out.
      if (!feed->connected.load()) continue;
      devices.push_back({{"focusable", false},
                         {"id", device_id_text(LiveId{feed->name})},
                         {"kind", "live"},
                         {"name", feed->name + " (phone camera, live)"}});
    }
  });

  // best is the first listed camera, or null when the listing found none; screen, network and live
  // entries are never chosen.
  nlohmann::json best = nullptr;
  if (!cameras.empty()) {
    const auto& first = cameras.front();
    best = {{"description", first.description},
            {"focusable", first.focusable},
            {"id", first.id},
            {"name", first.name}};
  }
  co_return json_reply(nlohmann::json{{"best", best}, {"devices", devices}, {"note", DEVICE_NOTE}});
}

Handled handle_focus(AppHandle app, Ask body, http::Presence asker) {
  // The device is resolved before the turn is asked for, so when no device can be named the 404
  // comes without any waiting.
  auto device = resolve_device(*app, body.device);
  if (!device) co_return error_response(device.error());
  const std::string id = device.value();
  // The turn is for this device id and this asker; a failed wait is answered with its error, and
  // the sweep never runs.
  auto turn = co_await camera_turns().wait(CameraTurns::Kind::camera, id, std::move(asker));
  if (!turn) co_return error_response(turn.error());
  // The job captures its own copy of the id, since it runs on the blocking pool while this frame
  // is suspended.
  auto sweep = [id] { return camera::focus_sweep(id); };
  auto job = co_await runtime::spawn_blocking(std::move(sweep));
  co_return camera_reply(job, [&](const camera::Sweep& sweep) {
    nlohmann::json samples = nlohmann::json::array();
    for (const auto& s : sweep.samples)
      samples.push_back({{"focus", s.focus}, {"sharpness", s.sharpness}});
    return nlohmann::json{{"device", id},
                          {"sweep",
                           {{"focus", sweep.focus},
                            {"range", {sweep.range[0], sweep.range[1]}},
                            {"samples", samples},
                            {"sharpness", sweep.sharpness}}}};
  });
}

Handled handle_get_controls(AppHandle app, Ask query, http::Presence asker) {
  auto device = resolve_device(*app, query.device);
  if (!device) co_return error_response(device.error());
  const std::string id = device.value();
  auto turn = co_await camera_turns().wait(CameraTurns::Kind::camera, id, std::move(asker));
  if (!turn) co_return error_response(turn.error());
  auto list = [id] { return camera::list_controls(id); };
  auto job = co_await runtime::spawn_blocking(std::move(list));
  co_return camera_reply(job, [&](const std::vector<camera::ControlInfo>& controls) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& c : controls) list.push_back(control_json(c));
    return nlohmann::json{{"controls", list}, {"device", id}};
  });
}

Handled handle_set_control(AppHandle app, SetBody body, http::Presence asker) {
  auto device = resolve_device(*app, body.device);
  if (!device) co_return error_response(device.error());
  const std::string id = device.value();
  auto turn = co_await camera_turns().wait(CameraTurns::Kind::camera, id, std::move(asker));
  if (!turn) co_return error_response(turn.error());
  // name and value are copied into the job, which runs on the pool.
  auto set = [id, name = body.name, value = body.value] {
    return camera::set_control_by_name(id, name, value);
  };
  auto job = co_await runtime::spawn_blocking(std::move(set));
  // "value" echoes the body's requested value, while "was" and "range" come from the ControlInfo
  // that the set returned.
  co_return camera_reply(job, [&](const camera::ControlInfo& was) {
    return nlohmann::json{{"control", was.name},
                          {"device", id},
                          {"range", {was.min, was.max}},
                          {"value", body.value},
                          {"was", was.value}};
  });
}

}  // namespace ombrix::api
