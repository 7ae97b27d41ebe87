#pragma once
// A strict JSON tokenizer read value by value by the typed record reader.
// Every fault stops the read at once (it throws json::Stop, see record.hpp).
// Malformed text outranks a value of the wrong shape wherever each stands:
// the record reader checks the rest of the text before it reports a shape.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::json {

// How deep arrays and objects may nest; one level more is malformed text.
inline constexpr std::size_t max_depth = 128;

class Reader {
 public:
  enum class Kind { object, array, string, number, boolean, null };

  // A number as written; `integer` when it has neither fraction nor exponent
  // (minus zero included: it is the integer 0). Its size is not tested here:
  // only a field that reads it can tell whether it fits.
  struct Number {
    std::string_view text;
    bool integer;
    bool negative;
  };

  explicit Reader(std::string_view text) : text_(text) {}

  // Skips blanks and tells what value starts here; malformed text if none does.
  Kind peek();
  // Where the next token starts (after blanks).
  std::size_t here();

  void begin_object();
  // Reads the next member's key and its colon into `key`; false once the
  // object has closed.
  bool next_member(std::string& key);
  // Where the key that next_member read last starts.
  std::size_t key_at() const { return key_at_; }
  void begin_array();
  // True when another element follows; false once the array has closed.
  bool next_element();

  std::string string();
  Number number();
  bool boolean();
  void null();
  // Reads any value, checking it, and drops it.
  void skip();
  // As skip, with the path of every member and element kept for the
  // description of a fault inside it.
  void check();

  // Nothing but blanks may follow the value.
  void finish_document();

  // Reports that the value here is not what the record expects. A scalar is
  // read first, so a malformed one is reported as such.
  [[noreturn]] void mismatch(std::string_view expected);
  [[noreturn]] void syntax(std::string_view what, std::size_t at) const;
  [[noreturn]] void shape(std::string_view what, std::size_t at) const;

  // The path of the field being read, for the descriptions.
  void enter(std::string_view key);
  void enter(std::size_t index);
  void leave();

 private:
  void skip_blanks();
  void open(char bracket);
  void expect_literal(std::string_view word);
  void read_escape(std::string& out);
  unsigned read_hex4();
  void read_utf8(std::string& out);
  [[noreturn]] void unexpected() const;
  [[noreturn]] void stop(bool syntax, std::string_view what, std::size_t at) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t key_at_ = 0;
  // One entry per open array or object: whether its first entry is still to come.
  std::vector<bool> first_;
  std::string path_;
  std::vector<std::size_t> path_marks_;
};

}  // namespace ombrix::json
