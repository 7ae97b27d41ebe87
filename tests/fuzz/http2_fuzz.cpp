// Arbitrary bytes as HTTP/2 frames after the client preface, on one connection
// to the real server.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "served.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr char preface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  std::vector<std::uint8_t> bytes(preface, preface + sizeof preface - 1);
  bytes.insert(bytes.end(), data, data + size);
  ombrix::fuzz::exchange(bytes);
  return 0;
}
