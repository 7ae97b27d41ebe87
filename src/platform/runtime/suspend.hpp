#pragma once
// Parking a coroutine until another thread says it may go on, without holding
// any lock while it waits.

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>

namespace ombrix::runtime {

namespace asio = boost::asio;

// Resumes the coroutine when the wake function is called, from any thread, on
// the coroutine's own executor. `park` gets the wake function before the
// coroutine can resume; it should store it under the same lock that guards
// the condition being waited for, or call it at once when that already holds.
template <class Park>
asio::awaitable<void> suspend(Park park) {
  auto initiate = [](auto handler, Park park) {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    park(std::function<void()>([shared] {
      auto home = asio::get_associated_executor(*shared);
      asio::post(home, [shared] { std::move (*shared)(); });
    }));
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(
      std::move(initiate), asio::use_awaitable, std::move(park));
}

}  // namespace ombrix::runtime
