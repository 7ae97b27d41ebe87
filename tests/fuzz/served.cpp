#include "served.hpp"

#include "platform/asio.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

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

Served& control_api() {
  static Served* const served = [] {
    auto* made = new Served;
    asio::co_spawn(made->io(), http::run_server(made->listener(), routes()), asio::detached);
    return made;
  }();
  return *served;
}

// Each connection comes from the next address of 127.1.0.0/16: at thousands
// of connections a second, the closed connections waiting out their time
// would otherwise use up the ephemeral ports of one address.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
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
  // The system completes a loopback connect into the listen queue without the
  // server's thread. libFuzzer's timer signal may interrupt it, and it then
  // goes on by itself: wait for it to end.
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
  return fd;
}

bool would_block(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

}  // namespace

Served::Served() {
  auto bound = http::bind_listener(io_.get_executor(), 0);
  if (!bound) std::abort();
  listener_.emplace(std::move(bound).value());
  port_ = listener_->port();
}

void Served::exchange(std::span<const std::uint8_t> bytes) {
  const int fd = connect_to(port_);
  std::size_t sent = 0;
  bool ended = false;   // our sending side
  bool closed = false;  // the server's
  char sink[16384];
  while (!closed) {
    bool moved = false;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        moved = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && would_block(errno)) break;
      sent = bytes.size();  // the server closed early, as it may on bad input
    }
    if (sent == bytes.size() && !ended) {
      ::shutdown(fd, SHUT_WR);
      ended = moved = true;
    }
    for (;;) {
      const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
      if (n > 0) {
        moved = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && would_block(errno)) break;
      closed = true;
      break;
    }
    if (closed) break;
    if (io_.poll() > 0) moved = true;
    // Neither side could go on: only the server's next event lets the client
    // go on, so wait for it.
    if (!moved) io_.run_one();
  }
  // The close made the rest of the server's work for this connection ready.
  while (io_.poll() > 0) {
  }
  ::close(fd);
}

void exchange(std::span<const std::uint8_t> bytes) {
  control_api().exchange(bytes);
}

}  // namespace ombrix::fuzz
