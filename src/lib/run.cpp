#include "lib/run.hpp"

#include <csignal>

#include "api/serve.hpp"
#include "platform/runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace ombrix::lib {

int run() {
  std::signal(SIGPIPE, SIG_IGN);
  // A save that meets the file-size limit fails with EFBIG, as on a full disk,
  // instead of ending the program.
  std::signal(SIGXFSZ, SIG_IGN);
  api::Settings settings = api::Settings::load();
  api::Store store = api::Store::load();
  api::AppHandle app = api::make_app(std::move(settings), std::move(store));

  // Cameras, files and network fetches run on the blocking pool; the workers
  // only ever wait on sockets and timers.
  runtime::Runtime runtime(runtime::usable_cores(), 32);
  boost::asio::co_spawn(runtime.executor(), api::serve(app, api::port()), boost::asio::detached);
  runtime.run();
  return 0;
}

}  // namespace ombrix::lib
