// HTTP/2 by prior knowledge: nghttp2 keeps the protocol state and we move its
// bytes. Everything that touches the nghttp2 session runs on the connection's
// loop, which one thread runs, the handlers of its streams included: they run
// concurrently, since each gives the loop up while it awaits its job, and a
// finished reply goes into the session without passing between threads
// (which, measured, cost more than all the rest of a small request).

#include "platform/asio.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <deque>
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

constexpr std::size_t KEPT_BODY = std::size_t{64} * 1024;

using Clock = std::chrono::steady_clock;

struct Stream {
  std::int32_t id = 0;
  Request request;
  Router::Plan plan;
  std::size_t header_bytes = 0;  // the decoded header list, as HTTP/2 counts it
  std::size_t held = 0;          // the body's storage, counted against the connection
  bool too_long = false;
  bool refused = false;  // reset by us; whatever else comes for it is let go
  bool closed = false;
  Reply reply;
  std::size_t sent = 0;
  std::size_t reply_held = 0;  // the reply's bytes, counted against the connection
  // By when the client owes this stream its next step: the rest of its head,
  // the rest of its body, or taking its reply; max while the server has it.
  Clock::time_point due = Clock::time_point::max();

  void reset() {
    request.clear();
    // Small requests reuse their storage; a large body's goes.
    if (request.body.capacity() > KEPT_BODY) request.body = {};
    plan = {};
    header_bytes = 0;
    held = 0;
    too_long = false;
    refused = false;
    closed = false;
    reply = {};
    sent = 0;
    reply_held = 0;
    due = Clock::time_point::max();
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
constexpr std::size_t WRITE_BATCH = std::size_t{64} * 1024;
constexpr std::size_t SPARE_STREAMS = 16;
// A few 1-byte references to a large entry of the HPACK table decode to
// megabytes, so the decoded list is bounded, as HTTP/1.1 bounds its header
// bytes. Each field counts 32 bytes beyond its name and value (RFC 9113
// §6.5.2), which bounds the number of empty fields as well.
constexpr std::size_t HEADER_LIST_LIMIT = std::size_t{64} * 1024;
constexpr std::size_t FIELD_OVERHEAD = 32;
// A header block of HEADER_LIST_LIMIT fits in a few frames of the default
// size; one that goes on past this many CONTINUATIONs ends the connection.
constexpr int MAX_CONTINUATIONS = 8;
// A client that sends a second header list past the limit is not a browser
// with a large cookie: its connection ends.
constexpr int OVERSIZED_LISTS = 2;
// The bodies of one connection's streams together: each may be up to
// BODY_LIMIT, but 256 of them at once would be half a gigabyte. A few at the
// limit fit; a stream whose body would go past is refused (and may be sent
// again once others have ended).
constexpr std::size_t HELD_BODIES = 4 * BODY_LIMIT;
// The replies that one connection holds, made and not yet taken by its
// client: a few camera frames of the largest size. A client that asks for
// more than it reads has its further streams wait until it takes what it
// asked for; each reply's deadline ends a client that never does.
constexpr std::size_t HELD_REPLIES = std::size_t{16} << 20;
// Handlers at work for one connection, whose replies are not counted yet.
constexpr int MAX_RUNNING = 16;

template <class Socket>
class Session : public std::enable_shared_from_this<Session<Socket>> {
  using std::enable_shared_from_this<Session<Socket>>::shared_from_this;

 public:
  Session(Socket socket, std::shared_ptr<const Router> router, std::optional<Limited> limited)
      : socket_(std::move(socket)), executor_(socket_.get_executor()), router_(std::move(router)) {
    if (limited) {
      limits_ = limited->limits;
      slot_ = std::move(limited->slot);
    }
  }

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
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, HEADER_LIST_LIMIT},
    };
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) ==
               0 &&
           nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                                 CONNECTION_WINDOW) == 0;
  }

  void start(std::string initial) {
    if (slot_) watch();
    asio::co_spawn(
        executor_,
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
      advance();
      if (closed_) break;
      std::size_t got = co_await socket_.async_read_some(
          asio::buffer(in), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      alive = feed(in.data(), got);
    }
    // What nghttp2 still has to say (a GOAWAY) goes out before the close. A
    // session that failed (a flood, most often) while its socket takes nothing
    // more is closed at once: a client that never reads would hold it for ever.
    finishing_ = true;
    abandon_streams();
    if (alive || !writing_) {
      flush();
    } else {
      close();
    }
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
            executor_, [self = shared_from_this()] { return self->write_rest(); }, asio::detached);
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

  // What the socket did not take goes out within the send deadline.
  asio::awaitable<void> write_rest() {
    error_code ec;
    std::size_t done = 0;
    // The whole batch within the deadline, however the client takes it.
    if (deadline_) deadline_->after(limits_.send_timeout);
    rearm_ = true;
    while (done < out_.size() && !ec) {
      done +=
          co_await socket_.async_write_some(asio::buffer(out_.data() + done, out_.size() - done),
                                            asio::redirect_error(asio::use_awaitable, ec));
    }
    out_.clear();
    writing_ = false;
    if (ec) {
      close();
      co_return;
    }
    advance();
  }

  // Lets waiting streams in as the replies held allow, sends what there is,
  // and settles the deadline. Never called from inside an nghttp2 callback.
  void advance() {
    flush();
    while (resume()) flush();
    settle();
  }

  // The deadline and the bound's view of the connection, from where it stands.
  // Only a request's own steps move the deadline (a PING, a SETTINGS or a
  // WINDOW_UPDATE does not): with no stream open it runs from the last one's
  // end, for the idle time; else it is the earliest that an open stream's
  // client owes its next step by. A handler at work keeps the connection off
  // the bound's list of those that wait on their client.
  void settle() {
    if (!deadline_ || writing_ || closed_) return;
    if (running_ > 0) {
      if (waiting_) {
        waiting_ = false;
        slot_->working();
      }
    } else if (!waiting_) {
      waiting_ = true;
      slot_->waiting(Clock::now());
    }
    bool changed = std::exchange(rearm_, false);
    if (streams_.empty()) {
      if (!idle_) {
        idle_ = true;
        due_ = Clock::now() + limits_.idle_timeout;
        changed = true;
      }
    } else if (idle_ || dues_moved_) {
      idle_ = false;
      dues_moved_ = false;
      due_ = Clock::time_point::max();
      for (const auto& [id, stream] : streams_) due_ = std::min(due_, stream->due);
      changed = true;
    }
    if (!changed) return;
    if (due_ == Clock::time_point::max()) {
      deadline_->clear();
    } else {
      deadline_->at(due_);
    }
  }

  void set_due(Stream& stream, Clock::time_point due) {
    stream.due = due;
    dues_moved_ = true;
  }

  // The session's deadline, and how the bound closes it when it is idle.
  void watch() {
    std::weak_ptr<Session> weak = shared_from_this();
    deadline_ = std::make_shared<Deadline>(executor_, [weak] {
      if (auto self = weak.lock()) self->close();
    });
    slot_->on_evict(executor_, [weak](std::uint64_t mark) {
      auto self = weak.lock();
      if (!self || self->closed_ || mark == 0 || self->slot_->waiting_mark() != mark) return false;
      self->close();
      return true;
    });
  }

  // Nobody waits any more for what the streams asked.
  void abandon_streams() {
    for (auto& [id, stream] : streams_) stream->request.asker.mark_gone();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    abandon_streams();
    if (deadline_) deadline_->disarm();
    close_stream(socket_);
  }

  // A stream whole from its client is answered, or waits while the
  // connection holds as many replies as it may.
  void dispatch(const std::shared_ptr<Stream>& stream) {
    set_due(*stream, Clock::time_point::max());
    if (!parked_.empty() || !room()) {
      parked_.push_back(stream);
      return;
    }
    run(stream);
  }

  // Answers the waiting streams that the replies held now allow; true when
  // any was.
  bool resume() {
    bool any = false;
    while (!parked_.empty() && room() && !closed_) {
      auto stream = std::move(parked_.front());
      parked_.pop_front();
      if (stream->closed) continue;
      run(stream);
      any = true;
    }
    return any;
  }

  bool room() const { return held_replies_ < HELD_REPLIES && running_ < MAX_RUNNING; }

  void run(const std::shared_ptr<Stream>& stream) {
    if (!stream->plan.handler) {
      respond(*stream, std::move(stream->plan.reply));
      return;
    }
    BodyRead read = stream->too_long ? BodyRead::too_long : BodyRead::whole;
    std::int32_t id = stream->id;
    stream->request.asker = Presence::watched();
    ++running_;
    asio::co_spawn(executor_, answer(router_, stream, read),
                   [self = shared_from_this(), id](const std::exception_ptr& error, Reply reply) {
                     --self->running_;
                     auto open = self->shared_stream(id);
                     if (self->closed_ || !open) return;
                     if (error) {
                       // A handler that threw gives no reply; the stream alone is ended.
                       self->reset_stream(id);
                     } else {
                       self->respond(*open, std::move(reply));
                     }
                     open.reset();  // the session's reference alone lets a closed stream be reused
                     self->advance();
                   });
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
    stream.reply_held = out.content().size();
    held_replies_ += stream.reply_held;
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
    // The client owes taking the whole body by then, whatever its windows.
    if (with_body && deadline_) set_due(stream, Clock::now() + limits_.send_timeout);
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
    if (self.deadline_) self.set_due(*stream, Clock::now() + self.limits_.header_timeout);
    self.streams_[stream->id] = stream;
    if (nghttp2_session_set_stream_user_data(session, stream->id, stream.get()) != 0) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }

  // Counts CONTINUATION frames of one header block: nghttp2 keeps decoding a
  // block after its stream was refused, for as long as the frames come.
  static int on_begin_frame(nghttp2_session* session, const nghttp2_frame_hd* hd, void* user) {
    Session& self = of(user);
    if (hd->type == NGHTTP2_HEADERS || hd->type == NGHTTP2_PUSH_PROMISE) {
      self.continuations_ = 0;
    } else if (hd->type == NGHTTP2_CONTINUATION && ++self.continuations_ > MAX_CONTINUATIONS) {
      return end_session(session);
    }
    return 0;
  }

  static int on_header(nghttp2_session* session, const nghttp2_frame* frame,
                       const std::uint8_t* name, std::size_t name_size, const std::uint8_t* value,
                       std::size_t value_size, std::uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Session& self = of(user);
    Stream* stream = self.stream_of(frame->hd.stream_id);
    if (!stream) return 0;
    // Trailers count towards the bound too, but are not kept.
    stream->header_bytes += name_size + value_size + FIELD_OVERHEAD;
    if (stream->header_bytes > HEADER_LIST_LIMIT) return self.refuse_headers(session, *stream);
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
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

  // Resets the stream and lets go of what its headers held. The temporal
  // failure also makes nghttp2 skip the rest of the block's fields, which it
  // then only decodes to keep the HPACK table in step.
  int refuse_headers(nghttp2_session* session, Stream& stream) {
    stream.request = {};
    if (++oversized_ >= OVERSIZED_LISTS) return end_session(session);
    if (nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream.id,
                                  NGHTTP2_ENHANCE_YOUR_CALM) != 0) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }

  // Queues a GOAWAY and stops reading: the read loop sends it and closes.
  static int end_session(nghttp2_session* session) {
    nghttp2_session_terminate_session(session, NGHTTP2_ENHANCE_YOUR_CALM);
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }

  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Session& self = of(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto stream = self.shared_stream(frame->hd.stream_id);
    if (!stream) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      stream->plan = self.router_->plan(stream->request);
      // The whole body from the end of the head.
      if (self.deadline_) self.set_due(*stream, Clock::now() + self.limits_.body_timeout);
    }
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && !stream->refused) self.dispatch(stream);
    return 0;
  }

  static int on_data(nghttp2_session* session, std::uint8_t, std::int32_t id,
                     const std::uint8_t* data, std::size_t size, void* user) {
    Session& self = of(user);
    Stream* stream = self.stream_of(id);
    if (!stream || !stream->plan.keep_body || stream->too_long || stream->refused) return 0;
    std::string& body = stream->request.body;
    if (body.size() + size > BODY_LIMIT) {
      stream->too_long = true;
      self.release_body(*stream);
      return 0;
    }
    if (self.held_ + size > HELD_BODIES) {
      stream->refused = true;
      self.release_body(*stream);
      return nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM) == 0
                 ? 0
                 : NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    // Counted by what the body takes, which is up to twice what it holds.
    body.append(reinterpret_cast<const char*>(data), size);
    self.held_ += body.capacity() - stream->held;
    stream->held = body.capacity();
    return 0;
  }

  // Frees the body and takes it off the connection's count. A handler may
  // still hold the stream, so the count goes by what was counted, not by
  // what the body holds now.
  void release_body(Stream& stream) {
    held_ -= stream.held;
    stream.held = 0;
    stream.request.body = {};
  }

  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    Session& self = of(user);
    auto found = self.streams_.find(id);
    if (found != self.streams_.end()) {
      auto stream = std::move(found->second);
      self.streams_.erase(found);
      self.held_ -= stream->held;
      stream->held = 0;
      self.held_replies_ -= stream->reply_held;
      stream->reply_held = 0;
      stream->closed = true;
      stream->request.asker.mark_gone();  // reset by the client, or answered
      self.dues_moved_ = true;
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
    nghttp2_session_callbacks_set_on_begin_frame_callback(set, on_begin_frame);
    nghttp2_session_callbacks_set_on_begin_headers_callback(set, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(set, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(set, on_frame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(set, on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(set, on_close);
    return Callbacks(set);
  }

  Socket socket_;
  asio::any_io_executor executor_;
  std::shared_ptr<const Router> router_;
  ConnectionLimits limits_;
  std::shared_ptr<Slot> slot_;  // with it, the deadlines; without, none
  std::shared_ptr<Deadline> deadline_;
  Clock::time_point due_ = Clock::time_point::max();  // the deadline settled on
  bool dues_moved_ = false;                           // a stream's due moved, or a stream ended
  bool rearm_ = false;                                // a write's deadline stood in for it
  int running_ = 0;                                   // handlers at work
  bool idle_ = false;                                 // no stream open: the idle deadline runs
  bool waiting_ = false;  // on the bound's list of those that wait on their client
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
  std::vector<std::shared_ptr<Stream>> spare_;
  std::string out_;
  std::size_t held_ = 0;                        // the bodies of all streams, as counted in each
  std::size_t held_replies_ = 0;                // the replies of all streams, as counted in each
  std::deque<std::shared_ptr<Stream>> parked_;  // whole, waiting for the replies to drain
  int continuations_ = 0;
  int oversized_ = 0;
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
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result): a body is bytes, not a C string.
  std::memcpy(buffer, body.data() + stream.sent, size);
  stream.sent += size;
  if (stream.sent == body.size()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    stream.due = Clock::time_point::max();  // the stream's end moves the dues
  }
  return static_cast<ssize_t>(size);
}

}  // namespace

template <class Stream>
void start_http2(Stream socket, boost::beast::flat_buffer& buffer,
                 std::shared_ptr<const Router> router, std::optional<Limited> limited) {
  auto data = buffer.data();
  std::string initial(static_cast<const char*>(data.data()), data.size());
  buffer.consume(buffer.size());
  auto session =
      std::make_shared<Session<Stream>>(std::move(socket), std::move(router), std::move(limited));
  if (session->open()) session->start(std::move(initial));
}

template void start_http2(tcp::socket, boost::beast::flat_buffer&, std::shared_ptr<const Router>,
                          std::optional<Limited>);
template void start_http2(TlsStream, boost::beast::flat_buffer&, std::shared_ptr<const Router>,
                          std::optional<Limited>);

}  // namespace ombrix::http::detail
