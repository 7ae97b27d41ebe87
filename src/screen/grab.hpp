#pragma once
// One picture of the desktop: the portal's stream read by gst-launch-1.0.

// Asio 1.74's awaitable.hpp uses std::exchange without including <utility>,
#include <utility>
// so it goes first.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/app.hpp"
#include "platform/portal/screencast.hpp"
#include "platform/result.hpp"
#include "screen/files.hpp"

namespace ombrix::screen {

// A stale node leaves pipewiresrc waiting for ever, so a grab is given this
// long before it is interrupted (and killed two seconds later).
inline constexpr unsigned GRAB_TIME_LIMIT_SECS = 10;

// gst-launch-1.0's arguments for twelve JPEGs of `node` into a fresh ".jpg" path.
PipelineArgs grab_args(std::uint32_t node);

// The last complete JPEG of images stored back to back from the first byte
// on; none when not even the first one is complete.
std::optional<std::string_view> last_jpeg(std::string_view bytes);

// A JPEG of the screen, or the message that explains why there is none. The
// stored restore token is offered to the portal, and a token the portal
// hands back is kept once the grab has worked.
boost::asio::awaitable<Result<std::string>> grab_frame(api::App& app, portal::Limits limits = {});

}  // namespace ombrix::screen
