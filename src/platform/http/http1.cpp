// HTTP/1.x: Beast's parser reads straight into our Request, and replies are
// written by hand as one gathered write, so a kept-alive connection reuses its
// buffers and a request needs no allocation of the transport's own.

#include "platform/asio.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <string_view>
#include <vector>

#include "platform/http/connection.hpp"
#include "platform/http/decode.hpp"

namespace ombrix::http::detail {
namespace {

namespace beast = boost::beast;
using boost::system::error_code;

std::string_view view(beast::string_view text) {
  return {text.data(), text.size()};
}

// The request line and the fields together, as for nginx's largest buffers.
constexpr std::size_t HEAD_LIMIT = 64 * 1024;

// A request head may hold neither NUL nor a line feed without its carriage
// return. The parser finds the end of a head by its CRLF CRLF alone, so a head
// of bare line feeds would only ever ask for more; this sees such bytes as
// they arrive, up to the end of the head.
class HeadCheck {
 public:
  bool feed(std::string_view bytes) {
    static constexpr std::string_view END = "\r\n\r\n";
    for (char c : bytes) {
      if (matched_ == END.size()) return true;
      if (c == '\0' || (c == '\n' && previous_ != '\r')) return false;
      matched_ = c == END[matched_] ? matched_ + 1 : (c == '\r' ? 1 : 0);
      previous_ = c;
    }
    return true;
  }

 private:
  char previous_ = 0;
  std::size_t matched_ = 0;
};

// "scheme://" at the start of a target, as in an absolute-form request.
std::size_t scheme_end(std::string_view target) {
  std::size_t mark = target.find("://");
  if (mark == std::string_view::npos || mark == 0) return std::string_view::npos;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(target[0])) return std::string_view::npos;
  for (char c : target.substr(0, mark)) {
    bool digit = c >= '0' && c <= '9';
    if (!alpha(c) && !digit && c != '+' && c != '-' && c != '.') return std::string_view::npos;
  }
  return mark + 3;
}

// Every transfer coding named, in the order applied, across all the fields.
std::vector<std::string_view> codings(const Headers& headers) {
  std::vector<std::string_view> found;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    auto [name, value] = headers[i];
    if (!iequals(name, "transfer-encoding")) continue;
    while (!value.empty()) {
      std::size_t comma = value.find(',');
      std::string_view item = value.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      found.push_back(item);
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    }
  }
  return found;
}

// Fills a Request from the parser's events. A body is kept only when the plan
// says so, and only up to the limit; the rest is counted and let go.
class RequestReader final : public beast::http::basic_parser<true> {
 public:
  explicit RequestReader(Request& request) : request_(request) {
    // The limit is the route's business, not the parser's. (Beast 1.74 mishandles
    // an absent limit with a content-length, so "none" is spelt as the maximum.)
    body_limit(std::numeric_limits<std::uint64_t>::max());
    header_limit(HEAD_LIMIT);
  }

  int version = 11;
  bool keep_body = false;
  bool too_long = false;
  bool line_seen = false;  // the request line was whole, whatever came after
  // Set when the head is refused for a reason of our own: the status to answer.
  unsigned refusal = 0;

 private:
  void refuse(unsigned status, error_code& ec) {
    refusal = status;
    ec = beast::http::error::bad_field;  // any error: it ends the parse
  }

  void on_request_impl(beast::http::verb, beast::string_view method, beast::string_view target,
                       int version_number, error_code& ec) override {
    line_seen = true;
    request_.method.assign(method.data(), method.size());
    version = version_number;
    std::string_view whole = view(target);
    std::size_t at = scheme_end(whole);
    if (at == std::string_view::npos) {
      request_.set_target(whole);
      return;
    }
    // The target names its own authority; it goes first among the Host
    // fields, so that the guard weighs it and handlers see it as the Host.
    std::string_view rest = whole.substr(at);
    std::size_t path = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, path);
    if (authority.empty()) return refuse(400, ec);
    rest = path == std::string_view::npos ? std::string_view() : rest.substr(path);
    if (rest.empty() || rest.front() != '/') {
      request_.set_target("/" + std::string(rest));
    } else {
      request_.set_target(rest);
    }
    request_.headers.add("host", authority);
  }

  void on_response_impl(int, beast::string_view, int, error_code&) override {}

  void on_field_impl(beast::http::field, beast::string_view name, beast::string_view value,
                     error_code&) override {
    request_.headers.add(view(name), view(value));
    if (iequals(view(name), "transfer-encoding")) {
      coded_ = true;
    } else if (iequals(view(name), "host")) {
      ++hosts_;
      if (value.empty()) empty_host_ = true;
    } else if (iequals(view(name), "content-length")) {
      length_given_ = true;
    }
  }

  void on_header_impl(error_code& ec) override {
    // A request for HTTP/1.1 names its host; no request names two.
    if (hosts_ > 1 || (version >= 11 && (hosts_ == 0 || empty_host_))) return refuse(400, ec);
    if (!coded_) return;
    auto named = codings(request_.headers);
    bool blank = std::find(named.begin(), named.end(), std::string_view()) != named.end();
    if (named.empty() || blank) return refuse(400, ec);
    // Without chunked last, or beside a length, the body's end is not known:
    // whatever follows could be read as a request of its own.
    if (version < 11 || length_given_ || !iequals(named.back(), "chunked")) {
      return refuse(400, ec);
    }
    for (std::size_t i = 0; i + 1 < named.size(); ++i) {
      if (iequals(named[i], "chunked")) return refuse(400, ec);
    }
    if (named.size() > 1) return refuse(501, ec);  // a coding we cannot undo
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    if (keep_body && length && *length > BODY_LIMIT) too_long = true;
  }

  std::size_t on_body_impl(beast::string_view data, error_code&) override {
    take(data);
    return data.size();
  }

  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, error_code&) override {
    take(data);
    return data.size();
  }

  void on_finish_impl(error_code&) override {}

  void take(beast::string_view data) {
    if (!keep_body || too_long) return;
    if (request_.body.size() + data.size() > BODY_LIMIT) {
      too_long = true;
      request_.body.clear();
      return;
    }
    request_.body.append(data.data(), data.size());
  }

  Request& request_;
  std::size_t hosts_ = 0;
  bool empty_host_ = false;
  bool length_given_ = false;
  bool coded_ = false;
};

// A request line whose version is well formed but not one we speak.
bool other_version(std::string_view head) {
  std::size_t end = head.find('\n');
  if (end == std::string_view::npos) return false;
  std::string_view line = head.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::size_t space = line.rfind(' ');
  if (space == std::string_view::npos) return false;
  std::string_view version = line.substr(space + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return version.size() == 8 && version.substr(0, 5) == "HTTP/" && digit(version[5]) &&
         version[6] == '.' && digit(version[7]) && version != "HTTP/1.0" && version != "HTTP/1.1";
}

// What a head that cannot be served is answered with, as plain text.
Reply malformed_reply(unsigned status) {
  auto code = beast::http::int_to_status(status);
  return text_reply(status, std::string(view(beast::http::obsolete_reason(code))));
}

void append_number(std::string& out, std::uint64_t value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void write_head(std::string& out, const Reply& reply, int version, bool keep_alive) {
  out.clear();
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  append_number(out, reply.status);
  out += ' ';
  auto code = beast::http::int_to_status(reply.status);
  out += code == beast::http::status::unknown ? std::string_view("Unknown")
                                              : view(beast::http::obsolete_reason(code));
  out += "\r\n";
  const bool switching = reply.status == 101;
  for (const auto& [name, value] : reply.headers()) {
    if (name == "content-length" || (name == "connection" && !switching)) continue;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (switching) {
    out += "\r\n";  // a 1xx reply has no body and so no length
    return;
  }
  out += "content-length: ";
  append_number(out, reply.content().size());
  out += "\r\n";
  if (!keep_alive) {
    out += "connection: close\r\n";
  } else if (version == 10) {
    out += "connection: keep-alive\r\n";
  }
  out += "\r\n";
}

bool expects_continue(const Request& request, int version) {
  auto expect = request.headers.get("expect");
  return version >= 11 && expect && iequals(*expect, "100-continue");
}

constexpr std::size_t READ_CHUNK = 16 * 1024;

// How long a refused client may go on sending before it is cut off.
constexpr auto LINGER_LIMIT = std::chrono::seconds(5);

// While a request is being answered nothing is read, so a client that leaves
// would be noticed only when its reply is written. The socket becoming
// readable says it sooner: its end of the stream (or a reset) marks the asker
// gone. A pipelined request that arrives instead stays where it is, unread,
// and the watch ends there. (The end may be there already: the socket is
// looked at first, as readiness that came before the wait is not reported.)
bool client_left(int fd) {
  char next;
  const ssize_t got = ::recv(fd, &next, 1, MSG_PEEK | MSG_DONTWAIT);
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

void watch_departure(tcp::socket& socket, const Presence& asker) {
  if (client_left(socket.native_handle())) {
    asker.mark_gone();
    return;
  }
  socket.async_wait(tcp::socket::wait_read, [&socket, asker](error_code ec) {
    if (ec) return;  // cancelled: the reply is on its way, or the socket is gone
    if (client_left(socket.native_handle())) asker.mark_gone();
  });
}

}  // namespace

template <class Stream>
asio::awaitable<void> serve_http1(Stream& socket, beast::flat_buffer& buffer, const Router& router,
                                  const HandOver& hand_over, Watch* watch) {
  using asio::redirect_error;
  using asio::use_awaitable;
  Request request;
  std::string head;
  error_code ec;
  if constexpr (plain_socket<Stream>) {
    socket.non_blocking(true, ec);
    if (ec) co_return;
  }

  auto bytes = [&] {
    auto data = buffer.data();
    return std::string_view(static_cast<const char*>(data.data()), data.size());
  };

  // Feeds the parser what is buffered, reading more while it asks for it.
  enum class Parsed { done, ended, malformed };
  HeadCheck check;
  std::size_t checked = 0;  // of the buffered bytes, those the head check saw
  auto parse = [&](RequestReader& reader, bool header) -> asio::awaitable<Parsed> {
    for (;;) {
      if (buffer.size() > 0) {
        if (watch) watch->arrived();
        if (header) {
          if (!check.feed(bytes().substr(checked))) {
            ec = beast::http::error::bad_line_ending;
            co_return Parsed::malformed;
          }
          checked = buffer.size();
        }
        std::size_t used = reader.put(buffer.data(), ec);
        buffer.consume(used);
        checked -= std::min(checked, used);
        if (ec && ec != beast::http::error::need_more) co_return Parsed::malformed;
        if (header ? reader.is_header_done() : reader.is_done()) co_return Parsed::done;
        if (!ec && used > 0) continue;
      }
      if (watch) {
        if (header) {
          watch->awaiting_head();
        } else {
          watch->awaiting_body();
        }
      }
      std::size_t got = co_await socket.async_read_some(buffer.prepare(READ_CHUNK),
                                                        redirect_error(use_awaitable, ec));
      if (ec) co_return Parsed::ended;
      buffer.commit(got);
    }
  };

  // Most replies fit in the socket's buffer: written at once, they spare a trip
  // through the event loop; only what is left over waits for the socket, each
  // piece within the send deadline of the one before.
  auto send = [&](std::string_view first, std::string_view second) -> asio::awaitable<bool> {
    auto advance = [&](std::size_t sent) {
      if (sent < first.size()) {
        first.remove_prefix(sent);
      } else {
        second.remove_prefix(sent - first.size());
        first = {};
      }
    };
    auto out = [&] {
      return std::array<asio::const_buffer, 2>{asio::buffer(first.data(), first.size()),
                                               asio::buffer(second.data(), second.size())};
    };
    if constexpr (plain_socket<Stream>) {
      std::size_t sent = socket.write_some(out(), ec);
      if (ec && ec != asio::error::would_block) co_return false;
      advance(sent);
    }
    while (!first.empty() || !second.empty()) {
      if (watch) watch->awaiting_send();
      std::size_t sent = co_await socket.async_write_some(out(), redirect_error(use_awaitable, ec));
      if (ec) co_return false;
      advance(sent);
    }
    if (watch) watch->working();
    co_return true;
  };

  // After a reply that ends the connection with bytes still unread, closing
  // at once would reset it, and the client could lose the reply. So the
  // sending side closes first, and what still arrives is read and let go,
  // until the client closes too or the time is up.
  auto linger = [&]() -> asio::awaitable<void> {
    if (watch) watch->release();
    shutdown_send(socket);
    asio::steady_timer limit(socket.get_executor());
    limit.expires_after(LINGER_LIMIT);
    limit.async_wait([&socket](error_code expired) {
      if (!expired) close_stream(socket);
    });
    buffer.clear();
    for (;;) {
      co_await socket.async_read_some(buffer.prepare(READ_CHUNK),
                                      redirect_error(use_awaitable, ec));
      if (ec) break;
      buffer.clear();
    }
    limit.cancel();
    close_stream(socket);
  };

  auto refuse = [&](unsigned status, int version) -> asio::awaitable<void> {
    Reply reply = malformed_reply(status);
    write_head(head, reply, version, false);
    if (co_await send(head, reply.body)) co_await linger();
  };

  for (bool first = true;; first = false) {
    // A request already buffered behind the last one keeps the connection busy.
    if (watch && !first && buffer.size() == 0) watch->between_requests();
    request.clear();
    request.upgradable = static_cast<bool>(hand_over);
    RequestReader reader(request);
    check = {};
    checked = 0;
    Parsed parsed = co_await parse(reader, true);
    if (parsed == Parsed::ended) co_return;
    if (watch) watch->head_done();
    if (parsed == Parsed::malformed) {
      unsigned status = reader.refusal;
      if (status == 0 && ec == beast::http::error::header_limit)
        status = reader.line_seen ? 431 : 414;
      if (status == 0 && !reader.line_seen && other_version(bytes())) status = 505;
      co_await refuse(status == 0 ? 400 : status, reader.line_seen ? reader.version : 11);
      co_return;
    }

    Router::Plan plan = router.plan(request);
    reader.keep_body = plan.keep_body;
    bool keep_alive = reader.keep_alive();
    bool drained = true;  // nothing of this request is left unread
    BodyRead read = BodyRead::whole;
    std::string read_error;
    if (!reader.is_done()) {
      auto length = reader.content_length();
      if (expects_continue(request, reader.version) && plan.keep_body && length &&
          *length > BODY_LIMIT) {
        // The client waits to hear whether to send the body: it need not.
        read = BodyRead::too_long;
        keep_alive = false;
        drained = false;
      } else {
        if (expects_continue(request, reader.version)) {
          if (!co_await send("HTTP/1.1 100 Continue\r\n\r\n", {})) co_return;
        }
        reader.eager(true);
        Parsed body = co_await parse(reader, false);
        if (watch) watch->working();
        if (body != Parsed::done) {
          // A body cut short or garbled leaves no way to find the next request.
          read = BodyRead::failed;
          read_error = ec.message();
          keep_alive = false;
          drained = false;
        }
      }
    }
    if (read == BodyRead::whole && reader.too_long) read = BodyRead::too_long;

    request.asker = Presence::watched();
    if constexpr (plain_socket<Stream>) watch_departure(socket, request.asker);
    Reply reply = co_await router.answer(plan, request, read, read_error);
    if constexpr (plain_socket<Stream>) {
      error_code ignored;
      socket.cancel(ignored);  // the departure watch, if it is still waiting
    }
    if (reply.status == 101 && reply.upgrade && hand_over && read == BodyRead::whole) {
      if (watch) watch->release();
      write_head(head, reply, reader.version, true);
      if (!co_await send(head, {})) co_return;
      auto tunnel = hand_over();
      auto rest = buffer.data();
      tunnel->pending.assign(static_cast<const char*>(rest.data()), rest.size());
      reply.upgrade(std::move(tunnel));
      co_return;
    }
    write_head(head, reply, reader.version, keep_alive);
    // HEAD keeps the length of what GET would send, without the bytes.
    std::string_view body = request.method == "HEAD" ? std::string_view() : reply.content();
    if (!co_await send(head, body)) co_return;
    if (!keep_alive) {
      if (!drained) {
        co_await linger();
      } else {
        shutdown_send(socket);
      }
      co_return;
    }
  }
}

template asio::awaitable<void> serve_http1(tcp::socket&, beast::flat_buffer&, const Router&,
                                           const HandOver&, Watch*);
template asio::awaitable<void> serve_http1(TlsStream&, beast::flat_buffer&, const Router&,
                                           const HandOver&, Watch*);

}  // namespace ombrix::http::detail
