// The request decoders and the guard's tests of Host and Origin.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "api/ask.hpp"
#include "api/guard.hpp"
#include "platform/http/decode.hpp"
#include "support/probe.hpp"

namespace ombrix::http {
namespace {

using api::APP_ORIGIN;
using api::guard;
using api::loopback_authority;
using api::trusted_origin;
using ombrix::testing::Probe;

// Each case pairs a Content-Type value with whether json_content_type must accept it. Going by the
// table, the type, subtype and parameter names match in any case and surrounding spaces are
// allowed. A subtype ending in "+json" counts only with a non-empty part before the plus. Refusal
// follows from a parameter with no value, trailing words, control bytes, non-ASCII bytes, or a
// missing type or subtype.
TEST(JsonContentType, AcceptsJsonAndJsonSuffixesOnly) {
  struct Case {
    const char* value;
    bool accepted;
  };
  const Case cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=\"utf-8\"", true},
      {"APPLICATION/JSON", true},
      {"Application/Json ; Charset=UTF-8", true},
      {"application/vnd.x+json", true},
      {"application/problem+JSON", true},
      {" application/json ", true},
      {"", false},
      {"text/plain", false},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/json-seq", false},
      {"application/x-www-form-urlencoded", false},
      {"application/+json", false},
      {"application/json garbage", false},
      {"application/json; charset", false},
      {"application/json\x01", false},
      {"application/json; name=caf\xc3\xa9", false},
      {"application", false},
      {"/json", false},
  };
  for (const Case& c : cases) {
    // The value is printed between quotes so a failure shows leading or trailing spaces and the
    // empty string.
    EXPECT_EQ(json_content_type(c.value), c.accepted) << '"' << c.value << '"';
  }
}

// Bodies decode into Probe. Status 0 means decoding must succeed with name "a"; otherwise the
// reply must carry that status and begin with the prefix. Per the table, text after one complete
// value is ignored, so "5 {" fails only because 5 is not an object (422). A missing name, a string
// width, a duplicate key and an out-of-range width are shape faults. An unknown key may hold 1e400
// and width may be -0.
TEST(JsonBody, SyntaxFaultsGive400AndShapeFaults422) {
  struct Case {
    const char* body;
    unsigned status;  // 0: decoded
    const char* prefix;
  };
  // The 400 cases with a duplicate key or a string width show that the whole text is checked as
  // JSON before any shape fault is reported.
  const Case cases[] = {
      {"{\"name\":\"a\",\"width\":640}", 0, ""},
      {"{\"name\":\"a\"} and then some text", 0, ""},
      {"", 400, "Failed to parse the request body as JSON: "},
      {"{\"name\":\"a\"", 400, "Failed to parse the request body as JSON: "},
      {"{\"name\":\"a\",\"width\":\"640\"}", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"{\"width\":1}", 422, "Failed to deserialize the JSON body into the target type: "},
      {"{\"name\":\"a\",\"name\":\"b\"}", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"{\"width\":-0,\"name\":\"a\",\"other\":1e400}", 0, ""},
      {"{\"name\":\"a\",\"width\":1e400}", 422,
       "Failed to deserialize the JSON body into the target type: "},
      // Malformed text answers 400 even where a shape fault comes first.
      {"{\"width\":\"x\"", 400, "Failed to parse the request body as JSON: "},
      {"{\"width\":1,\"width\":2", 400, "Failed to parse the request body as JSON: "},
      {"{\"name\":{\"a\":}}", 400, "Failed to parse the request body as JSON: "},
      {"{\"name\":5,\"x\":[1,]}", 400, "Failed to parse the request body as JSON: "},
      {"5 {", 422, "Failed to deserialize the JSON body into the target type: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Request request;
    request.body = c.body;
    auto decoded = decode_json<Probe>(request);
    if (c.status == 0) {
      // On an unexpected failure the rejection's body is printed, since it holds the reader's own
      // description.
      ASSERT_TRUE(decoded.ok()) << decoded.error().body;
      EXPECT_EQ(decoded->name, "a");
      continue;
    }
    ASSERT_FALSE(decoded.ok());
    const Reply& reply = decoded.error();
    EXPECT_EQ(reply.status, c.status);
    // Both kinds of rejection are plain text, not JSON.
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(reply.body.starts_with(c.prefix)) << reply.body;
    // The body must run past the prefix, so every rejection carries some description from the
    // reader after it.
    EXPECT_GT(reply.body.size(), std::string_view(c.prefix).size()) << "no description";
  }
}

// json_rejection picks the status from the fault kind alone, syntax to 400 and shape to 422. It
// appends the fault's text to a fixed prefix without altering it.
TEST(JsonBody, TheReadersDescriptionFollowsThePrefixUnchanged) {
  Reply syntax = json_rejection({json::Fault::Kind::syntax, "EOF at line 1 column 2"});
  EXPECT_EQ(syntax.status, 400u);
  EXPECT_EQ(syntax.body, "Failed to parse the request body as JSON: EOF at line 1 column 2");
  Reply shape = json_rejection({json::Fault::Kind::shape, "width: expected an integer"});
  EXPECT_EQ(shape.status, 422u);
  EXPECT_EQ(shape.body,
            "Failed to deserialize the JSON body into the target type: width: expected an "
            "integer");
}

// Per the table, parse_form splits on '&' and drops empty segments. The first '=' divides key from
// value, and a segment without '=' gets an empty value. A '+' becomes a space, and percent escapes
// decode in either case of hex digit. An escape cut short or holding non-hex digits stays as
// written. Order and repeated keys are kept.
TEST(FormDecoding, SplitsPairsAndDecodesEscapes) {
  using Pairs = FormPairs;
  struct Case {
    const char* text;
    Pairs pairs;
  };
  const Case cases[] = {
      {"", {}},
      {"device=0", {{"device", "0"}}},
      {"device=0&width=640&height=480", {{"device", "0"}, {"width", "640"}, {"height", "480"}}},
      {"a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
      {"flag", {{"flag", ""}}},
      {"k=", {{"k", ""}}},
      {"=v", {{"", "v"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"device=net%3Aphone+1", {{"device", "net:phone 1"}}},
      {"d=%e2%80%94", {{"d", "\xe2\x80\x94"}}},
      {"p=100%&q=%4", {{"p", "100%"}, {"q", "%4"}}},
      {"p=%zz", {{"p", "%zz"}}},
      {"a%2Bb=%2b", {{"a+b", "+"}}},
      {"x=1&x=2", {{"x", "1"}, {"x", "2"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_form(c.text), c.pairs) << c.text;
  }
}

// Pairs are split and decoded as bytes; only a value that a record takes
// must be text, so keys no record reads are ignored whatever they hold.
TEST(FormDecoding, OnlyTheValuesTakenMustBeUtf8) {
  // Bytes that are not UTF-8 come through parse_form unchanged, in keys as well as values.
  EXPECT_EQ(parse_form("d=%ff&%80=%c3"), (FormPairs{{"d", "\xff"}, {"\x80", "\xc3"}}));
  // Each value of t is bytes that are not valid UTF-8: a lone 0xFF, a cut-short two-byte sequence,
  // an overlong encoding, an encoded surrogate, and a code point above U+10FFFF. Each one fails
  // naming t, even when a valid name comes before it.
  for (const char* text : {"t=%ff", "t=%c3", "t=%c0%80", "t=%ed%a0%80", "name=x&t=%F4%90%80%80"}) {
    auto picked = pick_fields(parse_form(text), {{"t", true}, {"name", false}});
    ASSERT_FALSE(picked.ok()) << text;
    EXPECT_EQ(picked.error(), "invalid UTF-8 in field `t`") << text;
  }
  // Only t is asked for, so the bad bytes in nonce's value and in the other keys never fail. The
  // result is read by the position of the asked field.
  auto picked = pick_fields(parse_form("nonce=%FF&%FE=%C0&t=ok&x%80=1"), {{"t", true}});
  ASSERT_TRUE(picked.ok()) << picked.error();
  EXPECT_EQ(picked.value()[0], "ok");
}

// The query of the frame and controls routes.
TEST(AskQuery, UnknownKeysAreIgnoredAndOnlyItsOwnFieldsCanFail) {
  // decode_ask reads device, width and height as optional fields, and keys it does not know are
  // ignored even when repeated or not UTF-8. "%2B480" decodes to "+480", which parses as 480, and
  // "0007" parses as 7. 4294967296 is one past the largest uint32_t, so it overflows. A known
  // field given twice fails even when both values match.
  struct Case {
    const char* query;
    std::optional<std::string> device;
    std::optional<std::uint32_t> width, height;
    const char* fault;  // nullptr: decoded
  };
  const Case cases[] = {
      {"", std::nullopt, std::nullopt, std::nullopt, nullptr},
      {"device=0&width=640&height=%2B480", "0", 640, 480, nullptr},
      {"device=", "", std::nullopt, std::nullopt, nullptr},
      {"nonce=%FF&device=net%3Aph+1", "net:ph 1", std::nullopt, std::nullopt, nullptr},
      {"%FF=%FE&nonce=%C0%80&nonce=2&width=0007", std::nullopt, 7, std::nullopt, nullptr},
      {"device=%E2%80%94", "\xE2\x80\x94", std::nullopt, std::nullopt, nullptr},
      {"device=%FF", {}, {}, {}, "invalid UTF-8 in field `device`"},
      {"device=0&device=%FF", {}, {}, {}, "duplicate field `device`"},
      {"width=%FF", {}, {}, {}, "width: invalid digit found in string"},
      {"height=4294967296", {}, {}, {}, "height: number too large to fit in target type"},
      {"width=1&width=1", {}, {}, {}, "duplicate field `width`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Request request;
    request.query = c.query;
    auto ask = api::decode_ask(request);
    if (c.fault != nullptr) {
      ASSERT_FALSE(ask.ok());
      EXPECT_EQ(ask.error().status, 400u);
      // Every query fault answers 400 with the same prefix ahead of the field's message.
      EXPECT_EQ(ask.error().body, std::string("Failed to deserialize query string: ") + c.fault);
      continue;
    }
    ASSERT_TRUE(ask.ok()) << ask.error().body;
    EXPECT_EQ(ask->device, c.device);
    EXPECT_EQ(ask->width, c.width);
    EXPECT_EQ(ask->height, c.height);
  }
}

// query_rejection wraps a field message into the same 400 plain-text reply that decode_ask returns
// above.
TEST(FormDecoding, RejectionNamesTheQueryString) {
  Reply reply = query_rejection("width: invalid digit found in string");
  EXPECT_EQ(reply.status, 400u);
  EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.body, "Failed to deserialize query string: width: invalid digit found in string");
}

TEST(Guard, AuthorityMustNameLoopback) {
  for (const char* host : {"127.0.0.1", "127.0.0.1:7777", "localhost", "LOCALHOST:1", "LocalHost",
                           "[::1]", "[::1]:80", "localhost:"}) {
    EXPECT_TRUE(loopback_authority(host)) << host;
  }
  for (const char* host :
       {"evil.example", "127.0.0.1.nip.io", "0.0.0.0", "127.0.0.2", "localhost.", "localhost:x",
        "localhost:80:80", "[::2]", "[::1", "[::1]x", "user@localhost", "127.0.0.1 ", ""}) {
    EXPECT_FALSE(loopback_authority(host)) << host;
  }
}

TEST(Guard, OriginMustBeOursOrALoopbackPage) {
  for (const char* origin : {"http://127.0.0.1:5173", "http://127.0.0.1", "http://localhost",
                             "http://localhost:7777", "HTTP://LOCALHOST"}) {
    EXPECT_TRUE(trusted_origin(origin)) << origin;
  }
  EXPECT_TRUE(trusted_origin(APP_ORIGIN));
  for (const char* origin : {"https://evil.example", "null", "", "http://localhost.evil.example",
                             "http://127.0.0.1.evil", "https://localhost", "http://localhost:",
                             "http://localhost/", "http://localhost:80/x", "http://[::1]",
                             "http://evil.example#http://localhost", "ws://localhost"}) {
    EXPECT_FALSE(trusted_origin(origin)) << origin;
  }
}

TEST(Guard, RefusalNamesTheOriginAsJson) {
  Request request;
  request.headers.add("Origin", "https://a\"b.example");
  // This request has an Origin but no Host, so the refusal comes from the origin check. The
  // origin's quote comes back escaped inside the JSON string.
  auto refused = guard(request);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 403u);
  EXPECT_EQ(refused->body,
            "{\"error\":\"Ombrix does not answer web pages from https://a\\\"b.example.\"}");

  Request addressed;
  addressed.headers.add("host", "evil.example:7777");
  auto host_refused = guard(addressed);
  ASSERT_TRUE(host_refused.has_value());
  EXPECT_EQ(host_refused->body,
            "{\"error\":\"Ombrix only answers requests addressed to 127.0.0.1 or localhost.\"}");

  Request plain;
  // A request with neither header is admitted, and so is an empty Host value.
  EXPECT_FALSE(guard(plain).has_value());
  plain.headers.add("Host", "");
  EXPECT_FALSE(guard(plain).has_value());
}

}  // namespace
}  // namespace ombrix::http
