#pragma once
// The control API's server, started once per fuzzing process on a free
// loopback port with routes that decode their input as the API's own do, and
// one exchange over a real connection to it.

#include <cstddef>
#include <cstdint>
#include <span>

namespace ombrix::fuzz {

// Connects, writes every byte, ends the sending side and reads until the
// server closes the connection. The answer is thrown away: what counts is that
// the server neither crashes nor hangs.
void exchange(std::span<const std::uint8_t> bytes);

// The same exchange with another server on 127.0.0.1:<port>.
void exchange_on(std::uint16_t port, std::span<const std::uint8_t> bytes);

}  // namespace ombrix::fuzz
