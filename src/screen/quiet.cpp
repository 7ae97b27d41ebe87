#include "screen/quiet.hpp"

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

#include "platform/file.hpp"

namespace ombrix::screen {
namespace {

namespace asio = boost::asio;

// How often the file is looked at while its run may end when quiet.
constexpr std::chrono::milliseconds LOOK_EVERY{25};

std::uintmax_t size_of(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<std::uintmax_t>(info.st_size) : 0;
}

// Tells `timeout` that its time is up once the file at `path` holds what
// `enough` accepts and has kept its size for `quiet`. The file is read only
// when it has kept a new size that long.
asio::awaitable<void> end_when_quiet(const std::string& path, std::chrono::milliseconds quiet,
                                     const std::function<bool(std::string_view)>& enough,
                                     process::Running& running, asio::steady_timer& tick,
                                     const bool& done) {
  std::uintmax_t size = 0;
  auto changed = std::chrono::steady_clock::now();
  bool looked = false;
  while (!done) {
    tick.expires_after(LOOK_EVERY);
    boost::system::error_code ignored;
    co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (done) co_return;
    const std::uintmax_t now_size = size_of(path);
    const auto now = std::chrono::steady_clock::now();
    if (now_size != size) {
      size = now_size;
      changed = now;
      looked = false;
      continue;
    }
    if (size == 0 || looked || now - changed < quiet) continue;
    looked = true;
    auto content = file::read_whole(path);
    if (content && enough(*content) && running.signal(SIGALRM)) co_return;
  }
}

// The run of `command` with its quiet watch beside it, both on one strand.
// (The optional is there because co_spawn wants a result it can
// default-construct.)
asio::awaitable<std::optional<Result<process::Exit>>> run_watched(
    std::vector<std::string> command, std::string path, std::chrono::milliseconds quiet,
    std::function<bool(std::string_view)> enough) {
  auto executor = co_await asio::this_coro::executor;
  auto running = std::make_shared<process::Running>();
  bool done = false;
  bool watching = true;
  asio::steady_timer tick(executor);
  asio::steady_timer watched(executor, asio::steady_timer::time_point::max());
  asio::co_spawn(executor, end_when_quiet(path, quiet, enough, *running, tick, done),
                 [&watching, &watched](const std::exception_ptr&) {
                   watching = false;
                   watched.cancel();
                 });
  auto ran = co_await process::run(std::move(command), running);
  done = true;
  tick.cancel();
  while (watching) {
    boost::system::error_code ignored;
    co_await watched.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  co_return ran;
}

}  // namespace

asio::awaitable<Result<process::Exit>> run_until_quiet(
    std::vector<std::string> command, std::string path, std::chrono::milliseconds quiet,
    std::function<bool(std::string_view)> enough) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto ran = co_await asio::co_spawn(
      strand, run_watched(std::move(command), std::move(path), quiet, std::move(enough)),
      asio::use_awaitable);
  co_return std::move(*ran);
}

}  // namespace ombrix::screen
