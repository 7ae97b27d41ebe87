// The pairing server's request path from arbitrary bytes on one plain
// connection (its TLS left out): the pages, the registration form and the
// WebSocket upgrade, after which the same bytes go on as a phone's frames to
// its live feed. Each connection gets an App of its own, so that no run sees
// what another left behind.

#include "platform/asio.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "api/app.hpp"
#include "connect/server.hpp"
#include "platform/http/connection.hpp"
#include "platform/http/server.hpp"
#include "served.hpp"

namespace {

namespace asio = boost::asio;
using namespace ombrix;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// The token the seeds carry.
constexpr char TOKEN[] = "00112233445566778899aabbccddeeff";

class PlainTunnel final : public http::Tunnel {
 public:
  explicit PlainTunnel(tcp::socket socket) : socket_(std::move(socket)) {}

  asio::awaitable<std::size_t> read_some(asio::mutable_buffer into, error_code& ec) override {
    co_return co_await socket_.async_read_some(into, asio::redirect_error(asio::use_awaitable, ec));
  }
  asio::awaitable<void> write(asio::const_buffer bytes, error_code& ec) override {
    co_await asio::async_write(socket_, bytes, asio::redirect_error(asio::use_awaitable, ec));
  }
  void close() override { http::detail::close_stream(socket_); }
  asio::any_io_executor executor() override { return socket_.get_executor(); }

 private:
  tcp::socket socket_;
};

asio::awaitable<void> serve_one(tcp::socket socket) {
  auto app = api::make_app({}, {});
  std::shared_ptr<const http::Router> router = connect::pairing_router({TOKEN, app});
  // The server lets its socket go after the hand-over; the tunnel carries on
  // over a second descriptor of the same connection.
  const int fd = socket.native_handle();
  auto executor = socket.get_executor();
  http::HandOver hand_over = [fd, executor]() -> std::unique_ptr<http::Tunnel> {
    const int copy = ::dup(fd);
    if (copy < 0) std::abort();
    return std::make_unique<PlainTunnel>(tcp::socket(executor, tcp::v4(), copy));
  };
  co_await http::detail::serve_connection(std::move(socket), std::move(router),
                                          std::move(hand_over));
}

asio::awaitable<void> accept_all(http::Listener& listener) {
  for (;;) {
    error_code ec;
    tcp::socket socket =
        co_await listener.acceptor().async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) continue;
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve_one(std::move(socket)), asio::detached);
  }
}

// A registration saves state.json: into a directory of this process's own,
// which goes when the run ends.
char config_home[] = "/tmp/ombrix-fuzz-pairing-XXXXXX";

void remove_config_home() {
  std::error_code ignored;
  std::filesystem::remove_all(config_home, ignored);
}

fuzz::Served& pairing_server() {
  static fuzz::Served* const served = [] {
    if (::mkdtemp(config_home) == nullptr) std::abort();
    std::atexit(remove_config_home);
    ::setenv("XDG_CONFIG_HOME", config_home, 1);
    auto* made = new fuzz::Served;
    asio::co_spawn(made->io(), accept_all(made->listener()), asio::detached);
    return made;
  }();
  return *served;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pairing_server().exchange({data, size});
  return 0;
}
