/*
 * Answers the shell's commands by name. invoke_handler dispatches to handlers that read the call's
 * JSON arguments into small records, call the camera or settings code and resolve or reject the
 * reply. A result goes back as compact JSON. Autofocus answers later, from a detached task whose
 * sweep runs on the blocking pool. The settings commands first look up the app state held by the
 * shell.
 */
#include "lib/commands.hpp"

// Asio 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "api/app.hpp"
#include "api/port.hpp"
#include "api/records_json.hpp"
#include "camera/controls.hpp"
#include "camera/focus.hpp"
#include "camera/listing.hpp"
#include "platform/json/write.hpp"
#include "platform/runtime/runtime.hpp"

namespace ombrix {
namespace lib::args {

struct Device {
  std::string device;
};

struct SetControl {
  std::string device;
  std::string name;
  std::int64_t value = 0;
};

struct SaveSettings {
  api::Settings settings;
};

}  // namespace lib::args

namespace json {

// These tell json::read_document which JSON key fills which member; every field is required.
template <>
struct Fields<lib::args::Device> {
  static constexpr std::string_view name = "Device";
  static constexpr auto list = std::tuple{required("device", &lib::args::Device::device)};
};

template <>
struct Fields<lib::args::SetControl> {
  static constexpr std::string_view name = "SetControl";
  static constexpr auto list = std::tuple{
      required("device", &lib::args::SetControl::device),
      required("name", &lib::args::SetControl::name),
      required("value", &lib::args::SetControl::value),
  };
};

template <>
struct Fields<lib::args::SaveSettings> {
  static constexpr std::string_view name = "SaveSettings";
  static constexpr auto list = std::tuple{required("settings", &lib::args::SaveSettings::settings)};
};

}  // namespace json

namespace lib {
namespace {

using nlohmann::ordered_json;

// The arguments as a record, or the shell's refusal of the call.
template <class Args>
std::optional<Args> take_args(shell::Invoke& call) {
  // On failure the call is already rejected, so the caller must return without replying.
  auto read = json::read_document<Args>(call.args);
  if (read) return std::move(read).value();
  call.reply.reject(shell::bad_args_text(call.cmd, read.error().description));
  return std::nullopt;
}

ordered_json camera_json(const camera::CameraDevice& camera) {
  ordered_json out;
  out["id"] = camera.id;
  out["name"] = camera.name;
  out["description"] = camera.description;
  out["focusable"] = camera.focusable;
  return out;
}

ordered_json control_json(const camera::ControlInfo& control) {
  ordered_json out;
  out["name"] = control.name;
  out["kind"] = control.kind;
  out["min"] = control.min;
  out["max"] = control.max;
  out["step"] = control.step;
  out["default"] = control.default_value;
  out["value"] = control.value;
  return out;
}

ordered_json sharpness_json(double sharpness) {
  // JSON has no NaN or infinity, so a non-finite sharpness is sent as null.
  if (!std::isfinite(sharpness)) return nullptr;
  return sharpness;
}

ordered_json sweep_json(const camera::Sweep& sweep) {
  ordered_json out;
  out["focus"] = sweep.focus;
  out["sharpness"] = sharpness_json(sweep.sharpness);
  auto samples = ordered_json::array();
  for (const auto& sample : sweep.samples) {
    ordered_json one;
    one["focus"] = sample.focus;
    one["sharpness"] = sharpness_json(sample.sharpness);
    samples.push_back(std::move(one));
  }
  out["samples"] = std::move(samples);
  out["range"] = ordered_json::array({sweep.range[0], sweep.range[1]});
  return out;
}

// Rejects with the result's error text, or resolves with the value converted by `to_json`.
template <class T>
void answer(shell::Invoke& call, const Result<T>& result, ordered_json (*to_json)(const T&)) {
  if (!result) return call.reply.reject(result.error());
  call.reply.resolve(json::write_compact(to_json(result.value())));
}

void devices(shell::Invoke& call) {
  auto list = ordered_json::array();
  for (const auto& camera : camera::list_cameras()) list.push_back(camera_json(camera));
  call.reply.resolve(json::write_compact(list));
}

ordered_json controls_json(const std::vector<camera::ControlInfo>& controls) {
  auto list = ordered_json::array();
  for (const auto& control : controls) list.push_back(control_json(control));
  return list;
}

void controls(shell::Invoke& call) {
  auto args = take_args<args::Device>(call);
  if (!args) return;
  answer(call, camera::list_controls(args->device), controls_json);
}

void set_control(shell::Invoke& call) {
  auto args = take_args<args::SetControl>(call);
  if (!args) return;
  answer(call, camera::set_control_by_name(args->device, args->name, args->value), control_json);
}

// Takes the call by value because it runs after the handler that spawned it has returned.
boost::asio::awaitable<void> sweep_task(shell::Invoke call) {
  auto args = take_args<args::Device>(call);
  if (!args) co_return;
  auto sweep = [device = args->device] { return camera::focus_sweep(device); };
  // The focus sweep runs on the blocking pool; `job` fails only if the job itself did, and the
  // sweep's own result is passed on to answer.
  auto job = co_await runtime::spawn_blocking(std::move(sweep));
  if (!job) co_return call.reply.reject(job.error().text);
  answer(call, job.value(), sweep_json);
}

void autofocus(shell::Invoke& call) {
  // Returns at once; the reply is resolved or rejected later by sweep_task.
  boost::asio::co_spawn(call.runtime.executor(), sweep_task(call), boost::asio::detached);
}

ordered_json settings_json(const api::Settings& settings) {
  return json::to_ordered(settings);
}

void get_settings(shell::Invoke& call, api::App& app) {
  call.reply.resolve(json::write_compact(settings_json(app.settings.copy())));
}

void save_settings(shell::Invoke& call, api::App& app) {
  auto args = take_args<args::SaveSettings>(call);
  if (!args) return;
  // The settings are replaced and copied under the lock, and the file is written outside it; if
  // saving fails, the new settings stay in memory while the call is rejected.
  api::Settings saved = app.settings.with([&](api::Settings& settings) {
    settings = args->settings;
    return settings;
  });
  auto done = api::Settings::save(saved);
  if (!done) return call.reply.reject(done.error());
  call.reply.resolve(json::write_compact(settings_json(saved)));
}

}  // namespace

// False only for a command name not listed here, so the caller can handle that command elsewhere.
bool invoke_handler(shell::Invoke& call) {
  const std::string_view cmd = call.cmd;
  if (cmd == "devices") {
    devices(call);
  } else if (cmd == "controls") {
    controls(call);
  } else if (cmd == "api_port") {
    call.reply.resolve(std::to_string(api::port()));
  } else if (cmd == "autofocus") {
    autofocus(call);
  } else if (cmd == "set_control") {
    set_control(call);
  } else if (cmd == "get_settings" || cmd == "save_settings") {
    // Only the settings commands need the app state, so only they can fail this way.
    auto app = call.state.get<api::App>();
    if (!app) {
      call.reply.reject("the application state is missing");
    } else if (cmd == "get_settings") {
      get_settings(call, *app);
    } else {
      save_settings(call, *app);
    }
  } else {
    return false;
  }
  return true;
}

}  // namespace lib
}  // namespace ombrix
