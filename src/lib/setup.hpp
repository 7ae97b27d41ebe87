#pragma once
// The application's life in the tray: what runs once the window exists, and
// the handlers of the tray menu and the main window.

#include "api/app.hpp"
#include "platform/shell/app.hpp"

namespace ombrix::lib {

// Starts the control API, the focus sweep when focusOnStart is set, the tray
// with its menu, hides the window when startMinimised is set and turns its
// close request into hiding it.
Status<> setup(const api::AppHandle& app, shell::App& shell);

// "open" shows, un-minimises and focuses the main window; "quit" ends the
// process with status 0; any other id does nothing.
void on_tray_menu_event(shell::App& shell, const shell::MenuEvent& event);

// Un-minimises, shows and focuses the main window: the tray's "open", and
// what a later start of the program asks of the running copy.
void show_main_window(shell::App& shell);

// A close request hides the window instead.
void on_window_event(shell::Window& window, shell::WindowEvent& event);

// Sweeps the focus of the first camera of the sorted list, reporting nothing.
void focus_on_start();

}  // namespace ombrix::lib
