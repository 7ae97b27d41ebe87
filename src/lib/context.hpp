#pragma once
// The application context that the desktop shell is built from, and the
// thread it is built on.

#include <functional>

#include "lib/assets.hpp"
#include "platform/shell/context.hpp"

namespace ombrix::lib {

using AppContext = shell::AppContext;

// The record with its fixed values, the page files and the default window
// icon. No other input and no side effect; a failing step throws.
AppContext build_context(EmbeddedAssets assets);

// Where context_thread leaves its result for the thread that joins it.
struct ContextSlot {
  EmbeddedAssets assets;
  std::function<AppContext(EmbeddedAssets)> build = build_context;
  std::optional<AppContext> context;  // none when the build failed
};

// The thread's main function: runs the build, catching a failure at its edge.
void context_thread(ContextSlot& slot);

// The stack the context is built on.
inline constexpr std::size_t CONTEXT_STACK = 8 * 1024 * 1024;

// Runs context_thread with an 8 MiB stack and waits for it. A thread that
// cannot be made, or a build that fails, ends the process with status 101.
AppContext make_context(ContextSlot slot);

}  // namespace ombrix::lib
