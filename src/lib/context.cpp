/*
 * Builds the shell's application context on a thread of its own with an 8 MiB stack.
 * EmbeddedReader adapts the embedded page files to the shell's asset interface, and build_context
 * fills the record with fixed values. `must` turns a failed parse into a thrown logic_error.
 * context_thread catches any throw and leaves the slot empty, which make_context turns into exit
 * status 101. The slot lives on make_context's stack, and the thread uses it by address; this
 * holds only because the join comes before the slot is read or dropped.
 */
#include "lib/context.hpp"

#include <pthread.h>

#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "lib/embedded_data.hpp"
#include "platform/text.hpp"

namespace ombrix::lib {
namespace {

class EmbeddedReader final : public shell::Assets {
 public:
  explicit EmbeddedReader(EmbeddedAssets assets) : assets_(std::move(assets)) {}

  void prepare(shell::App&) override {}

  std::optional<std::string> get(std::string_view key) const override { return assets_.get(key); }

  // Keys that `get` returns nothing for are left out, so the list may hold fewer entries than
  // `files`.
  std::vector<std::pair<std::string, std::string>> list() const override {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [key, stream] : assets_.files) {
      if (auto plain = assets_.get(key)) out.emplace_back(std::string(key), std::move(*plain));
    }
    return out;
  }

  std::vector<std::string> script_hashes(std::string_view page) const override {
    return assets_.hashes_for(page);
  }

 private:
  EmbeddedAssets assets_;
};

template <class T>
T must(Result<T> result) {
  if (!result) throw std::logic_error(result.error());
  return std::move(result).value();
}

shell::WindowConfig main_window() {
  shell::WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Ombrix";
  main.width = 760;
  main.height = 720;
  main.min_width = 420;
  main.min_height = 480;
  return main;
}

void* thread_main(void* slot) {
  context_thread(*static_cast<ContextSlot*>(slot));
  return nullptr;
}

}  // namespace

AppContext build_context(EmbeddedAssets assets) {
  AppContext context;
  context.product_name = "Ombrix";
  context.binary_name = "ombrix-app";
  context.version = "0.2.0";
  context.app_id = "app.tarnwick.ombrix";
  context.windows.push_back(main_window());
  // A failing parse throws here; this is caught only when the build runs through context_thread.
  context.dev_url = must(shell::parse_url("http://localhost:1430/"));
  context.dist_dir = "../dist";
  context.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                          "icons/icon.ico"};
  // Parsed from the version set above, so this line must stay after that one.
  context.semver = must(shell::parse_semver(context.version));
  context.package = {"Ombrix", context.semver, "",
                     "Eyes for an AI agent \u2014 a camera outside the computer", "ombrix-app"};
  context.assets = std::make_unique<EmbeddedReader>(std::move(assets));
  // 32 × 32 pixels × 4 bytes of RGBA gives 4096, the size of ICON_RGBA's span.
  context.default_window_icon = {embedded::ICON_RGBA, 32, 32};
  return context;
}

void context_thread(ContextSlot& slot) {
  try {
    // `build` is build_context unless the slot was given another; the assets are moved into it and
    // are empty afterwards.
    slot.context = slot.build(std::move(slot.assets));
  } catch (...) {
    // Any exception, not only the logic_error from `must`, leaves the slot with no context.
    slot.context.reset();
  }
}

AppContext make_context(ContextSlot slot) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, CONTEXT_STACK);
  pthread_t thread;
  // `&slot` stays valid because the join below comes before this function returns.
  const int error = pthread_create(&thread, &attributes, thread_main, &slot);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    std::cerr << "unable to create thread with 8MiB stack: " << text::os_error_text(error)
              << std::endl;
    // _Exit ends the process without running destructors or atexit handlers.
    std::_Exit(101);
  }
  pthread_join(thread, nullptr);
  if (!slot.context) {
    std::cerr << "[ombrix] the generated application context panicked during creation" << std::endl;
    std::_Exit(101);
  }
  return std::move(*slot.context);
}

}  // namespace ombrix::lib
