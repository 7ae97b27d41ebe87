// Arbitrary bytes as HTTP/1.1 requests on one connection to the real server.

#include <cstddef>
#include <cstdint>

#include "served.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ombrix::fuzz::exchange({data, size});
  return 0;
}
