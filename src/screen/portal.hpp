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

// Asks the portal for the screen. The D-Bus exchange runs as a job on the
// blocking pool (it may wait for the user at the portal's dialog), so no
// runtime worker waits with it.
boost::asio::awaitable<Result<ScreenGrant>> open_portal(std::optional<std::string> restore_token,
                                                        portal::Limits limits = {});

}  // namespace ombrix::screen
