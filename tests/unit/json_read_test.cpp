// The record reader: strict JSON, the record rules, and where faults are told.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "api/bodies.hpp"
#include "api/records_json.hpp"
#include "platform/json/read.hpp"

namespace {

// Covers the field types the records use beyond the three kept ones.
struct Sample {
  // The defaults delta -5 and note "preset" are non-empty on purpose, so the cases can tell an
  // absent field, which keeps its default, from null, which clears it.
  std::string text;
  std::int64_t delta = -5;
  std::uint64_t big = 0;
  std::optional<std::string> note = "preset";
  std::optional<std::uint32_t> size;
  std::vector<ombrix::api::Source> list;

  bool operator==(const Sample&) const = default;
};

}  // namespace

// The order of list is also the order of positions in the array form. In ["t",1,2,null,3,[...]],
// the positions fill text, delta, big, note, size and list in turn. required makes a missing text
// a shape fault.
template <>
struct ombrix::json::Fields<Sample> {
  static constexpr std::string_view name = "Sample";
  static constexpr auto list = std::tuple{
      required("text", &Sample::text), field("delta", &Sample::delta), field("big", &Sample::big),
      field("note", &Sample::note),    field("size", &Sample::size),   field("list", &Sample::list),
  };
};

namespace {

using ombrix::api::Settings;
using ombrix::api::Source;
using ombrix::api::Store;
using ombrix::json::Fault;
using ombrix::json::read_document;
using ombrix::json::read_first_value;

// Collapses a read result into three outcomes; any fault that is not syntax counts as shape.
enum class Outcome { ok, syntax, shape };

// Returns strings so that a mismatched EXPECT_EQ prints names rather than enum values.
std::string describe(Outcome outcome) {
  switch (outcome) {
    case Outcome::ok:
      return "ok";
    case Outcome::syntax:
      return "syntax";
    case Outcome::shape:
      return "shape";
  }
  return "?";
}

template <class T>
Outcome outcome_of(const ombrix::json::ReadResult<T>& result) {
  if (result.ok()) return Outcome::ok;
  return result.error().kind == Fault::Kind::syntax ? Outcome::syntax : Outcome::shape;
}

// expected defaults to a value-initialised record, so an ok case given without a value expects
// every field at its default.
template <class T>
struct Case {
  std::string text;
  Outcome outcome;
  T expected = {};
};

// Reads every text as a whole document and compares kind and value.
template <class T>
void check_documents(const std::vector<Case<T>>& cases) {
  for (const auto& c : cases) {
    const auto result = read_document<T>(c.text);
    EXPECT_EQ(describe(outcome_of(result)), describe(c.outcome))
        << "text: " << c.text << "\n"
        << (result.ok() ? "" : result.error().description);
    // The value is compared only when both sides are ok; a wrong outcome has already been reported
    // above.
    if (c.outcome == Outcome::ok && result.ok()) {
      EXPECT_EQ(*result, c.expected) << c.text;
    }
  }
}

Settings with_width(std::uint32_t width) {
  Settings settings;
  settings.width = width;
  return settings;
}

TEST(JsonRead, SettingsDocuments) {
  Settings device_zero;
  device_zero.device = "0";
  // The aggregate order is device, width, height, focusOnStart, startMinimised, the same order the
  // array form uses.
  Settings full{"cam", 640, 480, true, true};
  Settings escaped;
  // The explicit length 17 keeps the bytes after the embedded NUL. The bytes are the decoded form
  // of the escapes in the matching case, ending with two UTF-8 sequences of 2 and 4 bytes.
  escaped.device = std::string("a\0b\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80", 17);

  const std::vector<Case<Settings>> cases = {
      // Whole-document text rules.
      {"", Outcome::syntax},
      {" \t\r\n", Outcome::syntax},
      {"{", Outcome::syntax},
      {"{}", Outcome::ok},
      {" \r\n\t{} \n", Outcome::ok},
      {"{} {}", Outcome::syntax},
      {"{}x", Outcome::syntax},
      {"\xEF\xBB\xBF{}", Outcome::syntax},
      {"{}\f", Outcome::syntax},
      {"/* note */ {}", Outcome::syntax},
      {"{} // note", Outcome::syntax},
      {"{\"width\": 640,}", Outcome::syntax},
      {"[\"a\",]", Outcome::syntax},
      {"{,}", Outcome::syntax},
      {"{\"width\" 640}", Outcome::syntax},
      {"{\"width\": 640 \"height\": 1}", Outcome::syntax},
      {"{width: 640}", Outcome::syntax},
      {"{'device': ''}", Outcome::syntax},
      {"{\"device\": tru}", Outcome::syntax},
      {"{\"device\": nul}", Outcome::syntax},
      // Values that are not records.
      {"5", Outcome::shape},
      {"null", Outcome::shape},
      {"true", Outcome::shape},
      {"\"text\"", Outcome::shape},
      // Object form.
      {R"({"width":640})", Outcome::ok, with_width(640)},
      {R"({"device":"cam","width":640,"height":480,"focusOnStart":true,"startMinimised":true})",
       Outcome::ok, full},
      {R"({"startMinimised":true,"focusOnStart":true,"height":480,"width":640,"device":"cam"})",
       Outcome::ok, full},
      {R"({"width":640,"width":640})", Outcome::shape},
      {R"({"Width":640})", Outcome::ok},
      {R"({"wid\u0074h":640})", Outcome::ok, with_width(640)},
      {R"({"other":{"a":[1,2.5e-3,{"b":null}],"c":"x"},"width":5,"other":true})", Outcome::ok,
       with_width(5)},
      {R"({"":0})", Outcome::ok},
      {R"({"device":null})", Outcome::shape},
      {R"({"device":5})", Outcome::shape},
      {R"({"device":"\u0000\u0061"})", Outcome::ok, Settings{std::string("\0a", 2)}},
      {R"({"device":"a\u0000b\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})", Outcome::ok, escaped},
      {R"({"focusOnStart":1})", Outcome::shape},
      {R"({"focusOnStart":"true"})", Outcome::shape},
      // Unsigned 32-bit numbers.
      {R"({"width":0})", Outcome::ok, with_width(0)},
      {R"({"width":4294967295})", Outcome::ok, with_width(4294967295u)},
      {R"({"width":4294967296})", Outcome::shape},
      {R"({"width":18446744073709551616})", Outcome::shape},
      {R"({"width":1920.0})", Outcome::shape},
      {R"({"width":-1})", Outcome::shape},
      {R"({"width":-0})", Outcome::ok, with_width(0)},
      {R"({"width":1e3})", Outcome::shape},
      {R"({"width":"640"})", Outcome::shape},
      {R"({"width":null})", Outcome::shape},
      {R"({"width":01})", Outcome::syntax},
      {R"({"width":+1})", Outcome::syntax},
      {R"({"width":.5})", Outcome::syntax},
      {R"({"width":1.})", Outcome::syntax},
      {R"({"width":1e})", Outcome::syntax},
      {R"({"width":-})", Outcome::syntax},
      // A number beyond any double is well-formed: a fault only of a field that reads it.
      {R"({"width":1e400})", Outcome::shape},
      {"{\"width\":" + std::string(400, '9') + "}", Outcome::shape},
      {R"({"other":-1.5E+400,"width":2})", Outcome::ok, with_width(2)},
      {R"({"other":[1e999999999999999999]})", Outcome::ok},
      {"{\"other\":" + std::string(400, '9') + "}", Outcome::ok},
      {R"({"other":1e-400,"width":2})", Outcome::ok, with_width(2)},
      {R"({"other":-0.0e-0,"width":-0})", Outcome::ok, with_width(0)},
      // Array form.
      {"[]", Outcome::ok},
      {R"(["0"])", Outcome::ok, device_zero},
      {R"(["cam",640,480,true,true])", Outcome::ok, full},
      {R"(["cam",640,480,true,true,false])", Outcome::shape},
      {R"([null])", Outcome::shape},
      {R"([640])", Outcome::shape},
      // Strings: escapes and UTF-8.
      {"{\"device\":\"\xC3\xA9\"}", Outcome::ok, Settings{"\xC3\xA9"}},
      {"{\"device\":\"\xFF\"}", Outcome::syntax},
      {"{\"device\":\"\xC3\"}", Outcome::syntax},
      {"{\"device\":\"\xC0\xAF\"}", Outcome::syntax},
      {"{\"device\":\"\xED\xA0\x80\"}", Outcome::syntax},
      {"{\"device\":\"\xF4\x90\x80\x80\"}", Outcome::syntax},
      {"{\"other\":\"\xFF\"}", Outcome::syntax},
      {"{\"\xFF\":1}", Outcome::syntax},
      {"{\"device\":\"a\tb\"}", Outcome::syntax},
      {R"({"device":"\x"})", Outcome::syntax},
      {R"({"device":"\u12"})", Outcome::syntax},
      {R"({"device":"\ud83d"})", Outcome::syntax},
      {R"({"device":"\ude00"})", Outcome::syntax},
      {R"({"device":"\ud83d\u0041"})", Outcome::syntax},
      {R"({"device":"abc)", Outcome::syntax},
      // Malformed text anywhere outranks a value of the wrong shape before it.
      {R"({"width":"x", oops)", Outcome::syntax},
      {R"({"width":"x")", Outcome::syntax},
      {R"({"width":1,"width":2)", Outcome::syntax},
      {R"({"device":{"a":}})", Outcome::syntax},
      {R"({"device":5,"other":[1,]})", Outcome::syntax},
      {"{\"device\":5,\"other\":\"\xFF\"}", Outcome::syntax},
      {R"({"width":"x"} x)", Outcome::syntax},
      {R"(["cam",640,480,true,true,false,})", Outcome::syntax},
      {R"({"width":01, "device":null})", Outcome::syntax},
      {R"({"width":1, "width": 01})", Outcome::syntax},
      {R"({"device":"\x", "width":"x"})", Outcome::syntax},
      {R"({"width":1,"width":2})", Outcome::shape},
      {R"({"device":{"a":}}x)", Outcome::syntax},
  };
  // Each text is read as a whole document, so anything after the value is itself a fault.
  check_documents(cases);
}

TEST(JsonRead, StoreDocuments) {
  // No restore token, and one source with a name and a url.
  const Store one{std::nullopt, {{"cam", "http://cam"}}};
  // A source may be an object with any member order and unknown members, or an array of exactly
  // two strings, and one list may mix both. A null token leaves nullopt, as an absent one does. A
  // missing url, a wrong element count and a null or non-array sources are all shape faults.
  const std::vector<Case<Store>> cases = {
      {"{}", Outcome::ok},
      {"[]", Outcome::ok},
      {R"({"screenRestoreToken":""})", Outcome::ok, Store{"", {}}},
      {R"({"screenRestoreToken":null})", Outcome::ok},
      {R"(["tok"])", Outcome::ok, Store{"tok", {}}},
      {R"([null,[["cam","http://cam"]]])", Outcome::ok, one},
      {R"({"sources":[["cam","http://cam"]]})", Outcome::ok, one},
      {R"({"sources":[{"name":"cam","url":"http://cam","note":"x"}]})", Outcome::ok, one},
      {R"({"sources":[{"url":"http://cam","name":"cam"}]})", Outcome::ok, one},
      {R"({"sources":[{"name":"a","url":"b"},["c","d"]]})", Outcome::ok,
       Store{std::nullopt, {{"a", "b"}, {"c", "d"}}}},
      {R"({"screenRestoreToken":"t","sources":[{"name":"cam"}]})", Outcome::shape},
      {R"({"sources":[{"url":"x"}]})", Outcome::shape},
      {R"({"sources":[{"name":"a","url":"b","name":"c"}]})", Outcome::shape},
      {R"({"sources":[["cam"]]})", Outcome::shape},
      {R"({"sources":[[]]})", Outcome::shape},
      {R"({"sources":[["cam","http://cam","x"]]})", Outcome::shape},
      {R"({"sources":[{"name":null,"url":"x"}]})", Outcome::shape},
      {R"({"sources":[5]})", Outcome::shape},
      {R"({"sources":null})", Outcome::shape},
      {R"({"sources":{}})", Outcome::shape},
      {R"({"screenRestoreToken":5})", Outcome::shape},
      {R"([null,[],1])", Outcome::shape},
  };
  check_documents(cases);
}

TEST(JsonRead, FieldTypes) {
  // Builds the expected value: a default Sample with text "t" and then the case's own edits
  // applied.
  const auto sample = [](auto edit) {
    Sample s;
    s.text = "t";
    edit(s);
    return s;
  };
  // The signed and unsigned bounds are exact: one past INT64_MIN, INT64_MAX or UINT64_MAX is a
  // shape fault, and -0 reads as 0 for both types. For an optional, null resets it even where its
  // default is set. A seventh array element exceeds the six fields and is a shape fault.
  const std::vector<Case<Sample>> cases = {
      {R"({"text":"t"})", Outcome::ok, sample([](Sample&) {})},
      {R"({})", Outcome::shape},
      {R"([])", Outcome::shape},
      // Signed 64-bit.
      {R"({"text":"t","delta":-9223372036854775808})", Outcome::ok,
       sample([](Sample& s) { s.delta = INT64_MIN; })},
      {R"({"text":"t","delta":9223372036854775807})", Outcome::ok,
       sample([](Sample& s) { s.delta = INT64_MAX; })},
      {R"({"text":"t","delta":-9223372036854775809})", Outcome::shape},
      {R"({"text":"t","delta":9223372036854775808})", Outcome::shape},
      {R"({"text":"t","delta":-2.0})", Outcome::shape},
      {R"({"text":"t","delta":-0})", Outcome::ok, sample([](Sample& s) { s.delta = 0; })},
      {R"({"text":"t","delta":-1e400})", Outcome::shape},
      // Unsigned 64-bit.
      {R"({"text":"t","big":18446744073709551615})", Outcome::ok,
       sample([](Sample& s) { s.big = UINT64_MAX; })},
      {R"({"text":"t","big":18446744073709551616})", Outcome::shape},
      {R"({"text":"t","big":-1})", Outcome::shape},
      {R"({"text":"t","big":-0})", Outcome::ok, sample([](Sample&) {})},
      // Optional fields: absent keeps the default, null clears it.
      {R"({"text":"t","note":null})", Outcome::ok, sample([](Sample& s) { s.note.reset(); })},
      {R"({"text":"t","note":""})", Outcome::ok, sample([](Sample& s) { s.note = ""; })},
      {R"({"text":"t","note":5})", Outcome::shape},
      {R"({"text":"t","size":null})", Outcome::ok, sample([](Sample&) {})},
      {R"({"text":"t","size":7})", Outcome::ok, sample([](Sample& s) { s.size = 7; })},
      {R"({"text":"t","size":-7})", Outcome::shape},
      {R"({"text":"t","size":4294967296})", Outcome::shape},
      // Array form with a required first field and defaults after it.
      {R"(["t"])", Outcome::ok, sample([](Sample&) {})},
      {R"(["t",1,2,null,3,[["a","b"]]])", Outcome::ok, sample([](Sample& s) {
         s.delta = 1;
         s.big = 2;
         s.note.reset();
         s.size = 3;
         s.list = {{"a", "b"}};
       })},
      {R"(["t",1,2,null,3,[],0])", Outcome::shape},
  };
  check_documents(cases);
}

TEST(JsonRead, FirstValueIgnoresWhatFollows) {
  struct Case {
    std::string text;
    Outcome outcome;
    std::uint32_t width;
  };
  // read_first_value stops after one value, so what follows, even invalid UTF-8 or an unclosed
  // brace, is ignored. Faults inside the value still count: in [null,1e400]{, the 1e400 falls to
  // width and is a shape fault.
  const std::vector<Case> cases = {
      {R"({"width":5} trailing)", Outcome::ok, 5},
      {R"({"width":5}{)", Outcome::ok, 5},
      {"{\"width\":5}\n{\"width\":6}", Outcome::ok, 5},
      {"\r\n {\"width\":5}\xFF\xFE", Outcome::ok, 5},
      {R"([null]{"width":5})", Outcome::shape, 0},
      {R"({"width":"5"} rest)", Outcome::shape, 0},
      {R"({"width":"5",} rest)", Outcome::syntax, 0},
      {R"({"device":5,"device":{"a":}})", Outcome::syntax, 0},
      {R"([null,1e400]{)", Outcome::shape, 0},
      {R"({"width":5)", Outcome::syntax, 0},
      {"", Outcome::syntax, 0},
      {"x{}", Outcome::syntax, 0},
  };
  for (const auto& c : cases) {
    const auto result = read_first_value<Settings>(c.text);
    EXPECT_EQ(describe(outcome_of(result)), describe(c.outcome)) << c.text;
    if (result.ok()) {
      EXPECT_EQ(result->width, c.width) << c.text;
    }
    // The same text as a whole document is refused unless it is one value.
    if (c.outcome == Outcome::ok) {
      EXPECT_EQ(describe(outcome_of(read_document<Settings>(c.text))), "syntax") << c.text;
    }
  }
}

TEST(JsonRead, DescriptionsNameThePlaceAndTheField) {
  struct Case {
    std::string text;
    std::string description;
  };
  // Each description is the path to the field, the message, then a 1-based line and column. In
  // {"sources":[{"name":"a"}]} the missing url is placed at column 24, the brace that closes the
  // element. In ["a","b","c"], column 22 is where the third element starts.
  const std::vector<Case> store_cases = {
      {"", "the text ends before the value is complete at line 1 column 1"},
      {"{\n  \"sources\": [\n",
       "sources: the text ends before the value is complete at line 3 column 1"},
      {R"({"sources":[{"name":"a"}]})", "sources[0].url: missing field `url` at line 1 column 24"},
      {R"({"sources":[["a"]]})",
       "sources[0].url: missing field `url` (the array has 1 of 2 elements) at line 1 column 17"},
      {R"({"sources":[["a","b","c"]]})",
       "sources[0]: an array of more than 2 elements at line 1 column 22"},
      {R"({"sources":[["a",5]]})",
       "sources[0][1]: expected a string, found the number 5 at line 1 column 18"},
      {"{\n  \"other\": [1 2]\n}",
       "other: expected ',' or ']' after an array element at line 2 column 15"},
      {R"({"sources":[{"name":"a","url":"b","name":"c"}]})",
       "sources[0].name: the field is given twice at line 1 column 35"},
      {R"({"other":[1,]})",
       "other: a comma must be followed by another element at line 1 column 13"},
      {"{\"screenRestoreToken\":\"\xC3\xA9\xC3\xA9\", x}",
       "expected a member key (a string) at line 1 column 29"},
      {"{\"screenRestoreToken\":\"\xFF\"}",
       "screenRestoreToken: invalid UTF-8 in a string at line 1 column 24"},
      {"{}\n\n  x", "unexpected text after the value at line 3 column 3"},
      {"7", "expected struct Store, found the number 7 at line 1 column 1"},
      {R"({"sources":[5]})",
       "sources[0]: expected struct Source, found the number 5 at line 1 column 13"},
      // A syntax fault after a shape fault is told with its own place and path.
      {R"({"sources":5,"x":{"a":[1,{"b":}]}})",
       "x.a[1].b: unexpected character '}' at line 1 column 31"},
  };
  for (const auto& c : store_cases) {
    const auto result = read_document<Store>(c.text);
    ASSERT_FALSE(result.ok()) << c.text;
    EXPECT_EQ(result.error().description, c.description) << c.text;
  }

  // Column 12 is the '-': two spaces, "width" in columns 3 to 9, the colon at 10 and a space at
  // 11.
  const auto width = read_document<Settings>("{\n  \"width\": -1\n}");
  ASSERT_FALSE(width.ok());
  EXPECT_EQ(width.error().description,
            "width: expected an integer from 0 to 4294967295, found the number -1 at line 2 "
            "column 12");
  // The 1e400 under the unknown key is skipped. The one under height, at column 25, is told, and
  // as a shape fault rather than syntax.
  const auto huge = read_document<Settings>(R"({"other":1e400,"height":1e400})");
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().kind, Fault::Kind::shape);
  EXPECT_EQ(huge.error().description,
            "height: expected an integer from 0 to 4294967295, found the number 1e400 at line 1 "
            "column 25");
}

// Where a text names what was expected in place of a record, the record is
// called by its name.
template <class T>
std::string not_a_record(const char* text = "5") {
  // Returns "read" on an unexpected success, so the comparison fails with a visible value.
  const auto result = read_first_value<T>(text);
  return result.ok() ? "read" : result.error().description;
}

// Every record type, when it gets a non-record value, is named in the description as "struct" and
// its name.
TEST(JsonRead, RecordsAreNamedAsStructs) {
  using namespace ombrix::api;
  const std::string tail = ", found the number 5 at line 1 column 1";
  EXPECT_EQ(not_a_record<Settings>(), "expected struct Settings" + tail);
  EXPECT_EQ(not_a_record<Store>(), "expected struct Store" + tail);
  EXPECT_EQ(not_a_record<Source>(), "expected struct Source" + tail);
  EXPECT_EQ(not_a_record<Ask>(), "expected struct Ask" + tail);
  EXPECT_EQ(not_a_record<SetBody>(), "expected struct SetBody" + tail);
  EXPECT_EQ(not_a_record<RemoveBody>(), "expected struct RemoveBody" + tail);
  EXPECT_EQ(not_a_record<RecordBody>(), "expected struct RecordBody" + tail);
  EXPECT_EQ(not_a_record<RecordBody>("\"webm\""),
            "expected struct RecordBody, found a string at line 1 column 1");
}

// The outer object is level 1 and holds depth - 1 arrays. nested(128) therefore nests 127 arrays
// inside the object.
std::string nested(std::size_t depth) {
  // An object record holding an unknown member nested to `depth` levels in all.
  return "{\"x\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

TEST(JsonRead, NestingDepth) {
  EXPECT_TRUE(read_document<Settings>(nested(128)).ok());
  const auto too_deep = read_document<Settings>(nested(129));
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error().kind, Fault::Kind::syntax);
  // The prefix {"x": takes columns 1 to 5, so the 128th '[' at column 133 opens level 129.
  EXPECT_EQ(too_deep.error().description,
            "x: arrays and objects nest deeper than 128 levels at line 1 column 133");

  // 127 openings of {"x": plus {} make 128 objects, which is accepted; wrapping them once more
  // makes 129, which is refused.
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"x\":";
  objects += "{}" + std::string(127, '}');
  EXPECT_TRUE(read_document<Settings>(objects).ok());
  EXPECT_FALSE(read_document<Settings>("{\"x\":" + objects + "}").ok());

  // Depth is refused before the text is read further, even far beyond the limit.
  const auto deep = read_first_value<Settings>("{\"x\":" + std::string(100000, '['));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().kind, Fault::Kind::syntax);
}

}  // namespace
