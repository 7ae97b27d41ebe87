// HTTP/1.x: Beast's parser reads straight into our Request, and replies are
// written by hand as one gathered write, so a kept-alive connection reuses its
// buffers and a request needs no allocation of the transport's own.

#include "platform/asio.hpp"

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <limits>

#include "platform/http/connection.hpp"
#include "platform/http/decode.hpp"

namespace ombrix::http::detail {
namespace {

namespace beast = boost::beast;
using boost::system::error_code;

std::string_view view(beast::string_view text) {
  return {text.data(), text.size()};
}

// Fills a Request from the parser's events. A body is kept only when the plan
// says so, and only up to the limit; the rest is counted and let go.
class RequestReader final : public beast::http::basic_parser<true> {
 public:
  explicit RequestReader(Request& request) : request_(request) {
    // The limit is the route's business, not the parser's. (Beast 1.74 mishandles
    // an absent limit with a content-length, so "none" is spelt as the maximum.)
    body_limit(std::numeric_limits<std::uint64_t>::max());
    header_limit(64 * 1024);
  }

  int version = 11;
  bool keep_body = false;
  bool too_long = false;

 private:
  void on_request_impl(beast::http::verb, beast::string_view method, beast::string_view target,
                       int version_number, error_code&) override {
    request_.method.assign(method.data(), method.size());
    request_.set_target(view(target));
    version = version_number;
  }

  void on_response_impl(int, beast::string_view, int, error_code&) override {}

  void on_field_impl(beast::http::field, beast::string_view name, beast::string_view value,
                     error_code&) override {
    request_.headers.add(view(name), view(value));
  }

  void on_header_impl(error_code&) override {}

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
};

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

}  // namespace

template <class Stream>
asio::awaitable<void> serve_http1(Stream& socket, beast::flat_buffer& buffer, const Router& router,
                                  const HandOver& hand_over) {
  using asio::redirect_error;
  using asio::use_awaitable;
  Request request;
  std::string head;
  error_code ec;
  if constexpr (plain_socket<Stream>) {
    socket.non_blocking(true, ec);
    if (ec) co_return;
  }

  // Feeds the parser what is buffered, reading more while it asks for it.
  // Gives false when the connection ended or the bytes are not HTTP.
  auto parse = [&](RequestReader& reader, bool header) -> asio::awaitable<bool> {
    for (;;) {
      if (buffer.size() > 0) {
        std::size_t used = reader.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec && ec != beast::http::error::need_more) co_return false;
        if (header ? reader.is_header_done() : reader.is_done()) co_return true;
        if (!ec && used > 0) continue;
      }
      std::size_t got = co_await socket.async_read_some(buffer.prepare(READ_CHUNK),
                                                        redirect_error(use_awaitable, ec));
      if (ec) co_return false;
      buffer.commit(got);
    }
  };

  // Most replies fit in the socket's buffer: written at once, they spare a trip
  // through the event loop; only what is left over waits for the socket.
  auto send = [&](std::string_view first, std::string_view second) -> asio::awaitable<bool> {
    std::array<asio::const_buffer, 2> out{asio::buffer(first.data(), first.size()),
                                          asio::buffer(second.data(), second.size())};
    if constexpr (plain_socket<Stream>) {
      std::size_t sent = socket.write_some(out, ec);
      if (ec && ec != asio::error::would_block) co_return false;
      if (sent < first.size()) {
        first.remove_prefix(sent);
      } else {
        second.remove_prefix(sent - first.size());
        first = {};
      }
      if (first.empty() && second.empty()) co_return true;
      out = {asio::buffer(first.data(), first.size()), asio::buffer(second.data(), second.size())};
    }
    co_await asio::async_write(socket, out, redirect_error(use_awaitable, ec));
    co_return !ec;
  };

  for (;;) {
    request.clear();
    request.upgradable = static_cast<bool>(hand_over);
    RequestReader reader(request);
    if (!co_await parse(reader, true)) co_return;

    Router::Plan plan = router.plan(request);
    reader.keep_body = plan.keep_body;
    bool keep_alive = reader.keep_alive();
    BodyRead read = BodyRead::whole;
    std::string read_error;
    if (!reader.is_done()) {
      if (expects_continue(request, reader.version)) {
        if (!co_await send("HTTP/1.1 100 Continue\r\n\r\n", {})) co_return;
      }
      reader.eager(true);
      if (!co_await parse(reader, false)) {
        // A body cut short or garbled leaves no way to find the next request.
        read = BodyRead::failed;
        read_error = ec.message();
        keep_alive = false;
      }
    }
    if (read == BodyRead::whole && reader.too_long) read = BodyRead::too_long;

    Reply reply = co_await router.answer(plan, request, read, read_error);
    if (reply.status == 101 && reply.upgrade && hand_over && read == BodyRead::whole) {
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
      shutdown_send(socket);
      co_return;
    }
  }
}

template asio::awaitable<void> serve_http1(tcp::socket&, beast::flat_buffer&, const Router&,
                                           const HandOver&);
template asio::awaitable<void> serve_http1(TlsStream&, beast::flat_buffer&, const Router&,
                                           const HandOver&);

}  // namespace ombrix::http::detail
