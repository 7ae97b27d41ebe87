/*
 * Gives each page call exactly one answer and routes calls to the program's handler; copies of a
 * Reply share one Shared block guarded by its mutex.
 */
#include "platform/shell/invoke.hpp"

#include <utility>

namespace ombrix::shell {

Reply::Reply(Sink sink) : shared_(std::make_shared<Shared>()) {
  shared_->sink = std::move(sink);
}

void Reply::send(bool ok, std::string text) {
  // The sink is moved out under the lock and called after the lock is released, so a later send
  // finds answered set and drops its text, and the sink may call answered() without blocking on
  // the held mutex.
  Sink sink;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->answered) return;
    shared_->answered = true;
    sink = std::move(shared_->sink);
  }
  sink(ok, std::move(text));
}

void Reply::resolve(std::string json) {
  send(true, std::move(json));
}

void Reply::reject(std::string text) {
  send(false, std::move(text));
}

bool Reply::answered() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->answered;
}

std::string unknown_command_text(std::string_view cmd) {
  return "Ombrix has no command named \"" + std::string(cmd) + "\".";
}

std::string bad_args_text(std::string_view cmd, std::string_view why) {
  return "invalid arguments for command " + std::string(cmd) + ": " + std::string(why);
}

void dispatch(const CommandHandler& handler, Invoke& call) {
  // An empty handler is treated like one that does not know the name.
  if (!handler || !handler(call)) call.reply.reject(unknown_command_text(call.cmd));
}

}  // namespace ombrix::shell
