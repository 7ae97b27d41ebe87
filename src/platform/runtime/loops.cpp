/*
 * Creates one io_context per loop, each kept open by a work guard. next_executor hands the loops
 * out in turn, and stop drops the guards and stops every loop so that join can collect the
 * threads.
 */
#include "platform/runtime/loops.hpp"

#include <algorithm>

namespace ombrix::runtime {

Loops::Loops(unsigned count) {
  // A count of 0 still makes one loop.
  for (unsigned i = 0; i < std::max(1u, count); ++i) {
    loops_.push_back(std::make_unique<boost::asio::io_context>(1));
    guards_.push_back(boost::asio::make_work_guard(*loops_.back()));
  }
}

Loops::~Loops() {
  stop();
  join();
}

boost::asio::any_io_executor Loops::next_executor() {
  return loops_[turn_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->get_executor();
}

void Loops::run() {
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    threads_.emplace_back([loop = loops_[i].get()] { loop->run(); });
  }
  loops_.front()->run();
}

void Loops::start() {
  for (auto& loop : loops_) threads_.emplace_back([loop = loop.get()] { loop->run(); });
}

void Loops::stop() {
  guards_.clear();
  for (auto& loop : loops_) loop->stop();
}

void Loops::join() {
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace ombrix::runtime
