// The WebSocket reader over client frames built by hand, byte by byte.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/http/websocket.hpp"

namespace ombrix::http::websocket {
namespace {

using Bytes = std::vector<std::uint8_t>;
using What = Reader::Step::What;

// Knobs for building unusual frames: fin clears the final-fragment bit, rsv fills bits 4 to 6 of
// the first byte, and masked = false leaves out both the mask bit and the key.
struct Shape {
  bool fin = true;
  std::uint8_t rsv = 0;
  bool masked = true;
  bool long_form = false;  // a 16-bit length even where 7 bits would do
};

// A client frame: masked with a fixed key unless the shape says otherwise.
Bytes client_frame(std::uint8_t opcode, const Bytes& payload, Shape shape = {}) {
  Bytes out;
  // First byte: 0x80 for a final fragment, the reserved bits shifted into bits 4 to 6, and the
  // opcode in the low four bits; {.rsv = 4} thus sets 0x40.
  out.push_back(static_cast<std::uint8_t>((shape.fin ? 0x80 : 0) | (shape.rsv << 4) | opcode));
  std::uint8_t mask_bit = shape.masked ? 0x80 : 0;
  std::size_t size = payload.size();
  // Lengths under 126 fit in the low seven bits. 126 announces a 16-bit big-endian length and 127
  // a 64-bit one; for example, 300 becomes 126, 0x01, 0x2c.
  if (size < 126 && !shape.long_form) {
    out.push_back(static_cast<std::uint8_t>(mask_bit | size));
  } else if (size <= 0xffff) {
    out.push_back(mask_bit | 126);
    out.push_back(static_cast<std::uint8_t>(size >> 8));
    out.push_back(static_cast<std::uint8_t>(size));
  } else {
    out.push_back(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<std::uint8_t>(size >> shift));
  }
  const std::uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
  if (shape.masked) out.insert(out.end(), key, key + 4);
  for (std::size_t i = 0; i < size; ++i) {
    // Masking XORs payload byte i with key[i mod 4], which i & 3 computes.
    out.push_back(shape.masked ? static_cast<std::uint8_t>(payload[i] ^ key[i & 3]) : payload[i]);
  }
  return out;
}

Bytes text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Reads every message from `input`, stopping at the first fault.
struct Read {
  std::vector<Message> messages;
  std::string fault;
  // Bytes left unconsumed when reading stopped; 0 means the reader used the whole input.
  std::size_t left = 0;
};

Read read_all(const Bytes& input, Limits limits = {}) {
  Reader reader(limits);
  Read read;
  std::size_t at = 0;
  // The loop ends on a fault or when the reader asks for more without consuming anything. Any step
  // that consumed bytes is followed by another call on the rest.
  for (;;) {
    auto step = reader.next(std::span(input).subspan(at));
    at += step.used;
    if (step.what == What::fault) {
      read.fault = step.fault;
      break;
    }
    if (step.what == What::message) read.messages.push_back(std::move(step.message));
    if (step.what == What::need_more && step.used == 0) break;
  }
  read.left = input.size() - at;
  return read;
}

TEST(WebSocketReader, TakesMessages) {
  // 70000 bytes exceeds 0xffff and forces the 64-bit length form, while 300 bytes takes the 16-bit
  // form.
  Bytes picture(70000);
  for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<std::uint8_t>(i * 13);
  Bytes medium(300, 0xab);
  struct Case {
    const char* name;
    Bytes input;
    std::vector<std::pair<Opcode, Bytes>> messages;
  };
  const std::vector<Case> cases = {
      {"short binary",
       client_frame(0x2, {0xff, 0xd8, 0, 0}),
       {{Opcode::binary, {0xff, 0xd8, 0, 0}}}},
      {"empty binary", client_frame(0x2, {}), {{Opcode::binary, {}}}},
      {"16-bit length", client_frame(0x2, medium), {{Opcode::binary, medium}}},
      {"64-bit length", client_frame(0x2, picture), {{Opcode::binary, picture}}},
      {"text", client_frame(0x1, text("héllo")), {{Opcode::text, text("héllo")}}},
      {"fragments joined around a ping",
       join({client_frame(0x2, {1, 2}, {.fin = false}), client_frame(0x9, text("p")),
             client_frame(0x0, {3}, {.fin = false}), client_frame(0x0, {4, 5})}),
       {{Opcode::ping, text("p")}, {Opcode::binary, {1, 2, 3, 4, 5}}}},
      {"pong and close",
       join({client_frame(0xa, {}), client_frame(0x8, {0x03, 0xe8})}),
       {{Opcode::pong, {}}, {Opcode::close, {0x03, 0xe8}}}},
      {"two in one read",
       join({client_frame(0x2, {9}), client_frame(0x2, {8})}),
       {{Opcode::binary, {9}}, {Opcode::binary, {8}}}},
  };
  // Every case must also consume all input with no fault. In the fragment case the ping between
  // fragments comes out first, and the fragments join under the first fragment's binary opcode.
  for (const auto& c : cases) {
    auto read = read_all(c.input);
    EXPECT_EQ(read.fault, "") << c.name;
    EXPECT_EQ(read.left, 0U) << c.name;
    ASSERT_EQ(read.messages.size(), c.messages.size()) << c.name;
    for (std::size_t i = 0; i < c.messages.size(); ++i) {
      EXPECT_EQ(read.messages[i].kind, c.messages[i].first) << c.name;
      EXPECT_EQ(read.messages[i].payload, c.messages[i].second) << c.name;
    }
  }
}

TEST(WebSocketReader, RefusesWhatTheProtocolForbids) {
  // Frames may carry at most 100 bytes and a joined message at most 150. A 101-byte frame breaks
  // the first limit, and 100 + 51 = 151 breaks the second, while 100 + 50 = 150 is accepted below.
  const Limits small{.frame = 100, .message = 150};
  struct Case {
    const char* name;
    Bytes input;
    Limits limits;
  };
  // Control frames must be final, at most 125 bytes and, for close, not one byte long. Lengths
  // must use the shortest form. Text must be valid UTF-8, so a lead byte without its continuation,
  // the surrogate sequence 0xed 0xa0 0x80 and a three-byte sequence cut after two bytes are all
  // faults.
  const std::vector<Case> cases = {
      {"unmasked", client_frame(0x2, {1}, {.masked = false}), {}},
      {"reserved bit", client_frame(0x2, {1}, {.rsv = 4}), {}},
      {"unknown opcode", client_frame(0x3, {1}), {}},
      {"control opcode 0xb", client_frame(0xb, {}), {}},
      {"continuation first", client_frame(0x0, {1}), {}},
      {"new message inside another",
       join({client_frame(0x2, {1}, {.fin = false}), client_frame(0x2, {2})}),
       {}},
      {"fragmented ping", client_frame(0x9, {1}, {.fin = false}), {}},
      {"long ping", client_frame(0x9, Bytes(126, 1)), {}},
      {"one-byte close", client_frame(0x8, {1}), {}},
      {"length not shortest", client_frame(0x2, {1, 2}, {.long_form = true}), {}},
      {"text not UTF-8", client_frame(0x1, {0xc3, 0x28}), {}},
      {"text with a surrogate", client_frame(0x1, {0xed, 0xa0, 0x80}), {}},
      {"text cut inside a character", client_frame(0x1, {'a', 0xe2, 0x82}), {}},
      {"frame over the limit", client_frame(0x2, Bytes(101, 0)), small},
      {"message over the limit",
       join({client_frame(0x2, Bytes(100, 0), {.fin = false}), client_frame(0x0, Bytes(51, 0))}),
       small},
  };
  for (const auto& c : cases) {
    EXPECT_NE(read_all(c.input, c.limits).fault, "") << c.name;
  }
  // At the limits exactly, both are taken.
  auto fits = read_all(
      join({client_frame(0x2, Bytes(100, 0), {.fin = false}), client_frame(0x0, Bytes(50, 0))}),
      small);
  EXPECT_EQ(fits.fault, "");
  ASSERT_EQ(fits.messages.size(), 1U);
  EXPECT_EQ(fits.messages[0].payload.size(), 150U);
}

TEST(WebSocketReader, WaitsForAWholeFrame) {
  // The frame is 308 bytes: 2 header bytes, 2 length bytes, a 4-byte key and 300 payload bytes.
  Bytes whole = client_frame(0x2, Bytes(300, 7));
  Reader reader;
  // Cuts at 0, 1, 3, 7 and 307 stop before the header, inside the extended length, inside the key
  // and one byte short of the payload. Each must consume nothing, so the same reader can then take
  // the whole frame.
  for (std::size_t cut :
       {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{7}, whole.size() - 1}) {
    auto step = reader.next(std::span(whole).first(cut));
    EXPECT_EQ(step.what, What::need_more) << cut;
    EXPECT_EQ(step.used, 0U) << cut;
  }
  auto step = reader.next(whole);
  EXPECT_EQ(step.what, What::message);
  EXPECT_EQ(step.used, whole.size());
  EXPECT_EQ(step.message.payload, Bytes(300, 7));
}

// Server frames carry no mask bit and no key; 0x8a is a final pong. 125 fits in seven bits, 126
// needs the 16-bit form, and 65536 (0x10000) needs the 64-bit form 0, 0, 0, 0, 0, 1, 0, 0.
TEST(WebSocketWriter, WritesServerFramesUnmasked) {
  struct Case {
    std::size_t size;
    Bytes head;
  };
  for (const Case& c : {
           Case{0, {0x8a, 0x00}},
           Case{125, {0x8a, 125}},
           Case{126, {0x8a, 126, 0x00, 126}},
           Case{65536, {0x8a, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
       }) {
    Bytes payload(c.size, 0x5a);
    Bytes out = frame(Opcode::pong, payload);
    ASSERT_EQ(out.size(), c.head.size() + c.size) << c.size;
    // The cast turns the unsigned head size into a signed iterator offset.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(c.head.size())), c.head) << c.size;
    EXPECT_EQ(Bytes(out.begin() + static_cast<long>(c.head.size()), out.end()), payload);
  }
}

// A fixed client key and the accept value expected for it; any change to how accept_key derives
// its answer alters this string.
TEST(WebSocketHandshake, AcceptKeyOfTheProtocolsExample) {
  EXPECT_EQ(accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
}  // namespace ombrix::http::websocket
