// The page's commands arrive as script messages with a reply: the page posts
// {cmd, args} and awaits the promise that the reply settles. A result is
// carried as its JSON text, which the page's bridge module parses: a script
// object made here would reach the page with its keys in no fixed order.
#include <jsc/jsc.h>

#include "platform/glib/owned.hpp"
#include "platform/shell/app_impl.hpp"
#include "platform/shell/pages.hpp"

namespace ombrix::shell {
namespace {

struct Bridge {
  App* app;
  App::Impl* impl;
  WebKitWebView* view;
};

using glib::take_text;

struct ReplyUnref {
  void operator()(WebKitScriptMessageReply* reply) const {
    webkit_script_message_reply_unref(reply);
  }
};

// The reply and the script context it answers into, released on the GUI thread.
struct Pending {
  std::unique_ptr<WebKitScriptMessageReply, ReplyUnref> reply;
  glib::ObjectPtr<JSCContext> context;
  bool ok;
  std::string text;
};

gboolean settle(gpointer data) {
  const std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  if (pending->ok) {
    const glib::ObjectPtr<JSCValue> value(
        jsc_value_new_string(pending->context.get(), pending->text.c_str()));
    webkit_script_message_reply_return_value(pending->reply.get(), value.get());
  } else {
    webkit_script_message_reply_return_error_message(pending->reply.get(), pending->text.c_str());
  }
  return G_SOURCE_REMOVE;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* bridge = static_cast<Bridge*>(data);
  // The commands are the own page's alone: a page of any other origin (one
  // that a navigation brought in despite the policy) is refused unheard.
  const char* shown = webkit_web_view_get_uri(bridge->view);
  if (!shown || !is_own_page(shown)) {
    webkit_script_message_reply_return_error_message(
        reply, "Ombrix's commands answer only Ombrix's own page");
    return TRUE;
  }
  JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  webkit_script_message_reply_ref(reply);
  Reply answer([reply, context](bool ok, std::string text) {
    // Answers from tasks come from other threads; the web view takes them on its own.
    auto pending = std::make_unique<Pending>(Pending{decltype(Pending::reply)(reply),
                                                     glib::ObjectPtr<JSCContext>(context), ok,
                                                     std::move(text)});
    g_main_context_invoke(nullptr, settle, pending.release());
  });

  std::string cmd;
  std::string args = "{}";
  if (jsc_value_is_object(message)) {
    const glib::ObjectPtr<JSCValue> name(jsc_value_object_get_property(message, "cmd"));
    if (jsc_value_is_string(name.get())) cmd = take_text(jsc_value_to_string(name.get()));
    const glib::ObjectPtr<JSCValue> given(jsc_value_object_get_property(message, "args"));
    if (!jsc_value_is_undefined(given.get()) && !jsc_value_is_null(given.get())) {
      args = take_text(jsc_value_to_json(given.get(), 0));
    }
  }
  Invoke call{std::move(cmd), std::move(args), std::move(answer), bridge->impl->state,
              *bridge->impl->runtime};
  dispatch(bridge->impl->handler, call);
  return TRUE;
}

}  // namespace

void connect_bridge(App& app, App::Impl& impl, WebKitWebView* view) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "ombrix",
                                                                         nullptr);
  // The application and its windows live until the process ends.
  auto* bridge = new Bridge{&app, &impl, view};
  g_signal_connect(content, "script-message-with-reply-received::ombrix", G_CALLBACK(on_message),
                   bridge);
}

}  // namespace ombrix::shell
