#pragma once
// The route table and the request rules that sit in front of every handler:
// the loopback guard, the cross-origin layer, method dispatch and the checks a
// JSON-body route makes before its body is read. Both protocol versions of the
// server go through here, so a route is written once.

// Asio 1.74's awaitable.hpp uses std::exchange without including <utility>,
#include <utility>
// so it is included ahead of the Asio headers.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/message.hpp"

namespace ombrix::http {

namespace asio = boost::asio;

// What a route does with a request body. Either way the body is taken off the
// connection; only a JSON or a form route keeps it, and first checks the
// content type.
enum class BodyUse { none, json, form };

// Handlers are coroutines: they await jobs on the blocking pool.
using Handler = std::function<asio::awaitable<Reply>(Request&)>;

// How reading the body of a request ended.
enum class BodyRead { whole, too_long, failed };

class Router {
 public:
  // The layers in front of the routes. The control API has both; a server for
  // other hosts (the pairing server) has neither.
  struct Policy {
    bool loopback_guard = true;
    bool cross_origin = true;
  };
  Router() = default;
  explicit Router(Policy policy) : policy_(policy) {}

  // Adds one method of one path; paths match exactly and case-sensitively.
  void add(std::string_view method, std::string_view path, BodyUse use, Handler handler);

  // What the head of a request decides, before any of its body is read.
  struct Plan {
    const Handler* handler = nullptr;  // none: `reply` is the whole answer
    bool keep_body = false;            // the route reads the body (up to BODY_LIMIT)
    Reply reply;
  };
  Plan plan(const Request& head) const;

  // The reply once the body is read or drained: the plan's own, a body
  // rejection, or the handler's, with the cross-origin headers in place.
  asio::awaitable<Reply> answer(Plan& plan, Request& request, BodyRead read = BodyRead::whole,
                                std::string_view read_error = {}) const;

  // Both steps for a request whose body is already in memory.
  asio::awaitable<Reply> handle(Request& request) const;

 private:
  struct Method {
    std::string name;
    BodyUse use;
    Handler handler;
  };
  struct Path {
    std::string path;
    std::vector<Method> methods;
    std::string allow;
  };

  void decorate(Reply& reply) const;

  Policy policy_;
  std::vector<Path> paths_;
};

}  // namespace ombrix::http
