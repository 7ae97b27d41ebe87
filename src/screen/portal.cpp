/*
 * Words portal and pipeline failures as user-facing messages, recognises those messages again by
 * their fixed prefixes, checks restore tokens, and asks for the screen grant. open_portal runs
 * portal::open_screen_cast on the blocking pool, words its step-tagged errors through
 * portal_message, and keeps the first granted node. refused_by_portal and cancelled_by_user match
 * the exact text that portal_step_error and not_granted_error build, so a change to one wording
 * needs the matching check changed too.
 */
#include "screen/portal.hpp"

#include "platform/runtime/runtime.hpp"

namespace ombrix::screen {
namespace {

constexpr std::string_view CHOOSE_STEP = "choose what to capture";
constexpr std::string_view NOT_GRANTED = "screen capture was not granted (";
constexpr std::string_view CANCELLED = "Portal request was cancelled";
constexpr std::string_view NO_RESPONSE = "Portal request didn't receive a response";

// The start step, and any step not listed, is worded as a grant the portal withheld; every earlier
// step is worded as a failure to do that step.
std::string portal_message(const portal::Error& error) {
  switch (error.step) {
    case portal::Step::connect:
      return portal_step_error("connect to the screen-capture portal", error.text);
    case portal::Step::create_session:
      return portal_step_error("open a screen-capture session", error.text);
    case portal::Step::select_sources:
      return portal_step_error(CHOOSE_STEP, error.text);
    case portal::Step::start:
      break;
  }
  return not_granted_error(error.text);
}

}  // namespace

std::string portal_step_error(std::string_view step, std::string_view error) {
  return "could not " + std::string(step) + ": " + std::string(error);
}

std::string not_granted_error(std::string_view error) {
  return std::string(NOT_GRANTED) + std::string(error) +
         "). The first time, a \"share your screen\" dialog appears — choose a monitor and allow "
         "it, and every later capture is silent.";
}

std::string pipeline_spawn_error(std::string_view error) {
  return "could not run the capture pipeline (" + std::string(error) +
         "). Screen capture needs gstreamer: install gstreamer1.0-tools and gstreamer1.0-pipewire "
         "(plus gstreamer1.0-plugins-good for encoders).";
}

bool refused_by_portal(std::string_view message) {
  // A portal that never answered refused nothing, and a "no" at the dialog
  // is the user's answer, not the portal's.
  if (message.find(NO_RESPONSE) != std::string_view::npos || cancelled_by_user(message))
    return false;
  // portal_step_error(CHOOSE_STEP, "") gives "could not choose what to capture: ", the prefix of
  // every select_sources failure.
  return message.starts_with(portal_step_error(CHOOSE_STEP, "")) ||
         message.starts_with(NOT_GRANTED);
}

bool cancelled_by_user(std::string_view message) {
  // Matches the message that not_granted_error builds from a cancelled start: "screen capture was
  // not granted (Portal request was cancelled)".
  return message.starts_with(std::string(NOT_GRANTED) + std::string(CANCELLED) + ")");
}

bool sane_restore_token(std::string_view token) {
  // An empty token or one over 256 bytes fails, as does any byte outside letters, digits, "-", "_"
  // and "."; "ab/c" fails at "/".
  if (token.empty() || token.size() > MAX_RESTORE_TOKEN_BYTES) return false;
  for (unsigned char c : token) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.';
    if (!plain) return false;
  }
  return true;
}

boost::asio::awaitable<Result<ScreenGrant>> open_portal(std::optional<std::string> restore_token,
                                                        portal::Limits limits) {
  auto job = [token = std::move(restore_token), limits] {
    return portal::open_screen_cast(token, limits);
  };
  // There are two failure layers: done fails when the job itself could not run, and cast fails
  // when the portal answered with an error.
  auto done = co_await runtime::spawn_blocking(std::move(job));
  if (!done) co_return fail(std::move(done.error().text));
  auto cast = std::move(done).value();
  if (!cast) co_return fail(portal_message(cast.error()));
  if (cast->nodes.empty()) co_return fail("the portal granted no screen to capture");
  // Only the first granted node is kept, and the session moves into the grant so that it stays
  // open.
  co_return ScreenGrant{cast->nodes.front(), std::move(cast->restore_token),
                        std::move(cast->session)};
}

}  // namespace ombrix::screen
