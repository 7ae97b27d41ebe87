#include "lib/run.hpp"

#include <algorithm>
#include <csignal>
#include <thread>

#include "platform/runtime/runtime.hpp"  // first: it mends an include of Asio

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "api/serve.hpp"
#include "platform/runtime/runtime.hpp"

namespace ombrix::lib {

int run() {
  std::signal(SIGPIPE, SIG_IGN);
  api::Settings settings = api::Settings::load();
  api::Store store = api::Store::load();
  api::AppHandle app = api::make_app(std::move(settings), std::move(store));

  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  runtime::Runtime runtime(cores, 32);
  boost::asio::co_spawn(runtime.executor(), api::serve(app, api::port()), boost::asio::detached);
  runtime.run();
  return 0;
}

}  // namespace ombrix::lib
