// The query and form decoders from arbitrary text: the form pairs, a request
// target split into path and query, and the device query of the frame route.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/ask.hpp"
#include "platform/http/decode.hpp"
#include "platform/http/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ombrix;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)http::parse_form(text);

  http::Request request;
  request.method = "GET";
  request.set_target(text);
  if (request.path.size() > text.size()) __builtin_trap();
  const auto ask = api::decode_ask(request);
  if (!ask.ok() && ask.error().status != 400) __builtin_trap();

  request.query = std::string(text);
  (void)api::decode_ask(request);
  return 0;
}
