#include "served.hpp"

#include "platform/asio.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "api/ask.hpp"
#include "api/records_json.hpp"
#include "platform/http/decode.hpp"
#include "platform/http/router.hpp"
#include "platform/http/server.hpp"

namespace ombrix::fuzz {
namespace {

namespace asio = boost::asio;
using http::BodyUse;
using http::Reply;
using http::Request;

std::shared_ptr<http::Router> routes() {
  auto router = std::make_shared<http::Router>();
  router->add("GET", "/api/health", BodyUse::none,
              [](Request&) -> asio::awaitable<Reply> { co_return http::text_reply(200, "ok"); });
  router->add("GET", "/api/frame", BodyUse::none, [](Request& request) -> asio::awaitable<Reply> {
    auto ask = api::decode_ask(request);
    if (!ask) co_return ask.error();
    co_return http::bytes_reply(200, "image/jpeg", "\xFF\xD8\xFF\xD9");
  });
  router->add("POST", "/api/settings", BodyUse::json,
              [](Request& request) -> asio::awaitable<Reply> {
                auto settings = http::decode_json<api::Settings>(request);
                if (!settings) co_return settings.error();
                co_return http::text_reply(200, "saved");
              });
  return router;
}

struct Server {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::optional<http::Listener> listener;
  std::uint16_t port = 0;
  std::thread thread;

  Server() {
    auto bound = http::bind_listener(io.get_executor(), 0);
    if (!bound) std::abort();
    listener.emplace(std::move(bound).value());
    port = listener->port();
    asio::co_spawn(io, http::run_server(*listener, routes()), asio::detached);
    thread = std::thread([this] { io.run(); });
    thread.detach();  // serves until the fuzzing process exits
  }
};

Server& server() {
  static Server* const instance = new Server;
  return *instance;
}

}  // namespace

void exchange(std::span<const std::uint8_t> bytes) {
  exchange_on(server().port, bytes);
}

void exchange_on(std::uint16_t port, std::span<const std::uint8_t> bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  // Each connection comes from the next address of 127.1.0.0/16: at a
  // thousand connections a second, the server's closed connections waiting
  // out their time would otherwise use up the ephemeral ports of one address.
  static std::uint32_t next_source = 0;
  const int on = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(0x7F010000u | (next_source++ % 0xFFFEu + 1));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
    std::perror("bind");
    std::abort();
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // libFuzzer's timer signal may interrupt the connect, which then goes on
  // by itself: wait for it to end.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    int error = errno;
    if (error == EINTR) {
      pollfd ready{fd, POLLOUT, 0};
      while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
      }
      socklen_t length = sizeof error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    }
    if (error != 0) {
      std::fprintf(stderr, "connect: %s\n", std::strerror(error));
      std::abort();
    }
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server closed early, as it may on bad input
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char sink[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;
  }
  ::close(fd);
}

}  // namespace ombrix::fuzz
