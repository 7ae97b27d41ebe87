#pragma once
// The async runtime: an Asio event loop run by worker threads, and a separate
// blocking pool for work that must not hold a worker (cameras, files, network
// fetches). Handlers await blocking jobs; a job that fails is reported with the
// runtime's own failure text.

#include "platform/asio.hpp"

#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/result.hpp"
#include "platform/runtime/loops.hpp"

namespace ombrix::runtime {

namespace asio = boost::asio;

// "task N panicked", "task N panicked with message \"...\"", "task N was cancelled".
std::string panicked_text(std::uint64_t task, const std::optional<std::string>& message);
std::string cancelled_text(std::uint64_t task);

// The processors this process may run on (its affinity mask), at least 1.
unsigned usable_cores();

// Process-wide job numbers, starting at 1.
std::uint64_t next_task_number();

// One event loop per worker thread (Loops), and the blocking pool: blocking
// jobs resume on the loop their caller runs on.
class Runtime {
 public:
  // `workers` threads run the event loops; `blocking` threads run blocking jobs.
  Runtime(unsigned workers, unsigned blocking);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The first loop: where the program's own tasks start.
  asio::io_context& io() { return loops_.first(); }
  asio::any_io_executor executor() { return loops_.first().get_executor(); }
  // The loops in turn, for spreading connections.
  asio::any_io_executor next_executor() { return loops_.next_executor(); }
  asio::thread_pool& pool() { return pool_; }

  // Runs the loops, the first on the calling thread, until stop().
  void run();
  void stop();

 private:
  Loops loops_;
  asio::thread_pool pool_;
};

// How a job awaited on one of a runtime's loops finds that runtime's blocking
// pool: each loop holds this service, naming it. A loop of no runtime holds
// one that names none.
class BlockingPool : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit BlockingPool(asio::execution_context& loop, asio::thread_pool* pool = nullptr)
      : asio::execution_context::service(loop), pool_(pool) {}
  // The pool of the runtime that runs `executor`'s loop, or none.
  template <class Executor>
  static asio::thread_pool* of(const Executor& executor) {
    return asio::use_service<BlockingPool>(asio::query(executor, asio::execution::context)).pool();
  }
  asio::thread_pool* pool() const noexcept { return pool_; }

 private:
  void shutdown() override {}
  asio::thread_pool* pool_;
};

// Failure of a blocking job: the runtime's text for it.
struct JobFailure {
  std::string text;
};

namespace detail {
template <class F>
using JobValue = std::invoke_result_t<F&>;

std::optional<std::string> exception_message(std::exception_ptr error);
}  // namespace detail

// Runs `fn` on the blocking pool of the runtime whose loop awaits it, and
// resumes the awaiting coroutine on its own executor with the value, or with
// the job's failure text when `fn` threw (or when no runtime runs that loop).
// Not a coroutine itself: `fn` moves straight into the job.
//
// Name the job before awaiting it: g++ 12 destroys a lambda expression that
// stands inside a co_await operand twice, so write
//   auto job = [id] { ... };
//   auto done = co_await runtime::spawn_blocking(std::move(job));
template <class F>
asio::awaitable<Result<detail::JobValue<F>, JobFailure>> spawn_blocking(F fn) {
  using Outcome = Result<detail::JobValue<F>, JobFailure>;
  auto initiate = [task = next_task_number()](auto handler, F job) {
    asio::thread_pool* pool = BlockingPool::of(asio::get_associated_executor(handler));
    if (pool == nullptr) {
      auto home = asio::get_associated_executor(handler);
      asio::post(home, [task, handler = std::move(handler)]() mutable {
        std::optional<Outcome> outcome;
        outcome.emplace(fail(JobFailure{panicked_text(task, "no runtime runs this loop")}));
        std::move(handler)(std::move(*outcome));
      });
      return;
    }
    asio::post(*pool, [task, job = std::move(job), handler = std::move(handler)]() mutable {
      std::optional<Outcome> outcome;
      try {
        outcome.emplace(job());
      } catch (...) {
        outcome.emplace(fail(
            JobFailure{panicked_text(task, detail::exception_message(std::current_exception()))}));
      }
      auto home = asio::get_associated_executor(handler);
      asio::post(home, [handler = std::move(handler), outcome = std::move(*outcome)]() mutable {
        std::move(handler)(std::move(outcome));
      });
    });
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
      std::move(initiate), asio::use_awaitable, std::move(fn));
}

}  // namespace ombrix::runtime
