#pragma once
// The tray icon, through the indicator library loaded at run time: the
// current library first, the legacy one when that is missing.

#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "platform/glib/owned.hpp"
#include "platform/result.hpp"

namespace ombrix::shell {

class Tray {
 public:
  // `icon_path` is a PNG file; `title` is what the item shows as its title;
  // `menu` is shown in full and kept.
  static Result<std::unique_ptr<Tray>> create(const std::string& id, const std::string& icon_path,
                                              const std::string& title, GtkWidget* menu);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

 private:
  Tray() = default;
  // Released indicator first: the indicator is a GObject of the library's own type.
  glib::ObjectPtr<GtkWidget> menu_;
  glib::ObjectPtr<void> indicator_;
};

}  // namespace ombrix::shell
