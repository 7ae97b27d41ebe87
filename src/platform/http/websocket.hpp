#pragma once
// WebSocket framing (RFC 6455) for the server side, as pure functions over
// bytes: the reader turns what a client sent into whole messages, the writer
// makes the server's unmasked frames. No socket is touched here.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::http::websocket {

enum class Opcode : std::uint8_t {
  continuation = 0x0,
  text = 0x1,
  binary = 0x2,
  close = 0x8,
  ping = 0x9,
  pong = 0xa,
};

struct Limits {
  std::size_t frame = 16 * 1024 * 1024;    // the payload of one frame
  std::size_t message = 64 * 1024 * 1024;  // a whole message, its fragments joined
};

struct Message {
  Opcode kind = Opcode::binary;  // text, binary, close, ping or pong
  std::vector<std::uint8_t> payload;
};

// Reads client frames: masked, no extensions, control frames short and whole,
// fragments joined into one message, text checked to be UTF-8.
class Reader {
 public:
  explicit Reader(Limits limits = {}) : limits_(limits) {}

  struct Step {
    enum class What { need_more, message, fault } what = What::need_more;
    std::size_t used = 0;  // bytes of the input taken; the rest is offered again next time
    Message message;       // with What::message
    std::string fault;     // with What::fault: the connection must end
  };

  // Takes at most one frame from the front of `input`. A frame is taken only
  // once it is all there, so the caller keeps what was not used and appends.
  Step next(std::span<const std::uint8_t> input);

 private:
  Limits limits_;
  bool in_message_ = false;
  Opcode message_kind_ = Opcode::binary;
  std::vector<std::uint8_t> joined_;
};

// One final, unmasked frame as a server sends it.
std::vector<std::uint8_t> frame(Opcode kind, std::span<const std::uint8_t> payload);

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key.
std::string accept_key(std::string_view key);

}  // namespace ombrix::http::websocket
