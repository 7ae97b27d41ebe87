/*
 * Loads the settings and the store into one shared App, registers it with the shell builder
 * together with the command handler, activation handler and setup hook, and then builds and runs
 * the application on a context made on its own thread.
 */
#include "lib/run.hpp"

#include <cstdlib>
#include <iostream>

#include "api/app.hpp"
#include "lib/commands.hpp"
#include "lib/context.hpp"
#include "lib/setup.hpp"
#include "platform/shell/app.hpp"

namespace ombrix::lib {

void run() {
  api::Settings settings = api::Settings::load();
  api::Store store = api::Store::load();
  api::AppHandle app = api::make_app(std::move(settings), std::move(store));

  shell::Builder builder;
  builder.manage(app).invoke_handler(invoke_handler).on_activate(show_main_window);
  // The lambda holds its own copy of the handle, so setup still reaches the App after this scope.
  builder.setup([app](shell::App& shell) { return setup(app, shell); });

  ContextSlot slot;
  slot.assets = embedded_assets();
  // Not checked: make_context ends the process itself when the build fails.
  AppContext context = make_context(std::move(slot));
  auto built = builder.build(std::move(context));
  if (!built) {
    std::cerr << "Ombrix failed to start: " << built.error() << std::endl;
    std::_Exit(101);
  }
  built.value()->run();
}

}  // namespace ombrix::lib
