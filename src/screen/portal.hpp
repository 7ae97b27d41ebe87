#pragma once
// The screen as the portal grants it: one PipeWire node for as long as the
// grant is held, and the texts that every screen source words its portal and
// pipeline failures with.

#include "platform/asio.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/portal/screencast.hpp"
#include "platform/result.hpp"

namespace ombrix::screen {

struct ScreenGrant {
  std::uint32_t node = 0;                    // the first stream's PipeWire node
  std::optional<std::string> restore_token;  // to be kept once a capture has worked
  portal::Session session;                   // held until the capture program has ended
};

std::string portal_step_error(std::string_view step, std::string_view error);
std::string not_granted_error(std::string_view error);
std::string pipeline_spawn_error(std::string_view error);

// Whether a capture's failure is the portal's refusal of what it was asked
// (the choice of a screen, or the grant), which a restore token it no longer
// honours brings about: neither a "no" at the dialog (cancelled_by_user) nor
// a portal that never answered.
bool refused_by_portal(std::string_view message);
bool cancelled_by_user(std::string_view message);

// A restore token of the form portals hand out: a short text of letters,
// digits and "-", "_" or "." (a portal's are UUIDs). Anything else is never
// offered and never kept.
inline constexpr std::size_t MAX_RESTORE_TOKEN_BYTES = 256;
bool sane_restore_token(std::string_view token);

// Asks the portal for the screen. The D-Bus exchange runs as a job on the
// blocking pool (it may wait for the user at the portal's dialog), so no
// runtime worker waits with it.
boost::asio::awaitable<Result<ScreenGrant>> open_portal(std::optional<std::string> restore_token,
                                                        portal::Limits limits = {});

}  // namespace ombrix::screen
