#pragma once
// The screen sources over the App: the stored restore token goes to the
// portal, and a token the portal hands back is kept once the capture has
// worked. A failed capture leaves the stored token as it was, except one the
// portal refused: that is dropped, and the capture asks once without it.

#include "platform/asio.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "api/app.hpp"
#include "platform/portal/screencast.hpp"
#include "platform/result.hpp"
#include "screen/record.hpp"

namespace ombrix::screen {

// A JPEG of the screen, or the message that explains why there is none.
boost::asio::awaitable<Result<std::string>> grab_frame(api::App& app, portal::Limits limits = {});

// A recording of the screen (its restore token already kept), or the message.
boost::asio::awaitable<Result<Recording>> record(api::App& app, std::optional<std::uint32_t> secs,
                                                 std::optional<std::string> format,
                                                 portal::Limits limits = {});

}  // namespace ombrix::screen
