/*
 * Runs once the shell is up. It starts the control API server on the shell's runtime, can start a
 * focus sweep, builds the tray menu and hooks the main window. The tray's menu ids "open" and
 * "quit" are the only ones on_tray_menu_event acts on. A failure to make a menu, menu item or tray
 * is returned from setup, and setup stops at that step. A missing main window is passed over
 * without error.
 */
#include "lib/setup.hpp"

#include <cstdlib>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>

#include "api/serve.hpp"
#include "camera/focus.hpp"
#include "camera/listing.hpp"
#include "connect/control.hpp"
#include "platform/runtime/runtime.hpp"

namespace ombrix::lib {

Status<> setup(const api::AppHandle& app, shell::App& shell) {
  // Read before anything is spawned; it is used once the window is found below.
  const bool start_minimised = app->settings.with([](auto& s) { return s.startMinimised; });
  const std::uint16_t port = api::port();
  // Named first: a temporary in a coroutine call is not safe with this compiler.
  // Connections of both servers are spread over the runtime's loops.
  auto* runtime = &shell.runtime();
  http::Spread spread = [runtime] { return runtime->next_executor(); };
  api::Routes pairing = connect::control_routes(app, spread);
  shell.spawn(api::serve(app, port, std::move(pairing), spread));

  if (app->settings.with([](auto& s) { return s.focusOnStart; })) {
    try {
      // Detached so that a slow sweep does not hold up setup; nothing waits for it or reads its
      // result.
      std::thread(focus_on_start).detach();
    } catch (const std::system_error&) {
      std::cerr << "failed to spawn thread" << std::endl;
      std::_Exit(101);
    }
  }

  auto open = shell.menu_item("open", "Open Ombrix", true, std::nullopt);
  if (!open) return fail(open.error());
  auto quit = shell.menu_item("quit", "Quit", true, std::nullopt);
  if (!quit) return fail(quit.error());
  auto menu = shell.menu({std::move(open).value(), std::move(quit).value()});
  if (!menu) return fail(menu.error());

  auto tray =
      shell.tray({shell.default_window_icon(), "Ombrix \u2014 eyes on :" + std::to_string(port),
                  std::move(menu).value(), on_tray_menu_event});
  if (!tray) return fail(tray.error());

  // With no window labelled "main", neither the hiding nor the close hook is applied.
  if (auto window = shell.window("main")) {
    if (start_minimised) (void)window->hide();
    // The window is copied into the lambda. `mutable` is needed because on_window_event takes it
    // by non-const reference.
    window->on_event(
        [window = *window](shell::WindowEvent& event) mutable { on_window_event(window, event); });
  }
  return Done{};
}

void on_tray_menu_event(shell::App& shell, const shell::MenuEvent& event) {
  if (event.id == "open") {
    show_main_window(shell);
  } else if (event.id == "quit") {
    shell.exit(0);
  }
}

void show_main_window(shell::App& shell) {
  if (auto window = shell.window("main")) {
    (void)window->unminimize();
    (void)window->show();
    (void)window->set_focus();
  }
}

void on_window_event(shell::Window& window, shell::WindowEvent& event) {
  if (event.kind != shell::WindowEvent::Kind::close_requested) return;
  // Closing only hides the window; the process ends through the tray's "quit".
  event.prevent_close();
  (void)window.hide();
}

void focus_on_start() {
  auto camera = camera::first_camera();
  // With no camera found, nothing is swept and nothing is reported.
  if (!camera) return;
  (void)camera::focus_sweep(camera->id);
}

}  // namespace ombrix::lib
