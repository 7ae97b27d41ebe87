// HTTP/1.x: Beast's parser reads straight into our Request, and replies are
// written by hand as one gathered write, so a kept-alive connection reuses its
// buffers and a request needs no allocation of the transport's own.

#include "platform/asio.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <charconv>
#include <limits>
#include <string_view>
#include <vector>

#include "platform/http/connection.hpp"
#include "platform/http/decode.hpp"
#include "platform/http/timed_stream.hpp"

namespace ombrix::http::detail {
namespace {

namespace beast = boost::beast;
using boost::system::error_code;

std::string_view view(beast::string_view text) {
  return {text.data(), text.size()};
}

// The request line and the fields together, as for nginx's largest buffers.
constexpr std::size_t HEAD_LIMIT = std::size_t{64} * 1024;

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

// One HTTP/1.x connection, request after request, in the steps of each: read
// the head, read the body, answer; a head that cannot be served is refused,
// and a connection that ends with bytes unread lingers.
template <class Stream>
class Connection {
  using Wait = typename TimedStream<Stream>::Wait;

 public:
  Connection(Stream& stream, beast::flat_buffer& buffer, const Router& router,
             const HandOver& hand_over, Watch* watch)
      : timed_(stream, watch), buffer_(buffer), router_(router), hand_over_(hand_over) {}

  asio::awaitable<void> run();

 private:
  enum class Parsed { done, ended, malformed };
  // What one look at the buffered bytes came to: a parse that is over, or
  // one that goes on with these bytes (`again`) or with more.
  enum class Fed { done, malformed, again, more };

  // How a request's body was read.
  struct Body {
    BodyRead read = BodyRead::whole;
    std::string error;
    bool drained = true;  // nothing of the request is left unread
  };

  std::string_view bytes() const {
    auto data = buffer_.data();
    return {static_cast<const char*>(data.data()), data.size()};
  }

  asio::awaitable<Parsed> parse(RequestReader& reader, Wait wait);
  Fed feed(RequestReader& reader, Wait wait);
  // False when the connection ended meanwhile.
  asio::awaitable<bool> read_body(RequestReader& reader, const Router::Plan& plan, Body& body,
                                  bool& keep_alive);
  asio::awaitable<void> refuse(const RequestReader& reader);
  asio::awaitable<void> upgrade(Reply& reply, int version);
  asio::awaitable<void> end(bool drained);

  TimedStream<Stream> timed_;
  beast::flat_buffer& buffer_;
  const Router& router_;
  const HandOver& hand_over_;
  Request request_;
  std::string head_;
  HeadCheck check_;
  std::size_t checked_ = 0;  // of the buffered bytes, those the head check saw
  error_code ec_;
};

template <class Stream>
asio::awaitable<void> Connection<Stream>::run() {
  if constexpr (plain_socket<Stream>) {
    timed_.stream().non_blocking(true, ec_);
    if (ec_) co_return;
  }
  for (bool first = true;; first = false) {
    // A request already buffered behind the last one keeps the connection busy.
    if (!first && buffer_.size() == 0) timed_.between_requests();
    request_.clear();
    request_.upgradable = static_cast<bool>(hand_over_);
    RequestReader reader(request_);
    check_ = {};
    checked_ = 0;
    Parsed parsed = co_await parse(reader, Wait::head);
    if (parsed == Parsed::ended) co_return;
    timed_.head_done();
    if (parsed == Parsed::malformed) {
      co_await refuse(reader);
      co_return;
    }

    Router::Plan plan = router_.plan(request_);
    reader.keep_body = plan.keep_body;
    bool keep_alive = reader.keep_alive();
    Body body;
    if (!reader.is_done() && !co_await read_body(reader, plan, body, keep_alive)) co_return;
    if (body.read == BodyRead::whole && reader.too_long) body.read = BodyRead::too_long;

    request_.asker = Presence::watched();
    if constexpr (plain_socket<Stream>) watch_departure(timed_.stream(), request_.asker);
    Reply reply = co_await router_.answer(plan, request_, body.read, body.error);
    if constexpr (plain_socket<Stream>) {
      error_code ignored;
      timed_.stream().cancel(ignored);  // the departure watch, if it is still waiting
    }
    if (reply.status == 101 && reply.upgrade && hand_over_ && body.read == BodyRead::whole) {
      co_await upgrade(reply, reader.version);
      co_return;
    }
    write_head(head_, reply, reader.version, keep_alive);
    // HEAD keeps the length of what GET would send, without the bytes.
    std::string_view content = request_.method == "HEAD" ? std::string_view() : reply.content();
    if (!co_await timed_.write(head_, content, ec_)) co_return;
    if (!keep_alive) {
      co_await end(body.drained);
      co_return;
    }
  }
}

// Feeds the parser what is buffered, reading more while it asks for it.
template <class Stream>
asio::awaitable<typename Connection<Stream>::Parsed> Connection<Stream>::parse(
    RequestReader& reader, Wait wait) {
  for (;;) {
    if (buffer_.size() > 0) {
      Fed fed = feed(reader, wait);
      if (fed == Fed::done) co_return Parsed::done;
      if (fed == Fed::malformed) co_return Parsed::malformed;
      if (fed == Fed::again) continue;
    }
    std::size_t got = co_await timed_.read_some(buffer_, wait, ec_);
    if (ec_) co_return Parsed::ended;
    buffer_.commit(got);
  }
}

template <class Stream>
typename Connection<Stream>::Fed Connection<Stream>::feed(RequestReader& reader, Wait wait) {
  timed_.heard();
  const bool header = wait == Wait::head;
  if (header) {
    if (!check_.feed(bytes().substr(checked_))) {
      ec_ = beast::http::error::bad_line_ending;
      return Fed::malformed;
    }
    checked_ = buffer_.size();
  }
  std::size_t used = reader.put(buffer_.data(), ec_);
  buffer_.consume(used);
  checked_ -= std::min(checked_, used);
  if (ec_ && ec_ != beast::http::error::need_more) return Fed::malformed;
  if (header ? reader.is_header_done() : reader.is_done()) return Fed::done;
  return !ec_ && used > 0 ? Fed::again : Fed::more;
}

template <class Stream>
asio::awaitable<bool> Connection<Stream>::read_body(RequestReader& reader, const Router::Plan& plan,
                                                    Body& body, bool& keep_alive) {
  auto length = reader.content_length();
  const bool expecting = expects_continue(request_, reader.version);
  if (expecting && plan.keep_body && length && *length > BODY_LIMIT) {
    // The client waits to hear whether to send the body: it need not.
    body.read = BodyRead::too_long;
    keep_alive = false;
    body.drained = false;
    co_return true;
  }
  if (expecting && !co_await timed_.write("HTTP/1.1 100 Continue\r\n\r\n", {}, ec_)) {
    co_return false;
  }
  reader.eager(true);
  Parsed parsed = co_await parse(reader, Wait::body);
  timed_.body_done();
  if (parsed != Parsed::done) {
    // A body cut short or garbled leaves no way to find the next request.
    body.read = BodyRead::failed;
    body.error = ec_.message();
    keep_alive = false;
    body.drained = false;
  }
  co_return true;
}

// A head that cannot be served is answered, and the connection ends.
template <class Stream>
asio::awaitable<void> Connection<Stream>::refuse(const RequestReader& reader) {
  unsigned status = reader.refusal;
  if (status == 0 && ec_ == beast::http::error::header_limit) {
    status = reader.line_seen ? 431 : 414;
  }
  if (status == 0 && !reader.line_seen && other_version(bytes())) status = 505;
  Reply reply = malformed_reply(status == 0 ? 400 : status);
  write_head(head_, reply, reader.line_seen ? reader.version : 11, false);
  if (co_await timed_.write(head_, reply.body, ec_)) co_await timed_.linger(buffer_);
}

// The request takes the connection: what is buffered past it goes with it.
template <class Stream>
asio::awaitable<void> Connection<Stream>::upgrade(Reply& reply, int version) {
  timed_.release();
  write_head(head_, reply, version, true);
  if (!co_await timed_.write(head_, {}, ec_)) co_return;
  auto tunnel = hand_over_();
  tunnel->pending.assign(bytes());
  reply.upgrade(std::move(tunnel));
}

// After a reply that closes the connection: with part of the request unread,
// the client's last bytes are let go first.
template <class Stream>
asio::awaitable<void> Connection<Stream>::end(bool drained) {
  if (!drained) {
    co_await timed_.linger(buffer_);
  } else {
    shutdown_send(timed_.stream());
  }
}

}  // namespace

template <class Stream>
asio::awaitable<void> serve_http1(Stream& socket, beast::flat_buffer& buffer, const Router& router,
                                  const HandOver& hand_over, Watch* watch) {
  Connection<Stream> connection(socket, buffer, router, hand_over, watch);
  co_await connection.run();
}

template asio::awaitable<void> serve_http1(tcp::socket&, beast::flat_buffer&, const Router&,
                                           const HandOver&, Watch*);
template asio::awaitable<void> serve_http1(TlsStream&, beast::flat_buffer&, const Router&,
                                           const HandOver&, Watch*);

}  // namespace ombrix::http::detail
