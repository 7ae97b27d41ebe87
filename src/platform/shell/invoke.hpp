#pragma once
// Named commands that the page calls: the call as the program's dispatcher
// sees it, the answer it gives, and the state the shell keeps for it.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>

namespace ombrix::runtime {
class Runtime;
}

namespace ombrix::shell {

// Values the program hands to the shell once, reached again by their type.
class State {
 public:
  template <class T>
  void manage(std::shared_ptr<T> value) {
    values_[std::type_index(typeid(T))] = std::move(value);
  }

  // The managed value of type T; null when none was managed.
  template <class T>
  std::shared_ptr<T> get() const {
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

// The one answer of a call. Copies share it; the first answer counts and later
// ones are dropped. Any thread may answer; the page gets it on the GUI thread.
class Reply {
 public:
  // `ok` with a JSON text, or not `ok` with the error text.
  using Sink = std::function<void(bool ok, std::string text)>;
  explicit Reply(Sink sink);

  void resolve(std::string json);
  void reject(std::string text);
  bool answered() const;

 private:
  struct Shared {
    std::mutex mutex;
    bool answered = false;
    Sink sink;
  };
  void send(bool ok, std::string text);
  std::shared_ptr<Shared> shared_;
};

struct Invoke {
  std::string cmd;
  std::string args;  // a JSON object, the page's arguments
  Reply reply;
  const State& state;
  runtime::Runtime& runtime;  // for commands that answer from a task
};

// Answers the call itself and returns true, or returns false for a name it
// does not know.
using CommandHandler = std::function<bool(Invoke&)>;

// Hands the call to the handler; a call it does not take is refused with the
// shell's own text, naming the command.
void dispatch(const CommandHandler& handler, Invoke& call);

// The refusal texts, shared by the dispatcher's argument readers.
std::string unknown_command_text(std::string_view cmd);
std::string bad_args_text(std::string_view cmd, std::string_view why);

}  // namespace ombrix::shell
