#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/wait.hpp"

namespace asio = boost::asio;
using namespace ombrix;
using runtime::Runtime;

namespace {

// Runs one coroutine on a runtime with one worker and gives its result.
template <class T>
T run_on(Runtime& rt, asio::awaitable<T> task) {
  auto future = asio::co_spawn(rt.executor(), std::move(task), asio::use_future);
  std::thread loop([&] { rt.run(); });
  T value = future.get();
  rt.stop();
  loop.join();
  return value;
}

}  // namespace

TEST(Runtime, JobFailureTexts) {
  struct Case {
    std::optional<std::string> message;
    std::string text;
  } cases[] = {
      {std::nullopt, "task 7 panicked"},
      {"boom", "task 7 panicked with message \"boom\""},
      {"say \"hi\"\\now\n\t\x01",
       "task 7 panicked with message \"say \\\"hi\\\"\\\\now\\n\\t\\u{1}\""},
      {"", "task 7 panicked with message \"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(runtime::panicked_text(7, c.message), c.text);
  EXPECT_EQ(runtime::cancelled_text(12), "task 12 was cancelled");
}

TEST(Runtime, BlockingJobsGiveTheirValueOrTheirFailure) {
  Runtime rt(1, 2);
  auto outcome = run_on(rt, []() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto ok = co_await runtime::spawn_blocking([] { return 41 + 1; });
    seen.push_back(ok ? std::to_string(ok.value()) : ok.error().text);
    auto thrown = co_await runtime::spawn_blocking(
        []() -> int { throw std::runtime_error("lens \"cap\" on"); });
    seen.push_back(thrown ? "value" : thrown.error().text);
    auto odd = co_await runtime::spawn_blocking([]() -> int { throw 5; });
    seen.push_back(odd ? "value" : odd.error().text);
    co_return seen;
  }());
  ASSERT_EQ(outcome.size(), 3u);
  EXPECT_EQ(outcome[0], "42");
  EXPECT_TRUE(outcome[1].starts_with("task ")) << outcome[1];
  EXPECT_TRUE(outcome[1].ends_with(" panicked with message \"lens \\\"cap\\\" on\"")) << outcome[1];
  EXPECT_TRUE(outcome[2].ends_with(" panicked")) << outcome[2];
  // Jobs are numbered one after another, process-wide.
  auto number = [](const std::string& text) { return std::stoull(text.substr(5)); };
  EXPECT_EQ(number(outcome[2]), number(outcome[1]) + 1);
}

TEST(Runtime, ABlockingJobDoesNotHoldTheWorker) {
  // With a single worker thread, a timer must still fire while a job blocks.
  Runtime rt(1, 2);
  auto order = run_on(rt, []() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::string order;
    std::mutex m;
    auto job = asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await runtime::spawn_blocking([&] {
            released.wait();
            return 0;
          });
          std::lock_guard l(m);
          order += "job;";
        },
        asio::use_future);
    asio::steady_timer timer(ex, std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
    {
      std::lock_guard l(m);
      order += "timer;";
    }
    release.set_value();
    while (job.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return order;
  }());
  EXPECT_EQ(order, "timer;job;");
}

// A latch set from another thread wakes every coroutine that waits for it,
// and one that comes after it is set goes on at once.
TEST(Runtime, ALatchWakesItsWaitersWithItsValue) {
  Runtime rt(2, 1);
  auto latch = std::make_shared<runtime::Latch<int>>();
  auto got = run_on(rt, [](std::shared_ptr<runtime::Latch<int>> latch) -> asio::awaitable<int> {
    auto executor = co_await asio::this_coro::executor;
    auto others = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 2; ++i) {
      asio::co_spawn(executor, latch->get(),
                     [others](std::exception_ptr, int value) { *others += value; });
    }
    std::thread setter([latch] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      latch->set(7);
      latch->set(8);
    });
    int sum = co_await latch->get();
    setter.join();
    asio::steady_timer pause(executor);
    for (int i = 0; i < 12000 && *others != 14; ++i) {
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::use_awaitable);
    }
    sum += *others;
    sum += co_await latch->take();
    co_return sum;
  }(latch));
  EXPECT_EQ(got, 28);
}

// wait_until parks until the condition that the caller's lock guards holds,
// looking again after every wake.
TEST(Runtime, WaitUntilLooksAgainAfterEveryWake) {
  Runtime rt(1, 1);
  struct State {
    std::mutex mutex;
    int count = 0;
    runtime::Waiters waiters;
  };
  auto state = std::make_shared<State>();
  auto seen = run_on(rt, [](std::shared_ptr<State> state) -> asio::awaitable<int> {
    std::thread bumper([state] {
      for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        runtime::Waiters::Wakes wakes;
        {
          std::lock_guard lock(state->mutex);
          ++state->count;
          wakes = state->waiters.take();
        }
        runtime::wake_all(std::move(wakes));
      }
    });
    auto locked = [&state](auto fn) {
      std::lock_guard lock(state->mutex);
      return fn(*state);
    };
    auto look = [](State& s) -> runtime::Waiters* { return s.count >= 3 ? nullptr : &s.waiters; };
    co_await runtime::wait_until(locked, look);
    bumper.join();
    std::lock_guard lock(state->mutex);
    co_return state->count;
  }(state));
  EXPECT_EQ(seen, 3);
}

// A job goes to the blocking pool of the runtime whose loop awaits it: with
// the first runtime's only blocking thread held, a second runtime's job is
// still done. A loop that no runtime runs has its job refused, with a text.
TEST(Runtime, JobsGoToThePoolOfTheRuntimeThatAwaitsThem) {
  Runtime first(1, 1);
  Runtime second(1, 1);
  std::promise<void> release, started;
  auto held = release.get_future().share();
  auto running = started.get_future();
  auto holding = asio::co_spawn(
      first.executor(),
      [held, &started]() -> asio::awaitable<bool> {
        auto job = [held, &started] {
          started.set_value();
          return held.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
        };
        auto done = co_await runtime::spawn_blocking(std::move(job));
        co_return done.ok() && done.value();
      },
      asio::use_future);
  std::thread first_loop([&] { first.run(); });
  running.wait();  // the first pool's one thread is held from here on
  auto answer = run_on(second, []() -> asio::awaitable<int> {
    auto job = [] { return 42; };
    auto done = co_await runtime::spawn_blocking(std::move(job));
    co_return done.ok() ? done.value() : -1;
  }());
  EXPECT_EQ(answer, 42);
  release.set_value();
  EXPECT_TRUE(holding.get());
  first.stop();
  first_loop.join();

  asio::io_context alone;
  auto refused = asio::co_spawn(
      alone,
      []() -> asio::awaitable<std::string> {
        auto job = [] { return 1; };
        auto done = co_await runtime::spawn_blocking(std::move(job));
        co_return done.ok() ? "done" : done.error().text;
      },
      asio::use_future);
  alone.run();
  EXPECT_NE(refused.get().find("no runtime runs this loop"), std::string::npos);
}
