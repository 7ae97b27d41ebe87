#pragma once
// Typed records read from JSON and turned into ordered JSON by one set of
// rules. A record becomes readable by listing its fields, in order:
//
//   template <>
//   struct json::Fields<api::Source> {
//     static constexpr std::string_view name = "Source";
//     static constexpr auto list = std::tuple{
//         json::required("name", &api::Source::name),
//         json::required("url", &api::Source::url)};
//   };
//
// Object form: keys compared byte for byte, unknown keys skipped with their
// value, a field given twice refused, a missing field keeps the value of a
// default-constructed record unless the field is required. Array form: the
// elements give the fields in order; missing trailing ones as above, more
// elements than fields refused. Anything else where a record is expected is
// refused, with the record called "struct <name>".

#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/json/read.hpp"
#include "platform/json/reader.hpp"

namespace ombrix::json {

template <class T>
struct Fields;

// Thrown by the Reader at the first fault and caught by read_document and
// read_first_value; it never leaves them.
struct Stop {
  Fault fault;
};

template <class R, class M>
struct Field {
  std::string_view name;
  M R::*member;
  bool required;
};

// A field that takes its default when it is missing.
template <class R, class M>
constexpr Field<R, M> field(std::string_view name, M R::*member) {
  return {name, member, false};
}

// A field without a default: a record that lacks it is refused.
template <class R, class M>
constexpr Field<R, M> required(std::string_view name, M R::*member) {
  return {name, member, true};
}

template <class T>
concept Record = requires {
  Fields<T>::list;
  { Fields<T>::name } -> std::convertible_to<std::string_view>;
};

namespace detail {

template <class T>
constexpr std::size_t field_count =
    std::tuple_size_v<std::remove_cvref_t<decltype(Fields<T>::list)>>;

// Calls fn(index, field) for every field of T in order.
template <class T, class F>
constexpr void each_field(F&& fn) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (fn(std::integral_constant<std::size_t, I>{}, std::get<I>(Fields<T>::list)), ...);
  }
  (std::make_index_sequence<field_count<T>>{});
}

template <class I>
concept Integer = std::integral<I> && !std::same_as<I, bool>;

void read_into(Reader& reader, std::string& out);
void read_into(Reader& reader, bool& out);
template <Integer I>
void read_into(Reader& reader, I& out);
template <class X>
void read_into(Reader& reader, std::optional<X>& out);
template <class X>
void read_into(Reader& reader, std::vector<X>& out);
template <Record T>
void read_into(Reader& reader, T& out);

inline void read_into(Reader& reader, std::string& out) {
  if (reader.peek() != Reader::Kind::string) reader.mismatch("a string");
  out = reader.string();
}

inline void read_into(Reader& reader, bool& out) {
  if (reader.peek() != Reader::Kind::boolean) reader.mismatch("true or false");
  out = reader.boolean();
}

template <Integer I>
void read_into(Reader& reader, I& out) {
  const std::string expected = "an integer from " + std::to_string(std::numeric_limits<I>::min()) +
                               " to " + std::to_string(std::numeric_limits<I>::max());
  const std::size_t at = reader.here();
  if (reader.peek() != Reader::Kind::number) reader.mismatch(expected);
  const Reader::Number number = reader.number();
  const auto refuse = [&] {
    reader.shape(
        "expected " + expected + ", found the number " + std::string(number.text.substr(0, 40)),
        at);
  };
  if (!number.integer) refuse();
  const char* first = number.text.data();
  const char* last = first + number.text.size();
  if (number.negative) {
    std::int64_t value = 0;
    if (std::from_chars(first, last, value).ec != std::errc{} || !std::in_range<I>(value)) {
      refuse();
    }
    out = static_cast<I>(value);
  } else {
    std::uint64_t value = 0;
    if (std::from_chars(first, last, value).ec != std::errc{} || !std::in_range<I>(value)) {
      refuse();
    }
    out = static_cast<I>(value);
  }
}

// Null gives no value; a missing field keeps the record's default instead.
template <class X>
void read_into(Reader& reader, std::optional<X>& out) {
  if (reader.peek() == Reader::Kind::null) {
    reader.null();
    out.reset();
    return;
  }
  X value{};
  read_into(reader, value);
  out = std::move(value);
}

template <class X>
void read_into(Reader& reader, std::vector<X>& out) {
  if (reader.peek() != Reader::Kind::array) reader.mismatch("an array");
  reader.begin_array();
  out.clear();
  for (std::size_t index = 0; reader.next_element(); ++index) {
    reader.enter(index);
    X value{};
    read_into(reader, value);
    out.push_back(std::move(value));
    reader.leave();
  }
}

template <Record T>
void read_object(Reader& reader, T& out) {
  std::array<bool, field_count<T>> seen{};
  reader.begin_object();
  std::string key;
  for (;;) {
    const std::size_t at = reader.here();
    if (!reader.next_member(key)) {
      each_field<T>([&](auto index, const auto& field) {
        if (!seen[index] && field.required) {
          reader.enter(field.name);
          reader.shape("missing field `" + std::string(field.name) + "`", at);
        }
      });
      return;
    }
    reader.enter(key);
    bool known = false;
    each_field<T>([&](auto index, const auto& field) {
      if (known || key != field.name) return;
      known = true;
      if (seen[index]) reader.shape("the field is given twice", reader.key_at());
      seen[index] = true;
      read_into(reader, out.*field.member);
    });
    if (!known) reader.skip();
    reader.leave();
  }
}

template <Record T>
void read_array(Reader& reader, T& out) {
  constexpr std::size_t count = field_count<T>;
  reader.begin_array();
  for (std::size_t position = 0;; ++position) {
    const std::size_t at = reader.here();
    if (!reader.next_element()) {
      each_field<T>([&](auto index, const auto& field) {
        if (index >= position && field.required) {
          reader.enter(field.name);
          reader.shape("missing field `" + std::string(field.name) + "` (the array has " +
                           std::to_string(position) + " of " + std::to_string(count) + " elements)",
                       at);
        }
      });
      return;
    }
    if (position >= count) {
      reader.shape("an array of more than " + std::to_string(count) + " elements", reader.here());
    }
    reader.enter(position);
    each_field<T>([&](auto index, const auto& field) {
      if (index == position) read_into(reader, out.*field.member);
    });
    reader.leave();
  }
}

template <Record T>
void read_into(Reader& reader, T& out) {
  switch (reader.peek()) {
    case Reader::Kind::object:
      return read_object(reader, out);
    case Reader::Kind::array:
      return read_array(reader, out);
    default:
      reader.mismatch("struct " + std::string(Fields<T>::name));
  }
}

inline nlohmann::ordered_json ordered_value(const std::string& value) {
  return value;
}
inline nlohmann::ordered_json ordered_value(bool value) {
  return value;
}
template <Integer I>
nlohmann::ordered_json ordered_value(I value) {
  return value;
}
template <class X>
nlohmann::ordered_json ordered_value(const std::optional<X>& value);
template <class X>
nlohmann::ordered_json ordered_value(const std::vector<X>& values);
template <Record T>
nlohmann::ordered_json ordered_value(const T& record);

template <class X>
nlohmann::ordered_json ordered_value(const std::optional<X>& value) {
  if (!value) return nullptr;
  return ordered_value(*value);
}

template <class X>
nlohmann::ordered_json ordered_value(const std::vector<X>& values) {
  auto array = nlohmann::ordered_json::array();
  for (const X& value : values) array.push_back(ordered_value(value));
  return array;
}

template <Record T>
nlohmann::ordered_json ordered_value(const T& record) {
  auto object = nlohmann::ordered_json::object();
  each_field<T>([&](auto, const auto& field) {
    object[std::string(field.name)] = ordered_value(record.*field.member);
  });
  return object;
}

// Malformed text anywhere in what is read outranks a value of the wrong
// shape: a read that stopped at a shape checks the text from its start.
Fault first_syntax_fault_or(std::string_view text, bool whole, Fault shape);

template <class T>
ReadResult<T> read(std::string_view text, bool whole) {
  try {
    Reader reader(text);
    T value{};
    read_into(reader, value);
    if (whole) reader.finish_document();
    return value;
  } catch (Stop& stop) {
    if (stop.fault.kind == Fault::Kind::syntax) return fail(std::move(stop.fault));
    return fail(first_syntax_fault_or(text, whole, std::move(stop.fault)));
  }
}

}  // namespace detail

template <class T>
ReadResult<T> read_document(std::string_view text) {
  return detail::read<T>(text, true);
}

template <class T>
ReadResult<T> read_first_value(std::string_view text) {
  return detail::read<T>(text, false);
}

// The record as a JSON object whose members keep the field order.
template <Record T>
nlohmann::ordered_json to_ordered(const T& record) {
  return detail::ordered_value(record);
}

}  // namespace ombrix::json
