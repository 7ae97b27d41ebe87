/*
 * Finds this machine's IPv4 address by having the kernel route a UDP socket toward an outside
 * address, then reading back the source address it bound; also formats addresses as dotted text.
 */
#include "connect/lan.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace ombrix::connect {
namespace {

// A routable public address outside any local network: only its route is asked for.
constexpr std::uint8_t PROBE[4] = {192, 0, 2, 1};

// Closes the descriptor when it leaves scope, so each early return in lan_address releases the
// socket.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_in address_of(const std::uint8_t (&octets)[4], std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  std::memcpy(&address.sin_addr, octets, 4);
  return address;
}

}  // namespace

std::optional<Ipv4> lan_address() {
  Fd socket{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (socket.fd < 0) return std::nullopt;
  sockaddr_in any = address_of({0, 0, 0, 0}, 0);
  if (::bind(socket.fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  sockaddr_in probe = address_of(PROBE, 80);
  int done = 0;
  // Retried while a signal interrupts the call; any other failure means there is no route.
  do {
    done = ::connect(socket.fd, reinterpret_cast<sockaddr*>(&probe), sizeof probe);
  } while (done != 0 && errno == EINTR);
  if (done != 0) return std::nullopt;
  sockaddr_in local{};
  socklen_t size = sizeof local;
  if (::getsockname(socket.fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    return std::nullopt;
  }
  Ipv4 octets;
  std::memcpy(octets.data(), &local.sin_addr, 4);
  // Refuses every 127.x.x.x address, not only 127.0.0.1.
  if (octets[0] == 127) return std::nullopt;
  return octets;
}

std::string dotted(const Ipv4& address) {
  return std::to_string(address[0]) + '.' + std::to_string(address[1]) + '.' +
         std::to_string(address[2]) + '.' + std::to_string(address[3]);
}

}  // namespace ombrix::connect
