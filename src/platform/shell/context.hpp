#pragma once
// The record a desktop application is built from: its identity, its windows,
// its page files and its icon. The program fills it in; the shell owns it once
// the application is built.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace ombrix::shell {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // the tags after "-", dot-separated; empty for none
  std::string build;  // the tags after "+"; empty for none

  bool operator==(const SemVer&) const = default;
};

// "MAJOR.MINOR.PATCH", then optionally "-" and pre-release tags and "+" and
// build tags; numbers in decimal without leading zeros.
Result<SemVer> parse_semver(std::string_view text);

struct Url {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;

  bool operator==(const Url&) const = default;
};

// An absolute "scheme://host[:port]/path" address.
Result<Url> parse_url(std::string_view text);

// One window made when the application starts. Sizes are logical pixels.
struct WindowConfig {
  std::string label;
  std::string url;  // a page of the application's own scheme, such as "index.html"
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<double> x, y;  // none: the window manager places it
  bool create = true;
  bool visible = true;
  bool focus = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool center = false;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool drag_drop = true;
  bool incognito = false;
  bool zoom_hotkeys = false;
};

// Pixels referenced, not copied: four bytes per pixel (red, green, blue,
// alpha), rows top to bottom.
struct Image {
  std::span<const unsigned char> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class App;

// Where the page server takes the page files from. Keys begin with "/".
class Assets {
 public:
  virtual ~Assets() = default;
  // Called once the application exists.
  virtual void prepare(App& app) = 0;
  // The file's plain bytes, or none.
  virtual std::optional<std::string> get(std::string_view key) const = 0;
  // Every key with its file.
  virtual std::vector<std::pair<std::string, std::string>> list() const = 0;
  // The hashes of the scripts a page may run.
  virtual std::vector<std::string> script_hashes(std::string_view page) const = 0;
};

struct Package {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  std::string product_name;
  std::string binary_name;
  std::string version;
  SemVer semver;
  std::string app_id;
  std::vector<WindowConfig> windows;
  Url dev_url;
  std::string dist_dir;
  std::vector<std::string> bundle_icons;
  Package package;
  Image default_window_icon;
  std::unique_ptr<Assets> assets;
};

}  // namespace ombrix::shell
