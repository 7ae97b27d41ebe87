#pragma once
// The route table and the request rules that sit in front of every handler:
// the admission step of whoever builds the router, the cross-origin layer,
// method dispatch and the checks a JSON-body route makes before its body is
// read. Both protocol versions of the server go through here, so a route is
// written once.

#include "platform/asio.hpp"

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/message.hpp"

namespace ombrix::http {

namespace asio = boost::asio;

// What a route does with a request body. Either way the body is taken off the
// connection; only a JSON route keeps it, and first checks the content type.
enum class BodyUse { none, json };

// Handlers are coroutines: they await jobs on the blocking pool.
using Handler = std::function<asio::awaitable<Reply>(Request&)>;

// How reading the body of a request ended.
enum class BodyRead { whole, too_long, failed };

// Who may be answered at all, asked before anything else about a request:
// none lets it through, a reply refuses it and goes out as it is.
using Admission = std::function<std::optional<Reply>(const Request&)>;

class Router {
 public:
  // A router that answers every request by its routes.
  Router() = default;
  explicit Router(Admission admit) : admit_(std::move(admit)) {}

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

  Admission admit_;
  std::vector<Path> paths_;
};

}  // namespace ombrix::http
