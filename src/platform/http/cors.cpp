#include "platform/http/cors.hpp"

#include <algorithm>

namespace ombrix::http {

Reply preflight_reply() {
  Reply reply;
  reply.status = 200;
  reply.headers.reserve(4);
  reply.headers.emplace_back("vary", CORS_VARY);
  reply.headers.emplace_back("access-control-allow-origin", "*");
  reply.headers.emplace_back("access-control-allow-methods", "*");
  reply.headers.emplace_back("access-control-allow-headers", "*");
  return reply;
}

void add_cors(Reply& reply) {
  auto& headers = reply.headers;
  // The allow-origin value is set, not added: a handler's own one is replaced,
  // and the vary goes after every vary the handler already gave.
  std::erase_if(headers, [](const auto& h) { return h.first == "access-control-allow-origin"; });
  headers.reserve(headers.size() + 2);
  headers.emplace_back("vary", CORS_VARY);
  headers.emplace_back("access-control-allow-origin", "*");
}

}  // namespace ombrix::http
