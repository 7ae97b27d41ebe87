#pragma once
// Reading JSON text into typed records by the program's record rules.
// (Declarations fixed here; the implementation lives beside this header.)

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace ombrix::json {

// Why a text did not give a record: malformed JSON (syntax) or JSON that does
// not fit the record (shape). The description names line, column and, for a
// fault inside a field, the field's path.
struct Fault {
  enum class Kind { syntax, shape };
  Kind kind;
  std::string description;
};

template <class T>
using ReadResult = Result<T, Fault>;

// The whole text must be one value, with only blanks around it (the files).
template <class T>
ReadResult<T> read_document(std::string_view text);

// The first complete value is read; whatever follows it is ignored (request bodies).
template <class T>
ReadResult<T> read_first_value(std::string_view text);

}  // namespace ombrix::json

// The templates above are defined with the record rules.
#include "platform/json/record.hpp"  // IWYU pragma: export
