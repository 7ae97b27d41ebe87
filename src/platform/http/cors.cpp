#include "platform/http/cors.hpp"

namespace ombrix::http {

Reply preflight_reply() {
  Reply reply;
  reply.status = 200;
  reply.reserve_headers(4);
  reply.add_header("vary", CORS_VARY);
  reply.add_header("access-control-allow-origin", "*");
  reply.add_header("access-control-allow-methods", "*");
  reply.add_header("access-control-allow-headers", "*");
  return reply;
}

void add_cors(Reply& reply) {
  // The allow-origin value is set, not added: a handler's own one is replaced,
  // and the vary goes after every vary the handler already gave.
  reply.remove_header("access-control-allow-origin");
  reply.reserve_headers(reply.headers().size() + 2);
  reply.add_header("vary", CORS_VARY);
  reply.add_header("access-control-allow-origin", "*");
}

}  // namespace ombrix::http
