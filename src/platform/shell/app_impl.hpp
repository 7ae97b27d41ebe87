#pragma once
// What the application keeps behind its handles (GUI thread only).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/tray.hpp"

namespace ombrix::shell {

struct WindowState {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::vector<std::function<void(WindowEvent&)>> handlers;
  std::string url;      // the page, loaded once setup has run
  bool visible = true;  // shown once setup has run, unless it hid the window
  bool focus = true;
};

struct App::Impl {
  AppContext context;
  State state;
  CommandHandler handler;
  std::function<Status<>(App&)> setup;
  std::function<void(App&)> on_activate;
  // What another start's request runs; it lives as long as the process.
  std::function<void()> activate;
  bool unique = false;  // this copy holds the application id
  std::unique_ptr<runtime::Runtime> runtime;
  std::thread runtime_thread;
  std::vector<std::shared_ptr<WindowState>> windows;
  std::vector<std::unique_ptr<Tray>> trays;
  int exit_code = 0;
};

// The page bridge: the message handler "ombrix" with replies, answered only
// while the view shows the application's own page.
void connect_bridge(App& app, App::Impl& impl, WebKitWebView* view);

// The navigation policy that keeps the view on the application's own origin.
void guard_navigation(WebKitWebView* view);

// The application scheme on the default web context.
void register_scheme(App::Impl& impl);

}  // namespace ombrix::shell
