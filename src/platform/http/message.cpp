/*
 * Case-insensitive matching, packed storage for request headers, target splitting and reply
 * construction. Headers::add appends each name and its value back to back into one string and
 * records where they sit, operator[] cuts them back out, and get scans those fields in arrival
 * order. Reply header names are lowercased once, when added, so header and remove_header can
 * compare them exactly.
 */
#include "platform/http/message.hpp"

#include <algorithm>

namespace ombrix::http {
namespace {

// Only 'A' to 'Z' are folded, so 'Q' becomes 'q', while digits, punctuation and bytes above 127
// pass through unchanged.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  // Sizes are compared first, so "Host" against "Host:" fails before any byte is looked at.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void Headers::add(std::string_view name, std::string_view value) {
  // The value follows its name with no separator: add("Host", "x") onto empty text stores "Hostx"
  // with the span {0, 4, 1}.
  spans_.push_back({static_cast<std::uint32_t>(text_.size()),
                    static_cast<std::uint32_t>(name.size()),
                    static_cast<std::uint32_t>(value.size())});
  text_.append(name);
  text_.append(value);
}

void Headers::clear() {
  text_.clear();
  spans_.clear();
}

Headers::Field Headers::operator[](std::size_t index) const {
  const Span& span = spans_[index];
  std::string_view text(text_);
  return {text.substr(span.at, span.name_size),
          text.substr(span.at + span.name_size, span.value_size)};
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  // The scan is linear and stops at the first match, so a repeated field's later copies are never
  // returned.
  for (std::size_t i = 0; i < spans_.size(); ++i) {
    Field field = (*this)[i];
    if (iequals(field.name, name)) return field.value;
  }
  return std::nullopt;
}

void Request::clear() {
  method.clear();
  path.clear();
  query.reset();
  headers.clear();
  body.clear();
  upgradable = false;
  asker = {};
}

void Request::set_target(std::string_view target) {
  // The split is at the first '?': "/a?b?c" gives path "/a" and query "b?c", while "/a?" gives a
  // query that is present but empty, unlike "/a", which has none.
  std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) {
    path.assign(target);
    query.reset();
  } else {
    path.assign(target.substr(0, mark));
    query.emplace(target.substr(mark + 1));
  }
}

void Reply::add_header(std::string_view name, std::string_view value) {
  std::string& key = headers_.emplace_back(name, value).first;
  // Only the name stored in the vector is folded; the value keeps its case.
  for (char& c : key) c = lower(c);
}

void Reply::remove_header(std::string_view name) {
  // The comparison is exact, so a name with uppercase letters removes nothing.
  std::erase_if(headers_, [&](const Field& field) { return field.first == name; });
}

std::optional<std::string_view> Reply::header(std::string_view name) const {
  for (const auto& [key, value] : headers_) {
    if (key == name) return value;
  }
  return std::nullopt;
}

Reply text_reply(unsigned status, std::string text) {
  return bytes_reply(status, "text/plain; charset=utf-8", std::move(text));
}

Reply bytes_reply(unsigned status, std::string_view content_type, std::string body) {
  Reply reply;
  reply.status = status;
  reply.reserve_headers(4);  // room for the cross-origin headers that follow
  reply.add_header("content-type", content_type);
  reply.body = std::move(body);
  return reply;
}

}  // namespace ombrix::http
