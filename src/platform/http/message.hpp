#pragma once
// The request a route handler reads and the reply it gives back. These two
// records are all the rest of the program sees of HTTP: both protocol versions
// are turned into them and out of them by the server.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/shared_bytes.hpp"

namespace ombrix::http {

class Tunnel;  // a connection handed over after a 101 (tunnel.hpp)

// ASCII-only case folding: header names and the tokens compared here are ASCII.
bool iequals(std::string_view a, std::string_view b);

// Request header fields in arrival order. Names and values share one text so
// that a connection can reuse the storage from one request to the next.
class Headers {
 public:
  struct Field {
    std::string_view name;
    std::string_view value;
  };

  void add(std::string_view name, std::string_view value);
  void clear();

  std::size_t size() const { return spans_.size(); }
  Field operator[](std::size_t index) const;

  // The first field of that name, compared without regard to case.
  std::optional<std::string_view> get(std::string_view name) const;

 private:
  struct Span {
    std::uint32_t at;
    std::uint32_t name_size;
    std::uint32_t value_size;
  };
  std::string text_;
  std::vector<Span> spans_;
};

struct Request {
  std::string method;
  std::string path;                  // the target up to its "?"
  std::optional<std::string> query;  // after the "?"; absent without one
  Headers headers;
  std::string body;
  // The connection can be handed over to a reply's `upgrade` (HTTP/1.1 only).
  bool upgradable = false;

  // Empties the request for the next one on a connection, keeping capacity.
  void clear();
  // Splits a request target into `path` and `query`.
  void set_target(std::string_view target);
};

class Reply {
 public:
  using Field = std::pair<std::string, std::string>;

  unsigned status = 200;
  std::string body;
  // Sent in place of `body` when it is not empty: a picture handed on in the
  // buffer its source filled, so that a large body is never copied into text,
  // and shared with whoever else holds it while the reply is sent.
  SharedBytes bytes;
  // With status 101 on an upgradable request: after the head is sent, the
  // connection is given to this and its server lets go of it.
  std::function<void(std::unique_ptr<Tunnel>)> upgrade;

  // Header names are lowercased here, once, so that HTTP/2 (which requires it)
  // and HTTP/1.1 send them as they are, in the order they were added.
  void add_header(std::string_view name, std::string_view value);
  // Takes away every header of that name, given in lowercase.
  void remove_header(std::string_view name);
  const std::vector<Field>& headers() const { return headers_; }
  void reserve_headers(std::size_t count) { headers_.reserve(count); }

  // The first header of that name, which is given in lowercase.
  std::optional<std::string_view> header(std::string_view name) const;

  // What goes out after the head: `bytes`, or else `body`.
  std::string_view content() const {
    if (bytes.empty()) return body;
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }

 private:
  std::vector<Field> headers_;
};

// A plain-text reply: "content-type" "text/plain; charset=utf-8".
Reply text_reply(unsigned status, std::string text);

Reply bytes_reply(unsigned status, std::string_view content_type, std::string body);

}  // namespace ombrix::http
