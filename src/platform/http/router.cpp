/*
 * Keeps the route table and decides each request in two steps. plan runs before the body is read:
 * admission, then an OPTIONS preflight, then an exact path lookup, then the method (HEAD falls
 * back to GET), then a JSON route's content-type check. It yields either a finished reply or a
 * pointer to the handler. answer then returns that reply, a body-rejection reply or the handler's
 * reply. Plan::handler points into paths_, so add must not run while a plan is still held.
 */
#include "platform/http/router.hpp"

#include <algorithm>
#include <utility>

#include "platform/http/cors.hpp"
#include "platform/http/decode.hpp"

namespace ombrix::http {
namespace {

Reply empty_reply(unsigned status) {
  Reply reply;
  reply.status = status;
  return reply;
}

// GET brings HEAD with it; the other methods follow in the order they were added.
std::string allow_value(const std::vector<std::string>& methods) {
  std::string allow;
  // Example: methods {"POST", "GET", "HEAD"} give "GET,HEAD,POST", and {"HEAD", "POST"} give
  // "HEAD,POST", because HEAD is listed apart only when GET is absent.
  auto append = [&](std::string_view name) {
    if (!allow.empty()) allow += ',';
    allow += name;
  };
  bool get = std::find(methods.begin(), methods.end(), "GET") != methods.end();
  if (get) {
    append("GET");
    append("HEAD");
  }
  for (const auto& name : methods) {
    if (name != "GET" && !(get && name == "HEAD")) append(name);
  }
  return allow;
}

}  // namespace

void Router::add(std::string_view method, std::string_view path, BodyUse use, Handler handler) {
  // Paths are matched by exact string comparison and kept in the order they were first added.
  auto entry = std::find_if(paths_.begin(), paths_.end(),
                            [&](const Path& known) { return known.path == path; });
  if (entry == paths_.end()) {
    paths_.push_back(Path{std::string(path), {}, {}});
    entry = std::prev(paths_.end());
  }
  entry->methods.push_back(Method{std::string(method), use, std::move(handler)});
  // The Allow value is rebuilt from every method of the path on each add. A method added twice
  // appears twice in it, and only its first handler is ever found.
  std::vector<std::string> names;
  for (const auto& known : entry->methods) names.push_back(known.name);
  entry->allow = allow_value(names);
}

Router::Plan Router::plan(const Request& head) const {
  Plan plan;
  if (admit_) {
    // An admission refusal is returned before any other check and gets no cross-origin headers
    // added here.
    if (auto refusal = admit_(head)) {
      plan.reply = std::move(*refusal);
      return plan;
    }
  }
  // OPTIONS is answered before the path lookup, so a preflight succeeds even for a path that has
  // no route.
  if (head.method == "OPTIONS") {
    plan.reply = preflight_reply();
    return plan;
  }
  auto path = std::find_if(paths_.begin(), paths_.end(),
                           [&](const Path& known) { return known.path == head.path; });
  if (path == paths_.end()) {
    plan.reply = empty_reply(404);
    add_cors(plan.reply);
    return plan;
  }
  auto find = [&](std::string_view name) {
    return std::find_if(path->methods.begin(), path->methods.end(),
                        [&](const Method& known) { return known.name == name; });
  };
  auto method = find(head.method);
  // HEAD borrows the GET handler only when the path has no HEAD method of its own.
  if (method == path->methods.end() && head.method == "HEAD") method = find("GET");
  if (method == path->methods.end()) {
    // A 405 carries the path's precomputed Allow list.
    plan.reply = empty_reply(405);
    plan.reply.add_header("allow", path->allow);
    add_cors(plan.reply);
    return plan;
  }
  if (method->use == BodyUse::json) {
    auto type = head.headers.get("content-type");
    // The content type is checked from the head alone, so a wrong or missing type is refused
    // before any body byte is kept.
    if (!type || !json_content_type(*type)) {
      plan.reply = unsupported_media_reply();
      add_cors(plan.reply);
      return plan;
    }
    plan.keep_body = true;
  }
  plan.handler = &method->handler;
  return plan;
}

asio::awaitable<Reply> Router::answer(Plan& plan, Request& request, BodyRead read,
                                      std::string_view read_error) const {
  // Without a handler the plan's reply already holds everything it needs and is moved out as it
  // is.
  if (!plan.handler) co_return std::move(plan.reply);
  Reply reply;
  // A failed read wins over a long body. A body that is too long is refused only on a JSON route;
  // a route that ignores its body still runs its handler.
  if (read == BodyRead::failed) {
    reply = body_unreadable_reply(read_error);
  } else if (read == BodyRead::too_long && plan.keep_body) {
    reply = body_too_long_reply();
  } else {
    reply = co_await (*plan.handler)(request);
  }
  add_cors(reply);
  co_return reply;
}

}  // namespace ombrix::http
