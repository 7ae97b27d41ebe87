// The WebSocket reader from arbitrary client bytes. However the bytes arrive,
// piece by piece or all at once, it must read the same messages and stop at
// the same fault; and every message it reads, framed again by the writer and
// masked as a client would, must read back as itself.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/http/websocket.hpp"
#include "platform/text.hpp"

namespace {

using namespace ombrix::http::websocket;
using Bytes = std::vector<std::uint8_t>;

// Small limits, so that short inputs reach them.
constexpr Limits LIMITS{.frame = 4096, .message = 8192};

struct Outcome {
  std::vector<Message> messages;
  bool fault = false;
};

Outcome read_all(std::span<const std::uint8_t> input, std::size_t piece, Limits limits) {
  Reader reader(limits);
  Outcome out;
  Bytes buffer;
  std::size_t start = 0;
  std::size_t fed = 0;
  for (;;) {
    auto step = reader.next(std::span(buffer).subspan(start));
    if (step.used > buffer.size() - start) __builtin_trap();
    start += step.used;
    if (step.what == Reader::Step::What::fault) {
      if (step.fault.empty()) __builtin_trap();
      out.fault = true;
      return out;
    }
    if (step.what == Reader::Step::What::message) {
      out.messages.push_back(std::move(step.message));
      continue;
    }
    if (step.used > 0) continue;
    if (fed == input.size()) return out;
    const std::size_t n = std::min(piece, input.size() - fed);
    buffer.insert(buffer.end(), input.begin() + static_cast<std::ptrdiff_t>(fed),
                  input.begin() + static_cast<std::ptrdiff_t>(fed + n));
    fed += n;
  }
}

bool same(const Message& a, const Message& b) {
  return a.kind == b.kind && a.payload == b.payload;
}

// The server's frame as a client would send it: the mask bit set and the
// payload masked with a key.
Bytes masked(const Bytes& server_frame) {
  const std::size_t head = (server_frame[1] & 0x7f) == 126   ? 4
                           : (server_frame[1] & 0x7f) == 127 ? 10
                                                             : 2;
  const std::uint8_t key[4] = {0xa5, 0x01, 0x7e, 0xc3};
  Bytes out(server_frame.begin(), server_frame.begin() + static_cast<std::ptrdiff_t>(head));
  out[1] |= 0x80;
  out.insert(out.end(), key, key + 4);
  for (std::size_t i = head; i < server_frame.size(); ++i) {
    out.push_back(static_cast<std::uint8_t>(server_frame[i] ^ key[(i - head) & 3]));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the piece size of the arriving bytes.
  const std::size_t piece = data[0] % 64 + 1;
  const std::span<const std::uint8_t> input(data + 1, size - 1);

  const Outcome whole = read_all(input, input.size() + 1, LIMITS);
  const Outcome pieces = read_all(input, piece, LIMITS);
  if (whole.fault != pieces.fault || whole.messages.size() != pieces.messages.size()) {
    __builtin_trap();
  }
  for (std::size_t i = 0; i < whole.messages.size(); ++i) {
    const Message& message = whole.messages[i];
    if (!same(message, pieces.messages[i])) __builtin_trap();
    const std::string_view text(reinterpret_cast<const char*>(message.payload.data()),
                                message.payload.size());
    if (message.kind == Opcode::text && !ombrix::text::valid_utf8(text)) __builtin_trap();
    if (message.payload.size() > LIMITS.message) __builtin_trap();
    Reader again;
    const Bytes sent = masked(frame(message.kind, message.payload));
    auto step = again.next(sent);
    if (step.what != Reader::Step::What::message || step.used != sent.size() ||
        !same(step.message, message)) {
      __builtin_trap();
    }
  }
  return 0;
}
