// A network camera on loopback: answers GET /shot.jpg with one JPEG.

import { createServer } from "node:http";

export async function serveCamera(jpeg) {
  const server = createServer((request, reply) => {
    if (new URL(request.url, "http://camera").pathname !== "/shot.jpg") {
      reply.writeHead(404).end();
      return;
    }
    reply.writeHead(200, { "content-type": "image/jpeg", "content-length": jpeg.length });
    reply.end(jpeg);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/shot.jpg`,
    close: () => {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}
