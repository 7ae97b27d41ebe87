#pragma once
// A small client for the desktop's screen-capture portal on the session bus:
// the three ScreenCast steps (CreateSession, SelectSources, Start), each
// answered by the Response signal of its own Request object.
//
// The exchange blocks its thread while it waits for the portal (the Start step
// may wait for a person at a dialog), so callers run it off the runtime's
// workers, on the blocking pool. It works on a GMainContext of its own, so it
// never touches the GUI thread's main loop and several exchanges can run at
// once, each on its own connection.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace ombrix::portal {

inline constexpr const char* SCREEN_CAST_INTERFACE = "org.freedesktop.portal.ScreenCast";

// How long the exchange waits. A method call the portal never answers ends
// after `call`; a Response that never comes (a dialog nobody answers) after
// `response`.
struct Limits {
  std::chrono::milliseconds call{25'000};
  std::chrono::milliseconds response{120'000};
};

// Which step of the exchange failed.
enum class Step { connect, create_session, select_sources, start };

struct Error {
  Step step;
  std::string text;  // the client's own wording, or the D-Bus layer's description
};

// The open portal objects behind a grant. A portal session belongs to the bus
// connection that created it and ends with it, so the connection stays open
// for as long as this is held; letting go of it closes the connection (no
// Close call is made on the session).
class Session {
 public:
  Session() = default;
  explicit Session(std::shared_ptr<void> connection) : connection_(std::move(connection)) {}

  bool open() const { return connection_ != nullptr; }
  void release() { connection_.reset(); }

 private:
  std::shared_ptr<void> connection_;
};

struct Cast {
  std::vector<std::uint32_t> nodes;          // PipeWire node ids, in the portal's order
  std::optional<std::string> restore_token;  // offered by the portal's Start response
  Session session;
};

// Asks the portal for one monitor, offering `restore_token` when one is kept,
// and asks for a grant that lasts until the user revokes it.
Result<Cast, Error> open_screen_cast(const std::optional<std::string>& restore_token,
                                     const Limits& limits = {});

}  // namespace ombrix::portal
