// Asio 1.74's awaitable.hpp uses std::exchange without including <utility>,
#include <utility>
// so it is included ahead of the Asio headers.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "connect/routes.hpp"
#include "connect/token.hpp"
#include "live/feed.hpp"
#include "platform/http/decode.hpp"
#include "platform/http/websocket.hpp"

namespace ombrix::connect {
namespace {

namespace ws = http::websocket;

constexpr std::size_t NAME_LIMIT = 32;
constexpr std::size_t READ_CHUNK = 64 * 1024;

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

bool is_picture(const std::vector<std::uint8_t>& payload) {
  return payload.size() >= 4 && payload[0] == 0xff && payload[1] == 0xd8;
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

  http::Reply reply;
  reply.status = 101;
  reply.add_header("connection", "upgrade");
  reply.add_header("upgrade", "websocket");
  reply.add_header("sec-websocket-accept",
                   ws::accept_key(*request.headers.get("sec-websocket-key")));
  reply.upgrade = [app = state.app, name](std::unique_ptr<http::Tunnel> tunnel) {
    auto executor = tunnel->executor();
    boost::asio::co_spawn(executor, run_live_session(app, name, std::move(tunnel)),
                          boost::asio::detached);
  };
  return reply;
}

boost::asio::awaitable<void> run_live_session(api::AppHandle app, std::string name,
                                              std::unique_ptr<http::Tunnel> socket) {
  auto feed = std::make_shared<live::LiveFeed>(name);
  app->live.with([&](live::FeedMap& feeds) { feeds[name] = feed; });

  ws::Reader reader;
  std::vector<std::uint8_t> buffer(socket->pending.begin(), socket->pending.end());
  std::size_t start = 0;  // the first byte not yet taken by the reader
  boost::system::error_code ec;
  bool open = true;
  while (open) {
    auto step = reader.next(std::span(buffer).subspan(start));
    start += step.used;
    if (step.what == ws::Reader::Step::What::fault) break;
    if (step.what == ws::Reader::Step::What::message) {
      ws::Message& message = step.message;
      if (message.kind == ws::Opcode::binary && is_picture(message.payload)) {
        live::store_frame(*feed, std::move(message.payload));
      } else if (message.kind == ws::Opcode::ping) {
        auto pong = ws::frame(ws::Opcode::pong, message.payload);
        co_await socket->write(boost::asio::buffer(pong), ec);
        if (ec) break;
      } else if (message.kind == ws::Opcode::close) {
        // Answer the closing handshake; the session ends either way.
        auto reply = ws::frame(ws::Opcode::close, {});
        co_await socket->write(boost::asio::buffer(reply), ec);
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
        co_await socket->read_some(boost::asio::buffer(buffer.data() + had, READ_CHUNK), ec);
    buffer.resize(had + got);
    if (ec) break;
  }

  feed->connected = false;
  app->live.with([&](live::FeedMap& feeds) {
    auto found = feeds.find(name);
    if (found != feeds.end() && found->second == feed) feeds.erase(found);
  });
  socket->close();
}

}  // namespace ombrix::connect
