/*
 * Runs the three-step ScreenCast portal exchange over a private session-bus connection, blocking
 * the thread at each step until that step's Request object answers. open_screen_cast first pushes
 * an OwnContext, so that the connection and subscriptions made next deliver to that context. The
 * Exchange then sends each method through request, which subscribes to the predicted Request path,
 * makes the call and spins the context until a Response, the response timer or a closed connection
 * ends the wait. A Waiter is the state shared between that loop and the signal and timer
 * callbacks. On success the connection moves into the Session of the returned Cast.
 */
#include "platform/portal/screencast.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string_view>
#include <utility>

#include "platform/glib/owned.hpp"

namespace ombrix::portal {
namespace {

constexpr const char* BUS_NAME = "org.freedesktop.portal.Desktop";
constexpr const char* OBJECT_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* REQUEST_INTERFACE = "org.freedesktop.portal.Request";
constexpr const char* REQUEST_PREFIX = "/org/freedesktop/portal/desktop/request/";

// Values sent as the types, cursor_mode and persist_mode options of SelectSources.
constexpr std::uint32_t MONITOR = 1;
constexpr std::uint32_t CURSOR_EMBEDDED = 2;
constexpr std::uint32_t PERSIST_UNTIL_REVOKED = 2;

using glib::ErrorPtr;
using glib::VariantPtr;
using ConnectionPtr = glib::ObjectPtr<GDBusConnection>;

// Reached both from request failures and from connect_session_bus's version probe, through
// call_error_text.
std::string not_found_text() {
  return std::string("A portal frontend implementing `") + SCREEN_CAST_INTERFACE +
         "` was not found";
}

// The portal's answer to a call that went wrong, or the D-Bus layer's own
// description when the call never reached a portal that could answer.
std::string call_error_text(const GError* error) {
  // Errors that GDBus raises locally, such as a timeout, carry no remote name and keep their own
  // message.
  if (!g_dbus_error_is_remote_error(error)) return error->message;
  const glib::FreePtr<> name(g_dbus_error_get_remote_error(error));
  // A null name compares as empty, so it matches none of the names below.
  const std::string_view remote = name ? name.get() : "";
  // Each of these means that no service, object, interface or property answered, so it is reported
  // as a missing portal and not as a failed request.
  constexpr std::string_view absent[] = {
      "org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner",
      "org.freedesktop.DBus.Error.UnknownMethod",  "org.freedesktop.DBus.Error.UnknownInterface",
      "org.freedesktop.DBus.Error.UnknownObject",  "org.freedesktop.DBus.Error.UnknownProperty",
  };
  if (std::find(std::begin(absent), std::end(absent), remote) != std::end(absent)) {
    return not_found_text();
  }
  // The remote name is stripped from a copy, because the caller still owns error and the name is
  // already placed in front of the message.
  ErrorPtr copy(g_error_copy(error));
  g_dbus_error_strip_remote_error(copy.get());
  return "Portal request failed: " + std::string(remote) + ": " + copy->message;
}

// Handle tokens only need to be unique per connection; a process-wide count
// makes them unique everywhere, which keeps the portal's logs readable.
std::string next_token() {
  // The counter is atomic so that exchanges running on several threads draw distinct numbers.
  static std::atomic<std::uint64_t> count{0};
  return "ombrix_" + std::to_string(::getpid()) + "_" + std::to_string(count.fetch_add(1));
}

// The calling thread's own main context for the length of the exchange: the
// connection delivers its signals here, and nowhere else.
class OwnContext {
 public:
  // While this context is the thread default, signal subscriptions made on this thread dispatch
  // their callbacks here.
  OwnContext() : context_(g_main_context_new()) {
    g_main_context_push_thread_default(context_.get());
  }
  ~OwnContext() {
    // Queued work runs before the context stops being the thread default.
    drain();
    g_main_context_pop_thread_default(context_.get());
  }
  OwnContext(const OwnContext&) = delete;
  OwnContext& operator=(const OwnContext&) = delete;

  GMainContext* get() const { return context_.get(); }

  // Runs what is already queued, so that no queued signal keeps the
  // connection alive once the exchange is over.
  void drain() {
    while (g_main_context_iteration(context_.get(), FALSE)) {
    }
  }

 private:
  glib::MainContextPtr context_;
};

// code is the portal's response code, which require_success reads as 0 for success and 1 for
// cancellation. results owns the a{sv} dictionary.
struct Response {
  std::uint32_t code = 0;
  VariantPtr results;
};

// on_response, on_closed and on_expired set its flags. wait's loop stops once any of them is set.
struct Waiter {
  bool answered = false;
  bool closed = false;
  bool expired = false;
  Response response;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GVariant* parameters, gpointer data) {
  auto* waiter = static_cast<Waiter*>(data);
  // Only the first well-typed Response counts. Two subscriptions may match the same request, and
  // neither a later signal nor a malformed one may overwrite the stored answer.
  if (waiter->answered || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
  GVariant* results = nullptr;
  // The @a{sv} format returns a new reference, which results then owns.
  g_variant_get(parameters, "(u@a{sv})", &waiter->response.code, &results);
  waiter->response.results.reset(results);
  waiter->answered = true;
}

void on_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
  static_cast<Waiter*>(data)->closed = true;
}

gboolean on_expired(gpointer data) {
  static_cast<Waiter*>(data)->expired = true;
  // The timer fires only once. wait still destroys it in case it never fired.
  return G_SOURCE_REMOVE;
}

class Exchange {
 public:
  Exchange(GDBusConnection* bus, OwnContext& context, const Limits& limits)
      : bus_(bus), context_(context), limits_(limits) {
    // ":1.42" speaks for its requests under ".../request/1_42/<token>".
    std::string sender = g_dbus_connection_get_unique_name(bus);
    if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
    std::replace(sender.begin(), sender.end(), '.', '_');
    sender_ = std::move(sender);
  }

  // A synchronous call bounded by limits.call. On failure it returns null and fills error_text,
  // and the caller decides which Step failed.
  VariantPtr call(const char* interface, const char* method, GVariant* parameters,
                  const GVariantType* reply_type, std::string& error_text) {
    GError* raw = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(
        bus_, BUS_NAME, OBJECT_PATH, interface, method, parameters, reply_type,
        G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(limits_.call.count()), nullptr, &raw));
    if (!reply) {
      ErrorPtr error(raw);
      error_text = call_error_text(error.get());
    }
    return reply;
  }

  // One portal request: subscribes to the Response of the Request object that
  // the call will create before making the call, because a portal may answer
  // before its method reply arrives.
  Result<Response> request(const char* method, GVariant* parameters, const std::string& token) {
    // The call would consume a floating reference. Sinking it here lets owned hold a reference
    // that is released on every return path.
    g_variant_ref_sink(parameters);
    VariantPtr owned(parameters);
    Waiter waiter;
    const std::string predicted = REQUEST_PREFIX + sender_ + "/" + token;
    std::vector<guint> subscriptions{subscribe(predicted, waiter)};
    // Without this, a closed connection would leave wait looping until the response timer fires.
    const gulong closed_handler = g_signal_connect(bus_, "closed", G_CALLBACK(on_closed), &waiter);

    std::string error_text;
    VariantPtr reply =
        call(SCREEN_CAST_INTERFACE, method, parameters, G_VARIANT_TYPE("(o)"), error_text);
    if (reply) {
      const gchar* handle = nullptr;
      // The &o format borrows the path from reply, which stays alive for as long as handle is
      // used.
      g_variant_get(reply.get(), "(&o)", &handle);
      // A portal older than handle tokens names its own Request object.
      if (handle != predicted && !waiter.answered)
        subscriptions.push_back(subscribe(handle, waiter));
      wait(waiter);
    }

    // waiter lives in this frame and the callbacks hold its address, so all of them are detached
    // before return. The drain then runs whatever they left queued.
    for (guint id : subscriptions) g_dbus_connection_signal_unsubscribe(bus_, id);
    g_signal_handler_disconnect(bus_, closed_handler);
    context_.drain();

    // A failed method call comes first. An accepted call whose wait ended by timeout or by the
    // connection closing gets the generic text.
    if (!reply) return fail(std::move(error_text));
    if (!waiter.answered) return fail("Portal request didn't receive a response");
    return std::move(waiter.response);
  }

 private:
  guint subscribe(const std::string& path, Waiter& waiter) {
    return g_dbus_connection_signal_subscribe(bus_, BUS_NAME, REQUEST_INTERFACE, "Response",
                                              path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                              on_response, &waiter, nullptr);
  }

  void wait(Waiter& waiter) {
    // The timer is attached to the exchange's own context, so it can fire only inside the
    // iterations below.
    const glib::SourcePtr timer(g_timeout_source_new(static_cast<guint>(limits_.response.count())));
    g_source_set_callback(timer.get(), on_expired, &waiter, nullptr);
    g_source_attach(timer.get(), context_.get());
    while (!waiter.answered && !waiter.expired && !waiter.closed) {
      // This blocks until some source of the context is ready.
      g_main_context_iteration(context_.get(), TRUE);
    }
    // Destroying the timer keeps it from firing later into a waiter that no longer exists.
    g_source_destroy(timer.get());
  }

  GDBusConnection* bus_;
  // context_ and limits_ are borrowed. Both belong to open_screen_cast's frame and outlive the
  // Exchange.
  OwnContext& context_;
  const Limits& limits_;
  std::string sender_;
};

// Refusals of a request that the caller must not go past.
Status<> require_success(const Response& response) {
  if (response.code == 0) return Done{};
  if (response.code == 1) return fail("Portal request was cancelled");
  // Codes other than 0 and 1 carry no reason, so they share one text.
  return fail("Portal request didn't succeed with no information");
}

Result<ConnectionPtr> connect_session_bus(const Limits& limits) {
  GError* raw = nullptr;
  // On failure raw is set and then adopted by ErrorPtr when the failure is built.
  const glib::FreePtr<> address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  if (!address) return fail(std::string(ErrorPtr(raw)->message));
  // A connection of our own rather than the process's shared one: a portal
  // session ends with its connection, and the grant decides when that is.
  ConnectionPtr bus(g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw));
  if (!bus) return fail(std::string(ErrorPtr(raw)->message));
  // A lost bus must not end the process; the closed signal reports it instead.
  g_dbus_connection_set_exit_on_close(bus.get(), FALSE);

  // The proxy's first question: does anything on the bus offer ScreenCast?
  VariantPtr reply(g_dbus_connection_call_sync(
      bus.get(), BUS_NAME, OBJECT_PATH, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", SCREEN_CAST_INTERFACE, "version"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(limits.call.count()), nullptr, &raw));
  // Only the call's success matters, because the version value itself is dropped. A missing
  // interface reads as not_found_text.
  if (!reply) return fail(call_error_text(ErrorPtr(raw).get()));
  return bus;
}

// The builder consumes the floating values in entries. The floating result is in turn consumed by
// the g_variant_new that wraps it.
GVariant* options(const std::vector<std::pair<const char*, GVariant*>>& entries) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  for (const auto& [key, value] : entries) g_variant_builder_add(&builder, "{sv}", key, value);
  return g_variant_builder_end(&builder);
}

// The real portal sends the session handle as a string, its documentation
// says an object path: take either.
std::optional<std::string> session_handle(GVariant* results) {
  VariantPtr value(g_variant_lookup_value(results, "session_handle", nullptr));
  if (!value) return std::nullopt;
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING) &&
      !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_OBJECT_PATH)) {
    return std::nullopt;
  }
  const gchar* text = g_variant_get_string(value.get(), nullptr);
  // A string that is not a valid object path is refused, because the handle is later passed with
  // the o format.
  if (!g_variant_is_object_path(text)) return std::nullopt;
  return std::string(text);
}

std::vector<std::uint32_t> stream_nodes(GVariant* results) {
  std::vector<std::uint32_t> nodes;
  VariantPtr streams(g_variant_lookup_value(results, "streams", G_VARIANT_TYPE("a(ua{sv})")));
  if (!streams) return nodes;
  GVariantIter iter;
  g_variant_iter_init(&iter, streams.get());
  guint32 node = 0;
  GVariant* properties = nullptr;
  // Each properties dictionary arrives as a new reference and is dropped at the end of its
  // iteration; only the node ids are kept.
  while (g_variant_iter_next(&iter, "(u@a{sv})", &node, &properties)) {
    nodes.push_back(node);
    const VariantPtr owned(properties);
  }
  return nodes;
}

std::optional<std::string> restore_token_of(GVariant* results) {
  const gchar* token = nullptr;
  // The &s format borrows from results, so the token is copied before results can be released.
  if (!g_variant_lookup(results, "restore_token", "&s", &token)) return std::nullopt;
  return std::string(token);
}

Failure<Error> step_failed(Step step, std::string text) {
  return fail(Error{step, std::move(text)});
}

}  // namespace

Result<Cast, Error> open_screen_cast(const std::optional<std::string>& restore_token,
                                     const Limits& limits) {
  // Declared first so that it is pushed before the connection exists and destroyed last, after bus
  // and exchange.
  OwnContext context;
  auto connected = connect_session_bus(limits);
  if (!connected) return step_failed(Step::connect, std::move(connected).error());
  ConnectionPtr bus = std::move(connected).value();
  Exchange exchange(bus.get(), context, limits);

  // Each request gets a fresh handle token, and its Request path is predicted from that token.
  std::string token = next_token();
  const std::string session_token = next_token();
  auto created = exchange.request(
      "CreateSession",
      g_variant_new("(@a{sv})", options({{"handle_token", g_variant_new_string(token.c_str())},
                                         {"session_handle_token",
                                          g_variant_new_string(session_token.c_str())}})),
      token);
  if (!created) return step_failed(Step::create_session, std::move(created).error());
  // CreateSession must both report success and name a session before any sources are selected.
  if (auto refused = require_success(*created); !refused) {
    return step_failed(Step::create_session, std::move(refused).error());
  }
  const auto session = session_handle(created->results.get());
  if (!session) {
    return step_failed(Step::create_session, "the portal's answer named no session");
  }

  token = next_token();
  std::vector<std::pair<const char*, GVariant*>> selection{
      {"handle_token", g_variant_new_string(token.c_str())},
      {"types", g_variant_new_uint32(MONITOR)},
      {"multiple", g_variant_new_boolean(FALSE)},
      {"cursor_mode", g_variant_new_uint32(CURSOR_EMBEDDED)},
  };
  // The restore token is offered only when one is kept.
  if (restore_token)
    selection.emplace_back("restore_token", g_variant_new_string(restore_token->c_str()));
  selection.emplace_back("persist_mode", g_variant_new_uint32(PERSIST_UNTIL_REVOKED));
  // The selection's own answer says nothing that Start will not say again.
  auto selected = exchange.request(
      "SelectSources", g_variant_new("(o@a{sv})", session->c_str(), options(selection)), token);
  // The response code of this step is not checked. Only a failed call or a missing Response stops
  // the exchange here.
  if (!selected) return step_failed(Step::select_sources, std::move(selected).error());

  token = next_token();
  auto started = exchange.request(
      "Start",
      g_variant_new("(os@a{sv})", session->c_str(), "",
                    options({{"handle_token", g_variant_new_string(token.c_str())}})),
      token);
  if (!started) return step_failed(Step::start, std::move(started).error());
  if (auto refused = require_success(*started); !refused) {
    return step_failed(Step::start, std::move(refused).error());
  }

  Cast cast;
  cast.nodes = stream_nodes(started->results.get());
  cast.restore_token = restore_token_of(started->results.get());
  // The reference to results is dropped and the context drained before the connection is handed
  // over, so nothing queued still refers to it.
  started->results.reset();
  context.drain();
  // bus.release() hands its reference to the shared_ptr, so bus no longer unrefs it on return.
  // g_object_unref runs when the last copy of the Session lets go.
  cast.session = Session(std::shared_ptr<void>(bus.release(), g_object_unref));
  return cast;
}

}  // namespace ombrix::portal
