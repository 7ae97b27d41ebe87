// One copy per session: the application id is claimed as a name on the
// session bus, with the desktop's application interface behind it. A later
// start finds the name taken and asks its owner to show its window instead.
#include "platform/shell/unique.hpp"

#include <chrono>
#include <thread>

namespace ombrix::shell {
namespace {

constexpr const char* INTERFACE_XML =
    "<node><interface name='org.freedesktop.Application'>"
    "<method name='Activate'><arg type='a{sv}' name='platform_data' direction='in'/></method>"
    "</interface></node>";

constexpr guint32 DO_NOT_QUEUE = 4;
constexpr guint32 PRIMARY_OWNER = 1;
constexpr guint32 ALREADY_OWNER = 4;

std::string error_text(GError* error) {
  std::string text = error ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

void on_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
               GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
  if (g_strcmp0(method, "Activate") != 0) {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", "Ombrix answers Activate only");
    return;
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
  const auto* activate = static_cast<const std::function<void()>*>(data);
  if (*activate) (*activate)();
}

// "app.tarnwick.ombrix" -> "/app/tarnwick/ombrix"
std::string object_path(const std::string& app_id) {
  std::string path = "/" + app_id;
  for (char& c : path) {
    if (c == '.') c = '/';
    if (c == '-') c = '_';
  }
  return path;
}

// Asks the name's owner to show its window. "gone" when the owner ended
// before it could answer (the name may then be free).
enum class Asked { answered, gone, failed };

Asked activate_owner(GDBusConnection* bus, const std::string& app_id, std::string& why) {
  GVariantBuilder platform;
  g_variant_builder_init(&platform, G_VARIANT_TYPE("a{sv}"));
  if (const char* startup = g_getenv("DESKTOP_STARTUP_ID")) {
    g_variant_builder_add(&platform, "{sv}", "desktop-startup-id", g_variant_new_string(startup));
  }
  GError* error = nullptr;
  // Generous: the running copy answers from its GUI loop, which may be busy.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, app_id.c_str(), object_path(app_id).c_str(), "org.freedesktop.Application", "Activate",
      g_variant_new("(a{sv})", &platform), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 60000, nullptr,
      &error);
  if (reply) {
    g_variant_unref(reply);
    return Asked::answered;
  }
  const bool gone = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                    g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                    g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
                    g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT);
  why = error_text(error);
  return gone ? Asked::gone : Asked::failed;
}

Result<guint32> request_name(GDBusConnection* bus, const std::string& app_id) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", app_id.c_str(), DO_NOT_QUEUE), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!reply) return fail(error_text(error));
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  return answer;
}

}  // namespace

Claim claim_application(const std::string& app_id, std::function<void()>* activate) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return {Claim::Kind::alone, "no session bus: " + error_text(error)};
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(INTERFACE_XML, nullptr);
  static const GDBusInterfaceVTable vtable{on_method, nullptr, nullptr, {}};
  // The object answers on the GUI thread's loop; it stays for the process.
  const guint object = g_dbus_connection_register_object(
      bus, object_path(app_id).c_str(), node->interfaces[0], &vtable, activate, nullptr, &error);
  g_dbus_node_info_unref(node);
  if (object == 0) return {Claim::Kind::alone, "cannot offer the window: " + error_text(error)};

  // A copy that has just ended may still hold the name for a moment, and one
  // that is starting may not answer yet: a few tries settle which it is.
  std::string why;
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    auto answer = request_name(bus, app_id);
    if (!answer) {
      why = answer.error();
      continue;
    }
    if (*answer == PRIMARY_OWNER || *answer == ALREADY_OWNER) return {Claim::Kind::primary, {}};
    const Asked asked = activate_owner(bus, app_id, why);
    if (asked == Asked::answered) return {Claim::Kind::shown_elsewhere, {}};
    if (asked == Asked::failed) break;
  }
  return {Claim::Kind::alone, "the running copy did not answer: " + why};
}

}  // namespace ombrix::shell
