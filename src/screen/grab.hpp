#pragma once
// One picture of the desktop: the portal's stream read by gst-launch-1.0.

#include "platform/asio.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/portal/screencast.hpp"
#include "platform/result.hpp"
#include "screen/capture.hpp"
#include "screen/files.hpp"

namespace ombrix::screen {

// A stale node leaves pipewiresrc waiting for ever, so a grab is given this
// long before it is interrupted (and killed two seconds later). Pictures it
// wrote by then are kept.
inline constexpr unsigned GRAB_TIME_LIMIT_SECS = 10;

// A still desktop sends one frame and then none until something changes, so
// a grab whose file holds a whole picture and has not grown for this long
// ends there, as at the time limit. A moving screen's frames come far more
// often (and on a loaded machine the encoder's own gaps stay well below it),
// so it still gets its twelve.
inline constexpr std::chrono::milliseconds GRAB_QUIET{400};

// gst-launch-1.0's arguments for twelve JPEGs of `node` into a fresh ".jpg"
// path, each written whole as it is encoded.
PipelineArgs grab_args(std::uint32_t node);

// The last complete JPEG of images stored back to back from the first byte
// on; none when not even the first one is complete.
std::optional<std::string_view> last_jpeg(std::string_view bytes);

// How a grab runs its pipeline and reads what it wrote: the last complete
// JPEG, from a run that ended by itself or by the time limit.
CaptureSteps grab_steps();

// A JPEG of the screen, or the message that explains why there is none.
// `restore_token` is offered to the portal; a token it hands back comes
// with the picture.
boost::asio::awaitable<Result<Captured>> grab_screen(std::optional<std::string> restore_token,
                                                     portal::Limits limits = {});

}  // namespace ombrix::screen
