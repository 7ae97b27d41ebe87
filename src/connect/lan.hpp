#pragma once
// This machine's address on the local network: the one the phone can reach.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace ombrix::connect {

using Ipv4 = std::array<std::uint8_t, 4>;

// The local address that the system's routing picks for traffic leaving the
// machine, found by connecting a UDP socket (which sends nothing). None when
// there is no such route, or when it is a loopback address.
std::optional<Ipv4> lan_address();

std::string dotted(const Ipv4& address);

}  // namespace ombrix::connect
