#include "platform/shell/app.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "platform/glib/owned.hpp"
#include "platform/shell/app_impl.hpp"
#include "platform/shell/unique.hpp"

namespace ombrix::shell {
namespace {

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  WindowEvent event;
  event.kind = WindowEvent::Kind::close_requested;
  // A handler may add handlers; walk a copy.
  auto handlers = state->handlers;
  for (auto& handler : handlers) handler(event);
  return event.prevented ? TRUE : FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  WindowEvent event;
  auto handlers = state->handlers;
  for (auto& handler : handlers) handler(event);
  return FALSE;
}

glib::ObjectPtr<GdkPixbuf> pixbuf_of(const Image& image) {
  // The pixels are the program's constant data: referenced, never freed.
  return glib::ObjectPtr<GdkPixbuf>(gdk_pixbuf_new_from_data(
      image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
      static_cast<int>(image.height), static_cast<int>(image.width * 4), nullptr, nullptr));
}

std::shared_ptr<WindowState> make_window(App& app, App::Impl& impl, const WindowConfig& config) {
  auto state = std::make_shared<WindowState>();
  state->label = config.label;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  state->window = window;
  GtkWindow* gtk = GTK_WINDOW(window);
  gtk_window_set_title(gtk, config.title.c_str());
  gtk_window_set_role(gtk, config.label.c_str());
  gtk_window_set_default_size(gtk, static_cast<int>(config.width), static_cast<int>(config.height));
  GdkGeometry hints{};
  int mask = 0;
  if (config.min_width || config.min_height) {
    hints.min_width = static_cast<int>(config.min_width.value_or(0));
    hints.min_height = static_cast<int>(config.min_height.value_or(0));
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (config.max_width || config.max_height) {
    hints.max_width = static_cast<int>(config.max_width.value_or(G_MAXINT));
    hints.max_height = static_cast<int>(config.max_height.value_or(G_MAXINT));
    mask |= GDK_HINT_MAX_SIZE;
  }
  if (mask) gtk_window_set_geometry_hints(gtk, nullptr, &hints, static_cast<GdkWindowHints>(mask));
  if (config.x && config.y) {
    gtk_window_move(gtk, static_cast<int>(*config.x), static_cast<int>(*config.y));
  } else if (config.center) {
    gtk_window_set_position(gtk, GTK_WIN_POS_CENTER);
  }
  gtk_window_set_resizable(gtk, config.resizable);
  gtk_window_set_decorated(gtk, config.decorations);
  gtk_window_set_deletable(gtk, config.closable);
  gtk_window_set_keep_above(gtk, config.always_on_top);
  gtk_window_set_skip_taskbar_hint(gtk, config.skip_taskbar);
  if (config.maximized) gtk_window_maximize(gtk);
  if (config.fullscreen) gtk_window_fullscreen(gtk);
  if (impl.context.default_window_icon.width) {
    gtk_window_set_icon(gtk, pixbuf_of(impl.context.default_window_icon).get());
  }

  const glib::ObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content.get());
  state->view = WEBKIT_WEB_VIEW(view);
  guard_navigation(state->view);
  connect_bridge(app, impl, state->view);
  WebKitSettings* settings = webkit_web_view_get_settings(state->view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  gtk_container_add(GTK_CONTAINER(window), view);

  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), state.get());
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), state.get());

  // Shown and loaded only once the setup hook has run (App::run): the hook
  // starts the control API, which must not wait for the web view.
  gtk_widget_show(view);
  state->url = std::string(ORIGIN) + "/" + config.url;
  state->visible = config.visible;
  state->focus = config.focus;
  return state;
}

// The tray library takes its icon from a file: the icon is written once per
// start under the user's runtime directory, in place, under a fixed name.
Result<std::string> icon_file(const std::string& app_id, const Image& image) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(g_get_user_runtime_dir()) / "ombrix";
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return fail("cannot make " + dir.string() + ": " + error.message());
  const fs::path path = dir / (app_id + "-tray.png");
  const fs::path partial = dir / (app_id + "-tray.png." + std::to_string(getpid()));
  GError* raw = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf_of(image).get(), partial.c_str(), "png", &raw, nullptr);
  const glib::ErrorPtr failure(raw);
  if (!saved) {
    const std::string message = failure ? failure->message : "unknown error";
    fs::remove(partial, error);
    return fail("cannot write the tray icon " + partial.string() + ": " + message);
  }
  fs::rename(partial, path, error);
  if (error) return fail("cannot write the tray icon " + path.string() + ": " + error.message());
  return path.string();
}

void on_menu_activate(GtkMenuItem* item, gpointer data) {
  auto* app = static_cast<App*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "ombrix-id"));
  auto* handler = static_cast<std::function<void(App&, const MenuEvent&)>*>(
      g_object_get_data(G_OBJECT(item), "ombrix-handler"));
  if (handler && *handler) (*handler)(*app, MenuEvent{id ? id : ""});
}

}  // namespace

const std::string& Window::label() const {
  return state_->label;
}

Status<> Window::hide() {
  state_->visible = false;
  gtk_widget_hide(state_->window);
  return Done{};
}

Status<> Window::show() {
  state_->visible = true;
  gtk_widget_show(state_->window);
  return Done{};
}

Status<> Window::unminimize() {
  gtk_window_deiconify(GTK_WINDOW(state_->window));
  return Done{};
}

Status<> Window::set_focus() {
  gtk_window_present(GTK_WINDOW(state_->window));
  return Done{};
}

void Window::on_event(std::function<void(WindowEvent&)> handler) {
  state_->handlers.push_back(std::move(handler));
}

App::App() : impl_(std::make_unique<Impl>()) {}
App::~App() = default;

void App::spawn(boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(impl_->runtime->executor(), std::move(task), boost::asio::detached);
}

runtime::Runtime& App::runtime() {
  return *impl_->runtime;
}

const State& App::state() const {
  return impl_->state;
}

const Image& App::default_window_icon() const {
  return impl_->context.default_window_icon;
}

Result<MenuItem> App::menu_item(std::string id, std::string text, bool enabled,
                                std::optional<std::string> accelerator) {
  if (id.empty()) return fail("a menu item needs an id");
  return MenuItem{std::move(id), std::move(text), enabled, std::move(accelerator)};
}

Result<Menu> App::menu(std::vector<MenuItem> items) {
  return Menu{std::move(items)};
}

Status<> App::tray(TrayConfig config) {
  // A tray without its picture still opens and quits the program: a file that
  // cannot be written (a full disk, a file-size limit) is no reason to stop.
  auto icon = icon_file(impl_->context.app_id, config.icon);
  if (!icon) std::cerr << "[ombrix] " << icon.error() << "; the tray shows no icon" << std::endl;
  const std::string icon_path = icon ? icon.value() : std::string();
  GtkWidget* menu = gtk_menu_new();
  // The handler lives as long as the menu.
  auto* handler = new std::function<void(App&, const MenuEvent&)>(std::move(config.on_menu));
  g_object_set_data_full(G_OBJECT(menu), "ombrix-handler", handler, [](gpointer p) {
    delete static_cast<std::function<void(App&, const MenuEvent&)>*>(p);
  });
  for (const MenuItem& item : config.menu.items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(entry, item.enabled);
    g_object_set_data_full(G_OBJECT(entry), "ombrix-id", g_strdup(item.id.c_str()), g_free);
    g_object_set_data(G_OBJECT(entry), "ombrix-handler", handler);
    g_signal_connect(entry, "activate", G_CALLBACK(on_menu_activate), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  auto tray = Tray::create(impl_->context.app_id, icon_path, config.tooltip, menu);
  if (!tray) {
    glib::sink(menu);
    return fail(tray.error());
  }
  impl_->trays.push_back(std::move(tray).value());
  // Without a tray on the desktop, closing the window would leave no way
  // back to it but the one a second start gives.
  if (impl_->unique && !tray_host_present()) {
    std::cerr
        << "[ombrix] this desktop shows no tray icons: start Ombrix again to reopen its window"
        << std::endl;
  }
  return Done{};
}

std::optional<Window> App::window(std::string_view label) {
  for (const auto& state : impl_->windows) {
    if (state->label == label) return Window(state);
  }
  return std::nullopt;
}

void App::exit(int code) {
  impl_->exit_code = code;
  gtk_main_quit();
}

void App::run() {
  if (impl_->setup) {
    auto done = impl_->setup(*this);
    if (!done) {
      std::cerr << "Failed to setup app: " << done.error() << std::endl;
      std::_Exit(101);
    }
  }
  for (const auto& window : impl_->windows) {
    webkit_web_view_load_uri(window->view, window->url.c_str());
    if (!window->visible) continue;
    gtk_widget_show(window->window);
    if (window->focus) gtk_window_present(GTK_WINDOW(window->window));
  }
  gtk_main();
  // Nothing is saved at exit and no task is waited for: the files already
  // hold whatever changed, and the tasks end with the process.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(impl_->exit_code);
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

Builder& Builder::setup(std::function<Status<>(App&)> hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::on_activate(std::function<void(App&)> handler) {
  activate_ = std::move(handler);
  return *this;
}

Result<std::unique_ptr<App>> Builder::build(AppContext context) {
  // The window's class (both of its names) and the web view's data and cache
  // directories under the user's are the application id, which names the
  // desktop entry too: a desktop matches the window to its menu entry by it.
  g_set_prgname(context.app_id.c_str());
  g_set_application_name(context.product_name.c_str());
  std::unique_ptr<App> app(new App());
  App::Impl& impl = *app->impl_;
  impl.on_activate = std::move(activate_);
  impl.activate = [app = app.get()] {
    if (app->impl_->on_activate) app->impl_->on_activate(*app);
  };
  // Before anything is shown or served: a copy already running is asked to
  // show its window, and this start ends there.
  const Claim claim = claim_application(context.app_id, &impl.activate);
  if (claim.kind == Claim::Kind::shown_elsewhere) {
    std::cerr << "[ombrix] Ombrix is already running: its window is shown" << std::endl;
    std::_Exit(0);
  }
  if (claim.kind == Claim::Kind::alone) {
    std::cerr << "[ombrix] starting Ombrix again will not find this copy (" << claim.why << ")"
              << std::endl;
  }
  impl.unique = claim.kind == Claim::Kind::primary;
  if (!gtk_init_check(nullptr, nullptr)) {
    return fail(std::string("cannot open a display for the window (DISPLAY names ") +
                (g_getenv("DISPLAY") ? "\"" + std::string(g_getenv("DISPLAY")) + "\"" : "none") +
                "); start Ombrix inside a desktop session, or under Xvfb");
  }
  gdk_set_program_class(context.app_id.c_str());
  impl.context = std::move(context);
  impl.state = std::move(state_);
  impl.handler = std::move(handler_);
  impl.setup = std::move(setup_);
  // Cameras, files and network fetches run on the blocking pool; the workers
  // only ever wait on sockets and timers.
  impl.runtime = std::make_unique<runtime::Runtime>(runtime::usable_cores(), 32);
  impl.runtime_thread = std::thread([runtime = impl.runtime.get()] { runtime->run(); });
  impl.runtime_thread.detach();

  if (impl.context.default_window_icon.width) {
    gtk_window_set_default_icon(pixbuf_of(impl.context.default_window_icon).get());
  }
  register_scheme(impl);
  for (const WindowConfig& config : impl.context.windows) {
    if (config.create) impl.windows.push_back(make_window(*app, impl, config));
  }
  if (impl.context.assets) impl.context.assets->prepare(*app);
  return app;
}

}  // namespace ombrix::shell
