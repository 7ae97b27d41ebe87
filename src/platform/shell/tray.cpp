#include "platform/shell/tray.hpp"

#include <dlfcn.h>

namespace ombrix::shell {
namespace {

// The indicator library's entry points this program uses, declared here by
// their C signatures (the library is not linked, so it has no headers here).
struct IndicatorLibrary {
  using New = void* (*)(const char* id, const char* icon_name, int category);
  using SetStatus = void (*)(void* indicator, int status);
  using SetMenu = void (*)(void* indicator, GtkMenu* menu);
  using SetTitle = void (*)(void* indicator, const char* title);
  New make = nullptr;
  SetStatus set_status = nullptr;
  SetMenu set_menu = nullptr;
  SetTitle set_title = nullptr;
};

constexpr int CATEGORY_APPLICATION_STATUS = 0;
constexpr int STATUS_ACTIVE = 1;

constexpr const char* LIBRARIES[] = {"libayatana-appindicator3.so.1", "libappindicator3.so.1"};

// Loaded once and kept for the life of the process.
Result<IndicatorLibrary> load_library() {
  static const Result<IndicatorLibrary> loaded = []() -> Result<IndicatorLibrary> {
    std::string tried;
    for (const char* name : LIBRARIES) {
      void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (!handle) {
        tried += tried.empty() ? "" : "; ";
        tried += dlerror();
        continue;
      }
      IndicatorLibrary library;
      library.make = reinterpret_cast<IndicatorLibrary::New>(dlsym(handle, "app_indicator_new"));
      library.set_status =
          reinterpret_cast<IndicatorLibrary::SetStatus>(dlsym(handle, "app_indicator_set_status"));
      library.set_menu =
          reinterpret_cast<IndicatorLibrary::SetMenu>(dlsym(handle, "app_indicator_set_menu"));
      library.set_title =
          reinterpret_cast<IndicatorLibrary::SetTitle>(dlsym(handle, "app_indicator_set_title"));
      if (library.make && library.set_status && library.set_menu && library.set_title) {
        return library;
      }
      tried += tried.empty() ? "" : "; ";
      tried += std::string(name) + " lacks the indicator functions";
      dlclose(handle);
    }
    return fail(
        "the tray icon needs libayatana-appindicator3-1 (apt-get install "
        "libayatana-appindicator3-1): " +
        tried);
  }();
  return loaded;
}

}  // namespace

Result<std::unique_ptr<Tray>> Tray::create(const std::string& id, const std::string& icon_path,
                                           const std::string& title, GtkWidget* menu) {
  auto library = load_library();
  if (!library) return fail(library.error());
  void* indicator = library->make(id.c_str(), icon_path.c_str(), CATEGORY_APPLICATION_STATUS);
  if (!indicator) return fail("the indicator library could not make a tray icon");
  std::unique_ptr<Tray> tray(new Tray());
  tray->indicator_.reset(indicator);
  tray->menu_ = glib::sink(menu);
  // Items that are not shown are exported as invisible, and a tray would
  // then show an empty menu.
  gtk_widget_show_all(menu);
  library->set_title(indicator, title.c_str());
  library->set_menu(indicator, GTK_MENU(menu));
  library->set_status(indicator, STATUS_ACTIVE);
  return tray;
}

Tray::~Tray() = default;

}  // namespace ombrix::shell
