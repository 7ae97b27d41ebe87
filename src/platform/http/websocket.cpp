/*
 * Parses client WebSocket frames and builds server ones. Reader::next checks a head (reserved
 * bits, opcode, mask, length, control rules, limits, fragment order) before waiting for its
 * payload, and consumes a frame only when it is whole. Data fragments are unmasked into joined_
 * until the final one hands back the message. Control frames pass straight through without
 * touching that state.
 */
#include "platform/http/websocket.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <optional>

#include "platform/text.hpp"

namespace ombrix::http::websocket {
namespace {

using Step = Reader::Step;

Step fault(std::string text) {
  Step step;
  step.what = Step::What::fault;
  step.fault = std::move(text);
  return step;
}

// Control opcodes are those with bit 0x8 set: close, ping and pong.
bool control(Opcode kind) {
  return (static_cast<std::uint8_t>(kind) & 0x8) != 0;
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool known(std::uint8_t code) {
  return code <= 0x2 || (code >= 0x8 && code <= 0xa);
}

// The payload length of a head whose seven-bit length is `length`, read from
// the extended length that follows it, with `at` moved past it; a step when
// the head is not whole yet or its length is not in its shortest form.
std::optional<Step> read_length(std::span<const std::uint8_t> input, std::uint64_t& length,
                                std::size_t& at) {
  // Example: 126 followed by bytes 0x01 0x2C gives 300, and the mask starts at 4; a value below
  // 126 should have used the seven-bit form.
  if (length == 126) {
    if (input.size() < 4) return Step{};
    length = (std::uint64_t{input[2]} << 8) | input[3];
    if (length < 126) return fault("length not in its shortest form");
    at = 4;
  } else if (length == 127) {
    if (input.size() < 10) return Step{};
    length = 0;
    for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | input[i];
    if (length >> 63) return fault("length with its top bit set");
    // Anything up to 0xffff belongs in the 16-bit form.
    if (length <= 0xffff) return fault("length not in its shortest form");
    at = 10;
  }
  return std::nullopt;
}

}  // namespace

Step Reader::next(std::span<const std::uint8_t> input) {
  if (input.size() < 2) return {};
  const std::uint8_t first = input[0];
  const std::uint8_t second = input[1];
  const bool fin = (first & 0x80) != 0;
  if ((first & 0x70) != 0) return fault("reserved bits set without an extension");
  const std::uint8_t code = first & 0x0f;
  if (!known(code)) return fault("unknown opcode");
  const auto kind = static_cast<Opcode>(code);
  if ((second & 0x80) == 0) return fault("client frame not masked");

  std::size_t at = 2;
  std::uint64_t length = second & 0x7f;
  if (auto unread = read_length(input, length, at)) return std::move(*unread);
  // These checks need only the head, so an oversized or misplaced frame fails before its payload
  // is waited for.
  if (control(kind) && (!fin || length > 125)) return fault("control frame fragmented or too long");
  if (length > limits_.frame) return fault("frame too long");
  if (!control(kind)) {
    if (kind == Opcode::continuation && !in_message_)
      return fault("continuation without a message");
    if (kind != Opcode::continuation && in_message_)
      return fault("new message inside a fragmented one");
    // The limit holds across fragments: with 80 bytes joined and a limit of 100, a 30-byte
    // fragment fails.
    if (joined_.size() + length > limits_.message) return fault("message too long");
  }
  // Until the head, the four mask bytes and the payload are all present, nothing is used and the
  // caller offers the same bytes again.
  if (input.size() < at + 4 + length) return {};

  const std::uint8_t* mask = input.data() + at;
  const std::uint8_t* data = mask + 4;
  const auto size = static_cast<std::size_t>(length);
  Step step;
  step.used = at + 4 + size;

  auto unmask_into = [&](std::vector<std::uint8_t>& out) {
    std::size_t base = out.size();
    out.resize(base + size);
    for (std::size_t i = 0; i < size; ++i) out[base + i] = data[i] ^ mask[i & 3];
  };

  // Control frames may come between fragments and leave joined_ and in_message_ untouched.
  if (control(kind)) {
    step.message.kind = kind;
    unmask_into(step.message.payload);
    if (kind == Opcode::close && step.message.payload.size() == 1) {
      return fault("close frame with a one-byte payload");
    }
    step.what = Step::What::message;
    return step;
  }
  if (kind != Opcode::continuation) {
    message_kind_ = kind;
    in_message_ = true;
  }
  unmask_into(joined_);
  // A fragment taken: need_more with used set, so the caller drops these bytes.
  if (!fin) return step;  // a fragment taken; its message goes on

  in_message_ = false;
  step.message.kind = message_kind_;
  step.message.payload = std::move(joined_);
  joined_ = {};
  // Checked on the joined message, as a code point may be split across fragments.
  if (step.message.kind == Opcode::text && !text::valid_utf8(as_text(step.message.payload))) {
    return fault("text message that is not UTF-8");
  }
  step.what = Step::What::message;
  return step;
}

// Always final and unmasked, with the length in its shortest form: 300 bytes of text give 0x81,
// 126, 0x01, 0x2C.
std::vector<std::uint8_t> frame(Opcode kind, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  out.reserve(payload.size() + 10);
  out.push_back(static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(kind)));
  const std::uint64_t size = payload.size();
  if (size < 126) {
    out.push_back(static_cast<std::uint8_t>(size));
  } else if (size <= 0xffff) {
    out.push_back(126);
    out.push_back(static_cast<std::uint8_t>(size >> 8));
    out.push_back(static_cast<std::uint8_t>(size));
  } else {
    out.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<std::uint8_t>(size >> shift));
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::string accept_key(std::string_view key) {
  std::string text(key);
  text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // Base64 of the 20-byte SHA-1 digest is 4 * (22 / 3) = 28 characters, plus the terminator
  // EVP_EncodeBlock writes.
  unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int size = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(size));
}

}  // namespace ombrix::http::websocket
