// Asio 1.74's awaitable.hpp uses std::exchange without including <utility>,
#include <utility>
// so it is included ahead of the Asio headers.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>

#include "connect/routes.hpp"
#include "connect/token.hpp"
#include "live/feed.hpp"
#include "platform/http/decode.hpp"
#include "platform/http/websocket.hpp"
#include "platform/jpeg_frame.hpp"

namespace ombrix::connect {
namespace {

namespace ws = http::websocket;

constexpr std::size_t NAME_LIMIT = 32;
constexpr std::size_t READ_CHUNK = std::size_t{64} * 1024;

bool contains_upgrade(std::string_view value) {
  for (std::size_t i = 0; i + 7 <= value.size(); ++i) {
    if (http::iequals(value.substr(i, 7), "upgrade")) return true;
  }
  return false;
}

// The upgrade checks in their order; none when the request may be upgraded.
std::optional<http::Reply> refuse_upgrade(const http::Request& request) {
  if (request.method != "GET") return http::text_reply(405, "Request method must be `GET`");
  auto connection = request.headers.get("connection");
  if (!connection || !contains_upgrade(*connection)) {
    return http::text_reply(400, "Connection header did not include 'upgrade'");
  }
  auto upgrade = request.headers.get("upgrade");
  if (!upgrade || !http::iequals(*upgrade, "websocket")) {
    return http::text_reply(400, "`Upgrade` header did not include 'websocket'");
  }
  auto version = request.headers.get("sec-websocket-version");
  if (!version || *version != "13") {
    return http::text_reply(400, "`Sec-WebSocket-Version` header did not include '13'");
  }
  if (!request.headers.get("sec-websocket-key")) {
    return http::text_reply(400, "`Sec-WebSocket-Key` header missing");
  }
  if (!request.upgradable) {
    return http::text_reply(
        426, "WebSocket request couldn't be upgraded since no upgrade state was present");
  }
  return std::nullopt;
}

using Clock = std::chrono::steady_clock;

// Frames the server owes a phone beyond which it is taken as not reading.
constexpr std::size_t OUTBOX_LIMIT = 16;

// One live session's connection, on its own loop (which one thread runs):
// what arrived last, and the frames it sends, one write at a time.
struct Session : std::enable_shared_from_this<Session> {
  Session(std::unique_ptr<http::Tunnel> socket, SessionTimes session_times)
      : tunnel(std::move(socket)), times(session_times), drained(tunnel->executor()) {}

  // Queues a frame; false when the phone has left too many unread.
  bool send(std::vector<std::uint8_t> bytes) {
    if (ended) return false;
    if (outbox.size() >= OUTBOX_LIMIT) {
      end();
      return false;
    }
    outbox.push_back(std::move(bytes));
    if (!writing) {
      writing = true;
      boost::asio::co_spawn(tunnel->executor(), write_all(shared_from_this()),
                            boost::asio::detached);
    }
    return true;
  }

  static boost::asio::awaitable<void> write_all(std::shared_ptr<Session> self) {
    boost::system::error_code ec;
    while (!self->outbox.empty() && !self->ended) {
      auto bytes = std::move(self->outbox.front());
      self->outbox.pop_front();
      self->writing_since = Clock::now();
      co_await self->tunnel->write(boost::asio::buffer(bytes), ec);
      if (ec) {
        self->end();
        break;
      }
    }
    self->writing = false;
    self->drained.cancel();
  }

  // Resolves once every queued frame is written, or the session ended.
  boost::asio::awaitable<void> flushed() {
    while (writing && !ended) {
      drained.expires_at(Clock::time_point::max());
      boost::system::error_code ec;
      co_await drained.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
  }

  // Closes the connection: the read and any write end with an error.
  void end() {
    if (ended) return;
    ended = true;
    outbox.clear();
    tunnel->close();
    drained.cancel();
  }

  std::unique_ptr<http::Tunnel> tunnel;
  SessionTimes times;
  Clock::time_point heard = Clock::now();  // the last bytes from the phone
  Clock::time_point pinged{};              // the last ping sent
  std::deque<std::vector<std::uint8_t>> outbox;
  bool writing = false;
  Clock::time_point writing_since{};
  boost::asio::steady_timer drained;  // cancelled when the outbox empties
  bool ended = false;
};

// Pings a quiet phone and ends a session that heard nothing for
// `times.silence`, or whose write hung for `times.send`.
boost::asio::awaitable<void> watch_silence(std::shared_ptr<Session> session) {
  boost::asio::steady_timer tick(session->tunnel->executor());
  boost::system::error_code ec;
  while (!session->ended) {
    tick.expires_after(session->times.check);
    co_await tick.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (session->ended) break;
    auto now = Clock::now();
    if (now - session->heard >= session->times.silence ||
        (session->writing && now - session->writing_since >= session->times.send)) {
      session->end();
      break;
    }
    if (now - session->heard >= session->times.ping_after &&
        now - session->pinged >= session->times.ping_after) {
      session->pinged = now;
      std::string_view word = "ombrix";
      session->send(
          ws::frame(ws::Opcode::ping,
                    std::span(reinterpret_cast<const std::uint8_t*>(word.data()), word.size())));
    }
  }
}

}  // namespace

std::string feed_name(std::string_view wished) {
  std::string name;
  for (char c : wished) {
    if (name.size() == NAME_LIMIT) break;
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '_';
    if (allowed) name += c;
  }
  return name.empty() ? std::string("phone") : name;
}

http::Reply handle_stream(const PairingServerState& state, const http::Request& request) {
  if (auto refusal = refuse_upgrade(request)) return std::move(*refusal);
  auto pairs = http::parse_form(request.query.value_or(""));
  auto fields = http::pick_fields(std::move(pairs), {{"t", true}, {"name", false}});
  if (!fields) return http::query_rejection(fields.error());
  if (!same_token(*fields.value()[0], state.token))
    return http::text_reply(403, "bad pairing token");
  std::string name = feed_name(fields.value()[1].value_or("phone"));
  bool room =
      state.app->live.with([&](live::FeedMap& feeds) { return live::room_for(feeds, name); });
  if (!room) {
    return http::text_reply(503, "too many phones are streaming at once (at most " +
                                     std::to_string(live::MAX_LIVE_SESSIONS) +
                                     "); stop one and try again");
  }

  http::Reply reply;
  reply.status = 101;
  reply.add_header("connection", "upgrade");
  reply.add_header("upgrade", "websocket");
  reply.add_header("sec-websocket-accept",
                   ws::accept_key(*request.headers.get("sec-websocket-key")));
  reply.upgrade = [app = state.app, name,
                   times = state.live_times](std::unique_ptr<http::Tunnel> tunnel) {
    auto executor = tunnel->executor();
    boost::asio::co_spawn(executor, run_live_session(app, name, std::move(tunnel), times),
                          boost::asio::detached);
  };
  return reply;
}

boost::asio::awaitable<void> run_live_session(api::AppHandle app, std::string name,
                                              std::unique_ptr<http::Tunnel> socket,
                                              SessionTimes times) {
  namespace asio = boost::asio;
  auto session = std::make_shared<Session>(std::move(socket), times);
  auto feed = std::make_shared<live::LiveFeed>(name);
  auto executor = session->tunnel->executor();
  std::weak_ptr<Session> weak = session;
  feed->end = [executor, weak] {
    asio::post(executor, [weak] {
      if (auto open = weak.lock()) open->end();
    });
  };
  // From the first byte: also a refusal's close frame is written within bounds.
  asio::co_spawn(executor, watch_silence(session), asio::detached);
  bool listed = app->live.with([&](live::FeedMap& feeds) { return live::list_feed(feeds, feed); });
  if (!listed) {
    // No room: "try again later".
    std::uint8_t code[] = {0x03, 0xf3};
    session->send(ws::frame(ws::Opcode::close, code));
    co_await session->flushed();
    session->end();
    co_return;
  }

  ws::Reader reader(ws::Limits{live::PICTURE_LIMIT, live::PICTURE_LIMIT});
  std::vector<std::uint8_t> buffer(session->tunnel->pending.begin(),
                                   session->tunnel->pending.end());
  std::size_t start = 0;  // the first byte not yet taken by the reader
  boost::system::error_code ec;
  bool open = true;
  while (open && !session->ended) {
    auto step = reader.next(std::span(buffer).subspan(start));
    start += step.used;
    if (step.what == ws::Reader::Step::What::fault) break;
    if (step.what == ws::Reader::Step::What::message) {
      ws::Message& message = step.message;
      if (message.kind == ws::Opcode::binary && looks_like_jpeg(message.payload)) {
        live::store_frame(*feed, std::move(message.payload));
      } else if (message.kind == ws::Opcode::ping) {
        if (!session->send(ws::frame(ws::Opcode::pong, message.payload))) break;
      } else if (message.kind == ws::Opcode::close) {
        // Answer the closing handshake; the session ends either way.
        session->send(ws::frame(ws::Opcode::close, {}));
        co_await session->flushed();
        open = false;
      }
      continue;
    }
    if (step.used > 0) continue;
    // The reader wants more: drop what it took and read behind the rest.
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(start));
    start = 0;
    std::size_t had = buffer.size();
    buffer.resize(had + READ_CHUNK);
    std::size_t got =
        co_await session->tunnel->read_some(asio::buffer(buffer.data() + had, READ_CHUNK), ec);
    buffer.resize(had + got);
    if (ec) break;
    session->heard = Clock::now();
  }

  feed->connected = false;
  app->live.with([&](live::FeedMap& feeds) { live::unlist_feed(feeds, feed); });
  session->end();
}

}  // namespace ombrix::connect
