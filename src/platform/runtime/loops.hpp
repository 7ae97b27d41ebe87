#pragma once
// Event loops, one per thread: connections are spread over the loops in
// turn, so that the threads never contend for one loop's queue, and a
// connection's deadlines run beside it on its own loop. Every loop takes work
// posted from any thread.

#include "platform/asio.hpp"

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace ombrix::runtime {

class Loops {
 public:
  // `count` loops (at least one), each kept running while it has no work
  // until stop(); none runs before run() or start().
  explicit Loops(unsigned count);
  // Stops the loops and waits for their threads.
  ~Loops();
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;

  boost::asio::io_context& first() { return *loops_.front(); }
  // Calls `visit` with each loop.
  template <class Visit>
  void each(Visit visit) {
    for (auto& loop : loops_) visit(*loop);
  }
  // The loops in turn, for spreading connections.
  boost::asio::any_io_executor next_executor();

  // Runs the loops until stop(): the first on the calling thread, each other
  // one on a thread of its own.
  void run();
  // Runs every loop on a thread of its own, and returns.
  void start();
  // Lets every loop end once it has no handler running; returns at once.
  void stop();
  // Waits for the threads that run() or start() made; not from one of them.
  void join();

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<Guard> guards_;
  std::atomic<std::size_t> turn_{0};
  std::vector<std::thread> threads_;
};

}  // namespace ombrix::runtime
