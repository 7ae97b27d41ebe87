// HTTP/2 by prior knowledge: nghttp2 keeps the protocol state and we move its
// bytes. Everything that touches the nghttp2 session runs on the connection's
// strand, the handlers of its streams included: they run concurrently, since
// each gives the strand up while it awaits its job, and a finished reply goes
// into the session without passing between threads (which, measured, cost
// more than all the rest of a small request).

#include "platform/asio.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/http/connection.hpp"
#include "platform/http/decode.hpp"

namespace ombrix::http::detail {
namespace {

using boost::system::error_code;

struct Stream {
  std::int32_t id = 0;
  Request request;
  Router::Plan plan;
  bool too_long = false;
  bool closed = false;
  Reply reply;
  std::size_t sent = 0;

  void reset() {
    request.clear();
    plan = {};
    too_long = false;
    closed = false;
    reply = {};
    sent = 0;
  }
};

// Connection-level headers have no place in HTTP/2.
bool hop_by_hop(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "transfer-encoding" ||
         name == "upgrade" || name == "proxy-connection" || name == "content-length";
}

nghttp2_nv pair(std::string_view name, std::string_view value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

std::string_view view(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

constexpr std::int32_t MAX_STREAMS = 256;
constexpr std::int32_t STREAM_WINDOW = 1 << 20;
constexpr std::int32_t CONNECTION_WINDOW = 1 << 24;
constexpr std::size_t WRITE_BATCH = 64 * 1024;
constexpr std::size_t SPARE_STREAMS = 16;

template <class Socket>
class Session : public std::enable_shared_from_this<Session<Socket>> {
  using std::enable_shared_from_this<Session<Socket>>::shared_from_this;

 public:
  Session(Socket socket, std::shared_ptr<const Router> router)
      : socket_(std::move(socket)),
        strand_(asio::make_strand(socket_.get_executor())),
        router_(std::move(router)) {}

  ~Session() { nghttp2_session_del(session_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The nghttp2 session with our settings queued; false when nghttp2 could not
  // make it (out of memory, in practice), and the connection is then let go.
  bool open() {
    Callbacks set = callbacks();
    if (!set || nghttp2_session_server_new(&session_, set.get(), this) != 0) return false;
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, MAX_STREAMS},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, STREAM_WINDOW},
    };
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) ==
               0 &&
           nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                                 CONNECTION_WINDOW) == 0;
  }

  void start(std::string initial) {
    asio::co_spawn(
        strand_,
        [self = shared_from_this(), initial = std::move(initial)]() mutable {
          return self->read_loop(std::move(initial));
        },
        asio::detached);
  }

 private:
  asio::awaitable<void> read_loop(std::string initial) {
    auto self = shared_from_this();
    error_code ec;
    if constexpr (plain_socket<Socket>) socket_.non_blocking(true, ec);
    bool alive = !ec && feed(initial.data(), initial.size());
    std::array<char, 16 * 1024> in;
    while (alive) {
      flush();
      if (closed_) break;
      std::size_t got = co_await socket_.async_read_some(
          asio::buffer(in), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      alive = feed(in.data(), got);
    }
    // What nghttp2 still has to say (a GOAWAY) goes out before the close.
    finishing_ = true;
    flush();
  }

  bool feed(const char* data, std::size_t size) {
    if (closed_) return false;
    auto used =
        nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), size);
    return used >= 0;
  }

  // Sends what nghttp2 has queued: at once while the socket takes it, and
  // through a waiting write only for what it does not. Never called from inside
  // an nghttp2 callback, where the session may not be asked for output.
  void flush() {
    if (writing_ || closed_) return;
    error_code ec;
    for (;;) {
      if (out_.empty() && !fill()) return;
      if (out_.empty()) break;
      if constexpr (plain_socket<Socket>) {
        std::size_t sent = socket_.write_some(asio::buffer(out_), ec);
        if (ec && ec != asio::error::would_block) {
          close();
          return;
        }
        out_.erase(0, sent);
      }
      if (!out_.empty()) {
        writing_ = true;
        asio::co_spawn(
            strand_, [self = shared_from_this()] { return self->write_rest(); }, asio::detached);
        return;
      }
    }
    if (finishing_ ||
        (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))) {
      close();
    }
  }

  // Appends the session's output to `out_`, up to a batch; false on a fatal error.
  bool fill() {
    while (out_.size() < WRITE_BATCH) {
      const std::uint8_t* data = nullptr;
      auto size = nghttp2_session_mem_send(session_, &data);
      if (size < 0) {
        close();
        return false;
      }
      if (size == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
    }
    return true;
  }

  asio::awaitable<void> write_rest() {
    error_code ec;
    co_await asio::async_write(socket_, asio::buffer(out_),
                               asio::redirect_error(asio::use_awaitable, ec));
    out_.clear();
    writing_ = false;
    if (ec) {
      close();
      co_return;
    }
    flush();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    close_stream(socket_);
  }

  void dispatch(const std::shared_ptr<Stream>& stream) {
    if (!stream->plan.handler) {
      respond(*stream, std::move(stream->plan.reply));
      return;
    }
    BodyRead read = stream->too_long ? BodyRead::too_long : BodyRead::whole;
    std::int32_t id = stream->id;
    asio::co_spawn(strand_, answer(router_, stream, read),
                   asio::bind_executor(strand_, [self = shared_from_this(), id](
                                                    std::exception_ptr error, Reply reply) {
                     auto open = self->shared_stream(id);
                     if (self->closed_ || !open) return;
                     if (error) {
                       // A handler that threw gives no reply; the stream alone is ended.
                       self->reset_stream(id);
                     } else {
                       self->respond(*open, std::move(reply));
                     }
                     open.reset();  // the session's reference alone lets a closed stream be reused
                     self->flush();
                   }));
  }

  // Holds the stream for as long as its handler runs, and not a moment longer.
  static asio::awaitable<Reply> answer(std::shared_ptr<const Router> router,
                                       std::shared_ptr<Stream> stream, BodyRead read) {
    co_return co_await router->answer(stream->plan, stream->request, read);
  }

  void respond(Stream& stream, Reply reply) {
    if (closed_ || stream.closed) return;
    stream.reply = std::move(reply);
    const Reply& out = stream.reply;
    std::string status = std::to_string(out.status);
    std::string length = std::to_string(out.content().size());
    std::vector<nghttp2_nv> fields;
    fields.reserve(out.headers().size() + 2);
    fields.push_back(pair(":status", status));
    for (const auto& [name, value] : out.headers()) {
      if (!hop_by_hop(name)) fields.push_back(pair(name, value));
    }
    fields.push_back(pair("content-length", length));
    // HEAD gets the length of what GET would send, and no DATA.
    bool with_body = stream.request.method != "HEAD" && !out.content().empty();
    nghttp2_data_provider provider;
    provider.source.ptr = &stream;
    provider.read_callback = read_body;
    // Refused (out of memory, or a stream nghttp2 no longer knows): the client
    // sees the stream reset rather than waiting on it for ever.
    if (nghttp2_submit_response(session_, stream.id, fields.data(), fields.size(),
                                with_body ? &provider : nullptr) != 0) {
      reset_stream(stream.id);
    }
  }

  // Ends one stream; a session that cannot even queue that is beyond use.
  void reset_stream(std::int32_t id) {
    if (nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR) != 0) {
      close();
    }
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*);

  Stream* stream_of(std::int32_t id) {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session_, id));
  }

  std::shared_ptr<Stream> shared_stream(std::int32_t id) {
    auto found = streams_.find(id);
    return found == streams_.end() ? nullptr : found->second;
  }

  static Session& of(void* user) { return *static_cast<Session*>(user); }

  static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Session& self = of(user);
    std::shared_ptr<Stream> stream;
    if (self.spare_.empty()) {
      stream = std::make_shared<Stream>();
    } else {
      stream = std::move(self.spare_.back());
      self.spare_.pop_back();
    }
    stream->id = frame->hd.stream_id;
    self.streams_[stream->id] = stream;
    if (nghttp2_session_set_stream_user_data(session, stream->id, stream.get()) != 0) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_size, const std::uint8_t* value, std::size_t value_size,
                       std::uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Stream* stream = of(user).stream_of(frame->hd.stream_id);
    if (!stream) return 0;
    Request& request = stream->request;
    std::string_view key = view(name, name_size);
    std::string_view text = view(value, value_size);
    if (key == ":method") {
      request.method.assign(text);
    } else if (key == ":path") {
      request.set_target(text);
    } else if (key == ":authority") {
      // The guard reads the authority as the Host it stands for.
      request.headers.add("host", text);
    } else if (key.empty() || key.front() != ':') {
      request.headers.add(key, text);
    }
    return 0;
  }

  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Session& self = of(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto stream = self.shared_stream(frame->hd.stream_id);
    if (!stream) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      stream->plan = self.router_->plan(stream->request);
    }
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) self.dispatch(stream);
    return 0;
  }

  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                     std::size_t size, void* user) {
    Stream* stream = of(user).stream_of(id);
    if (!stream || !stream->plan.keep_body || stream->too_long) return 0;
    std::string& body = stream->request.body;
    if (body.size() + size > BODY_LIMIT) {
      stream->too_long = true;
      body.clear();
      body.shrink_to_fit();
      return 0;
    }
    body.append(reinterpret_cast<const char*>(data), size);
    return 0;
  }

  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    Session& self = of(user);
    auto found = self.streams_.find(id);
    if (found != self.streams_.end()) {
      auto stream = std::move(found->second);
      self.streams_.erase(found);
      stream->closed = true;
      // A stream no handler holds any more is kept, capacity and all, for the next.
      if (stream.use_count() == 1 && self.spare_.size() < SPARE_STREAMS) {
        stream->reset();
        self.spare_.push_back(std::move(stream));
      }
    }
    return 0;
  }

  struct DeleteCallbacks {
    void operator()(nghttp2_session_callbacks* set) const { nghttp2_session_callbacks_del(set); }
  };
  using Callbacks = std::unique_ptr<nghttp2_session_callbacks, DeleteCallbacks>;

  // Made for each session, which keeps a copy: a failure then costs one
  // connection, never every one after it.
  static Callbacks callbacks() {
    nghttp2_session_callbacks* set = nullptr;
    if (nghttp2_session_callbacks_new(&set) != 0) return nullptr;
    nghttp2_session_callbacks_set_on_begin_headers_callback(set, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(set, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(set, on_frame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(set, on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(set, on_close);
    return Callbacks(set);
  }

  Socket socket_;
  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<const Router> router_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
  std::vector<std::shared_ptr<Stream>> spare_;
  std::string out_;
  bool writing_ = false;
  bool finishing_ = false;
  bool closed_ = false;
};

template <class Socket>
ssize_t Session<Socket>::read_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer,
                                   std::size_t length, std::uint32_t* flags,
                                   nghttp2_data_source* source, void*) {
  auto& stream = *static_cast<Stream*>(source->ptr);
  std::string_view body = stream.reply.content();
  std::size_t size = std::min(length, body.size() - stream.sent);
  std::memcpy(buffer, body.data() + stream.sent, size);
  stream.sent += size;
  if (stream.sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(size);
}

}  // namespace

template <class Stream>
void start_http2(Stream socket, boost::beast::flat_buffer& buffer,
                 std::shared_ptr<const Router> router) {
  auto data = buffer.data();
  std::string initial(static_cast<const char*>(data.data()), data.size());
  buffer.consume(buffer.size());
  auto session = std::make_shared<Session<Stream>>(std::move(socket), std::move(router));
  if (session->open()) session->start(std::move(initial));
}

template void start_http2(tcp::socket, boost::beast::flat_buffer&, std::shared_ptr<const Router>);
template void start_http2(TlsStream, boost::beast::flat_buffer&, std::shared_ptr<const Router>);

}  // namespace ombrix::http::detail
