/*
 * Implements the strict JSON tokenizer. Each read skips blanks, checks the grammar at pos_ and
 * moves past what it took. Any fault throws Stop with a Fault whose description holds the current
 * field path, the message, and a line and column. first_ holds one flag per open object or array,
 * used to place commas and closing brackets and to bound nesting at max_depth, while path_ and
 * path_marks_ grow and shrink with enter and leave. first_syntax_fault_or reads a text again from
 * its start, so that malformed text is reported ahead of a shape fault.
 */
#include "platform/json/reader.hpp"

#include <algorithm>
#include <cstdio>

#include "platform/json/record.hpp"
#include "platform/text.hpp"

namespace ombrix::json {

namespace {

// Lines count from 1; columns count characters (not bytes) from 1.
std::string location(std::string_view text, std::size_t at) {
  // A position past the end is reported at the end.
  at = std::min(at, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::size_t column = 1;
  // Bytes of the form 10xxxxxx are UTF-8 continuation bytes and are not counted, so a two-byte
  // character takes one column.
  for (std::size_t i = line_start; i < at; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
  }
  return "line " + std::to_string(line) + " column " + std::to_string(column);
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A number can be as long as the body; the description shows its start only.
std::string shortened(std::string_view text) {
  constexpr std::size_t limit = 40;
  if (text.size() <= limit) return std::string(text);
  return std::string(text.substr(0, limit)) + "...";
}

}  // namespace

// The description reads "<path>: <what> at line L column C", with the path left out at the top
// level.
void Reader::stop(bool syntax, std::string_view what, std::size_t at) const {
  std::string description;
  if (!path_.empty()) description = path_ + ": ";
  description += what;
  description += " at ";
  description += location(text_, at);
  throw Stop{Fault{syntax ? Fault::Kind::syntax : Fault::Kind::shape, std::move(description)}};
}

void Reader::syntax(std::string_view what, std::size_t at) const {
  stop(true, what, at);
}

void Reader::shape(std::string_view what, std::size_t at) const {
  stop(false, what, at);
}

void Reader::unexpected() const {
  // At the end of the text there is no byte to show. Otherwise printable ASCII is quoted as a
  // character and anything else is shown in hex, e.g. a tab as 0x09.
  if (pos_ >= text_.size()) syntax("the text ends before the value is complete", pos_);
  const auto byte = static_cast<unsigned char>(text_[pos_]);
  char what[40];
  if (byte >= 0x20 && byte < 0x7F) {
    std::snprintf(what, sizeof what, "unexpected character '%c'", byte);
  } else {
    std::snprintf(what, sizeof what, "unexpected byte 0x%02X", byte);
  }
  syntax(what, pos_);
}

void Reader::skip_blanks() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

std::size_t Reader::here() {
  skip_blanks();
  return pos_;
}

Reader::Kind Reader::peek() {
  skip_blanks();
  if (pos_ >= text_.size()) unexpected();
  const char c = text_[pos_];
  switch (c) {
    case '{':
      return Kind::object;
    case '[':
      return Kind::array;
    case '"':
      return Kind::string;
    case 't':
    case 'f':
      return Kind::boolean;
    case 'n':
      return Kind::null;
    default:
      if (c == '-' || is_digit(c)) return Kind::number;
      unexpected();
  }
}

void Reader::open(char bracket) {
  skip_blanks();
  if (pos_ >= text_.size() || text_[pos_] != bracket) unexpected();
  // first_ holds one entry per open container, so opening a 129th level fails. The check comes
  // before the bracket is taken, so the fault points at the bracket.
  if (first_.size() >= max_depth) syntax("arrays and objects nest deeper than 128 levels", pos_);
  ++pos_;
  first_.push_back(true);
}

void Reader::begin_object() {
  open('{');
}
void Reader::begin_array() {
  open('[');
}

bool Reader::next_member(std::string& key) {
  skip_blanks();
  if (pos_ >= text_.size()) unexpected();
  const char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    first_.pop_back();
    return false;
  }
  // first_.back() is true until a member has been read, so '{}' closes at once and only later
  // members need a comma; '{"a":1,}' fails on the comma rule.
  if (!first_.back()) {
    if (c != ',') syntax("expected ',' or '}' after an object member", pos_);
    ++pos_;
    skip_blanks();
    if (pos_ >= text_.size()) unexpected();
    if (text_[pos_] == '}') syntax("a comma must be followed by another member", pos_);
  }
  first_.back() = false;
  if (text_[pos_] != '"') syntax("expected a member key (a string)", pos_);
  key_at_ = pos_;
  key = string();
  skip_blanks();
  if (pos_ >= text_.size()) unexpected();
  if (text_[pos_] != ':') syntax("expected ':' after the member key", pos_);
  ++pos_;
  return true;
}

bool Reader::next_element() {
  skip_blanks();
  if (pos_ >= text_.size()) unexpected();
  const char c = text_[pos_];
  // The first element needs no comma and is not consumed here: the caller reads it from pos_.
  if (first_.back()) {
    if (c == ']') {
      ++pos_;
      first_.pop_back();
      return false;
    }
    first_.back() = false;
    return true;
  }
  if (c == ']') {
    ++pos_;
    first_.pop_back();
    return false;
  }
  if (c != ',') syntax("expected ',' or ']' after an array element", pos_);
  ++pos_;
  skip_blanks();
  // A trailing comma as in '[1,]' is malformed; text that ends after the comma is left to the
  // element's own read to report.
  if (pos_ < text_.size() && text_[pos_] == ']') {
    syntax("a comma must be followed by another element", pos_);
  }
  return true;
}

std::string Reader::string() {
  skip_blanks();
  if (pos_ >= text_.size() || text_[pos_] != '"') unexpected();
  ++pos_;
  std::string out;
  for (;;) {
    if (pos_ >= text_.size()) syntax("the text ends inside a string", pos_);
    const auto byte = static_cast<unsigned char>(text_[pos_]);
    if (byte == '"') {
      ++pos_;
      return out;
    }
    if (byte == '\\') {
      read_escape(out);
    } else if (byte < 0x20) {
      syntax("a control character must be escaped inside a string", pos_);
    } else if (byte < 0x80) {
      out += static_cast<char>(byte);
      ++pos_;
    } else {
      read_utf8(out);
    }
  }
}

void Reader::read_utf8(std::string& out) {
  const std::size_t start = pos_;
  // The sequence is copied as written once text::next_code_point accepts it; the fault points at
  // its first byte.
  if (!text::next_code_point(text_, pos_)) syntax("invalid UTF-8 in a string", start);
  out.append(text_.substr(start, pos_ - start));
}

unsigned Reader::read_hex4() {
  unsigned value = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos_ >= text_.size()) syntax("the text ends inside a string", pos_);
    const int digit = text::hex_digit_value(text_[pos_]);
    if (digit < 0) syntax("a \\u escape needs four hexadecimal digits", pos_);
    value = value * 16 + static_cast<unsigned>(digit);
    ++pos_;
  }
  return value;
}

void Reader::read_escape(std::string& out) {
  const std::size_t start = pos_;
  ++pos_;
  if (pos_ >= text_.size()) syntax("the text ends inside a string", pos_);
  const char c = text_[pos_++];
  switch (c) {
    case '"':
    case '\\':
    case '/':
      out += c;
      return;
    case 'b':
      out += '\b';
      return;
    case 'f':
      out += '\f';
      return;
    case 'n':
      out += '\n';
      return;
    case 'r':
      out += '\r';
      return;
    case 't':
      out += '\t';
      return;
    case 'u':
      break;
    default:
      // Faults in an escape point at its backslash.
      syntax("invalid escape in a string", start);
  }
  unsigned cp = read_hex4();
  if (cp >= 0xDC00 && cp <= 0xDFFF) syntax("a \\u escape holds a lone surrogate", start);
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (text_.substr(pos_, 2) != "\\u") syntax("a \\u escape holds a lone surrogate", start);
    pos_ += 2;
    const unsigned second = read_hex4();
    if (second < 0xDC00 || second > 0xDFFF) {
      syntax("a \\u escape holds a lone surrogate", start);
    }
    cp = 0x10000 + ((cp - 0xD800) << 10) + (second - 0xDC00);
  }
  text::append_utf8(out, cp);
}

Reader::Number Reader::number() {
  skip_blanks();
  const std::size_t start = pos_;
  // Starts as an integer that is not negative; a fraction or an exponent clears integer.
  Number result{{}, true, false};
  const auto more = [&] { return pos_ < text_.size(); };
  const auto digits = [&] {
    // Where digits are due, the end of the text reports an incomplete value and any other
    // character an invalid number, so '-', '1.' and '1e+' all fail.
    if (!more()) unexpected();
    if (!is_digit(text_[pos_])) syntax("invalid number", pos_);
    while (more() && is_digit(text_[pos_])) ++pos_;
  };
  if (more() && text_[pos_] == '-') {
    result.negative = true;
    ++pos_;
  }
  if (more() && text_[pos_] == '0') {
    ++pos_;
    // A '0' stands alone: '01' is refused, while '0.5' and '0e1' go on.
    if (more() && is_digit(text_[pos_])) syntax("invalid number: a leading zero", pos_);
  } else {
    digits();
  }
  if (more() && text_[pos_] == '.') {
    ++pos_;
    result.integer = false;
    digits();
  }
  if (more() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    result.integer = false;
    if (more() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    digits();
  }
  // A view into the text being read, valid only as long as that text is; '-0' comes back negative
  // and integer.
  result.text = text_.substr(start, pos_ - start);
  return result;
}

void Reader::expect_literal(std::string_view word) {
  for (const char c : word) {
    // Faults at the first character that differs, so 'tru' at the end reports the text ending
    // early.
    if (pos_ >= text_.size() || text_[pos_] != c) unexpected();
    ++pos_;
  }
}

bool Reader::boolean() {
  skip_blanks();
  if (pos_ < text_.size() && text_[pos_] == 't') {
    expect_literal("true");
    return true;
  }
  expect_literal("false");
  return false;
}

void Reader::null() {
  skip_blanks();
  expect_literal("null");
}

void Reader::skip() {
  switch (peek()) {
    case Kind::object: {
      begin_object();
      std::string key;
      while (next_member(key)) skip();
      return;
    }
    case Kind::array:
      begin_array();
      while (next_element()) skip();
      return;
    case Kind::string:
      string();
      return;
    case Kind::number:
      number();
      return;
    case Kind::boolean:
      boolean();
      return;
    case Kind::null:
      null();
      return;
  }
}

void Reader::check() {
  switch (peek()) {
    case Kind::object: {
      begin_object();
      std::string key;
      while (next_member(key)) {
        // Each member is read under its key and each element under its index, so a fault deep
        // inside names the whole path.
        enter(key);
        check();
        leave();
      }
      return;
    }
    case Kind::array:
      begin_array();
      for (std::size_t index = 0; next_element(); ++index) {
        enter(index);
        check();
        leave();
      }
      return;
    default:
      skip();
  }
}

void Reader::finish_document() {
  skip_blanks();
  if (pos_ < text_.size()) syntax("unexpected text after the value", pos_);
}

void Reader::mismatch(std::string_view expected) {
  // The position is taken before anything is read, so the shape fault points at the start of the
  // value. Reading a scalar first lets a malformed one fail as syntax instead.
  const std::size_t at = here();
  std::string found;
  switch (peek()) {
    case Kind::object:
      found = "an object";
      break;
    case Kind::array:
      found = "an array";
      break;
    case Kind::string:
      string();
      found = "a string";
      break;
    case Kind::number:
      found = "the number " + shortened(number().text);
      break;
    case Kind::boolean:
      found = boolean() ? "true" : "false";
      break;
    case Kind::null:
      null();
      found = "null";
      break;
  }
  shape("expected " + std::string(expected) + ", found " + found, at);
}

void Reader::enter(std::string_view key) {
  // Each mark is the path's length before the step, so leave cuts back exactly one key or index:
  // 'cameras', then [2], then 'url' give 'cameras[2].url'.
  path_marks_.push_back(path_.size());
  if (!path_.empty()) path_ += '.';
  path_ += key;
}

void Reader::enter(std::size_t index) {
  path_marks_.push_back(path_.size());
  path_ += '[';
  path_ += std::to_string(index);
  path_ += ']';
}

void Reader::leave() {
  path_.resize(path_marks_.back());
  path_marks_.pop_back();
}

namespace detail {

Fault first_syntax_fault_or(std::string_view text, bool whole, Fault shape) {
  // The text is read anew with check. Any fault thrown is a syntax fault, since check never
  // reports a shape, and only well-formed text returns the given shape fault.
  try {
    Reader reader(text);
    reader.check();
    if (whole) reader.finish_document();
  } catch (Stop& stop) {
    return std::move(stop.fault);
  }
  return shape;
}

}  // namespace detail

}  // namespace ombrix::json
