#pragma once
// The async runtime: an Asio event loop run by worker threads, and a separate
// blocking pool for work that must not hold a worker (cameras, files, network
// fetches). Handlers await blocking jobs; a job that fails is reported with the
// runtime's own failure text.

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace ombrix::runtime {

namespace asio = boost::asio;

// "task N panicked", "task N panicked with message \"...\"", "task N was cancelled".
std::string panicked_text(std::uint64_t task, const std::optional<std::string>& message);
std::string cancelled_text(std::uint64_t task);

// Process-wide job numbers, starting at 1.
std::uint64_t next_task_number();

class Runtime {
 public:
  // `workers` threads run the event loop; `blocking` threads run blocking jobs.
  Runtime(unsigned workers, unsigned blocking);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& pool() { return pool_; }

  // Runs the event loop on the worker threads and on the calling thread until stop().
  void run();
  void stop();

  // The runtime that jobs are posted to; set by the first Runtime made.
  static Runtime& current();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool pool_;
  unsigned workers_;
  std::vector<std::thread> threads_;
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

// Runs `fn` on the blocking pool and resumes the awaiting coroutine on its own
// executor with the value, or with the job's failure text when `fn` threw.
template <class F>
asio::awaitable<Result<detail::JobValue<F>, JobFailure>> spawn_blocking(F fn) {
  using Value = detail::JobValue<F>;
  const std::uint64_t task = next_task_number();
  auto home = co_await asio::this_coro::executor;
  std::optional<Value> value;
  std::exception_ptr error;
  co_await asio::post(Runtime::current().pool().get_executor(), asio::use_awaitable);
  try {
    value.emplace(fn());
  } catch (...) {
    error = std::current_exception();
  }
  co_await asio::post(home, asio::use_awaitable);
  if (value) co_return std::move(*value);
  co_return fail(JobFailure{panicked_text(task, detail::exception_message(error))});
}

}  // namespace ombrix::runtime
