/*
 * Supplies the runtime's failure texts, its core count and its task numbers, and wires the Runtime
 * together. Each loop gets a BlockingPool service naming the shared thread pool. Destruction stops
 * and joins the loops before the pool.
 */
#include "platform/runtime/runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdio>

namespace ombrix::runtime {
namespace {

std::atomic<std::uint64_t> task_counter{0};

// The panic message is shown as a quoted literal: quotes, backslashes and
// control characters escaped, so that any text stays one readable line.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace

std::string panicked_text(std::uint64_t task, const std::optional<std::string>& message) {
  std::string out = "task " + std::to_string(task) + " panicked";
  if (message) {
    out += " with message ";
    append_quoted(out, *message);
  }
  return out;
}

std::string cancelled_text(std::uint64_t task) {
  return "task " + std::to_string(task) + " was cancelled";
}

unsigned usable_cores() {
  cpu_set_t set;
  // When the affinity mask cannot be read or counts zero, hardware_concurrency is used instead,
  // raised to 1 when it reports 0.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::uint64_t next_task_number() {
  // Pre-increment, so the first number handed out is 1.
  return ++task_counter;
}

namespace detail {
std::optional<std::string> exception_message(std::exception_ptr error) {
  try {
    // Rethrowing is the only way to inspect the stored exception; types other than std::exception,
    // std::string and C strings yield no message.
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return std::string(s);
  } catch (...) {
    return std::nullopt;
  }
}
}  // namespace detail

asio::execution_context::id BlockingPool::id;

Runtime::Runtime(unsigned workers, unsigned blocking)
    : loops_(workers), pool_(blocking == 0 ? 1 : blocking) {
  loops_.each(
      [this](asio::io_context& loop) { asio::add_service(loop, new BlockingPool(loop, &pool_)); });
}

Runtime::~Runtime() {
  loops_.stop();
  loops_.join();
  pool_.stop();
  pool_.join();
}

void Runtime::run() {
  loops_.run();
}

void Runtime::stop() {
  loops_.stop();
}

}  // namespace ombrix::runtime
