#pragma once
// The desktop application: a GTK window per configured window, each showing
// its page from the application's own scheme in a web view, a tray icon with
// its menu, the GUI event loop on the main thread and the async runtime
// beside it. Build it with a Builder; App::run never returns.

// Asio 1.74's awaitable.hpp uses std::exchange without including <utility>,
#include <utility>
// so it is included ahead of the Asio headers.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/origin.hpp"
#include "platform/result.hpp"
#include "platform/shell/context.hpp"
#include "platform/shell/invoke.hpp"

namespace ombrix::runtime {
class Runtime;
}

namespace ombrix::shell {

struct WindowEvent {
  enum class Kind { close_requested, other };
  Kind kind = Kind::other;
  // Only a close request can be prevented; the window then stays.
  void prevent_close() { prevented = true; }
  bool prevented = false;
};

struct WindowState;

// A handle on one window; copies name the same window. Use on the GUI thread.
class Window {
 public:
  explicit Window(std::shared_ptr<WindowState> state) : state_(std::move(state)) {}

  const std::string& label() const;
  Status<> hide();
  Status<> show();
  Status<> unminimize();
  Status<> set_focus();
  // The handler sees every event of the window, the close requests among them.
  void on_event(std::function<void(WindowEvent&)> handler);

 private:
  std::shared_ptr<WindowState> state_;
};

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;
};

struct Menu {
  std::vector<MenuItem> items;
};

struct MenuEvent {
  std::string id;  // the clicked item's
};

class App;

struct TrayConfig {
  Image icon;
  std::string tooltip;
  Menu menu;
  std::function<void(App&, const MenuEvent&)> on_menu;
};

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Starts the task on the async runtime; nobody waits for it.
  void spawn(boost::asio::awaitable<void> task);
  runtime::Runtime& runtime();
  const State& state() const;

  const Image& default_window_icon() const;
  Result<MenuItem> menu_item(std::string id, std::string text, bool enabled,
                             std::optional<std::string> accelerator);
  Result<Menu> menu(std::vector<MenuItem> items);
  // Shows the tray icon; it stays for the rest of the run.
  Status<> tray(TrayConfig config);
  std::optional<Window> window(std::string_view label);
  // Ends the event loop, and with it the process, with `code`.
  void exit(int code);

  // Runs the setup hook, then the GUI event loop; ends the process.
  [[noreturn]] void run();

  struct Impl;

 private:
  friend class Builder;
  App();
  std::unique_ptr<Impl> impl_;
};

class Builder {
 public:
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    state_.manage(std::move(value));
    return *this;
  }
  Builder& invoke_handler(CommandHandler handler);
  // Called once on the GUI thread when the windows exist; an error ends the process.
  Builder& setup(std::function<Status<>(App&)> hook);

  // Opens the display, starts the runtime, registers the scheme and makes the windows.
  Result<std::unique_ptr<App>> build(AppContext context);

 private:
  State state_;
  CommandHandler handler_;
  std::function<Status<>(App&)> setup_;
};

}  // namespace ombrix::shell
