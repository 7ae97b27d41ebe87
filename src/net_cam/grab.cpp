// Which way a network camera's URL is fetched, by its scheme.

#include "net_cam/net_cam.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text.hpp"

namespace ombrix::net_cam {

// Picks the fetch by the URL's prefix. Both the scheme test and the space check are
// case-sensitive.
boost::asio::awaitable<Result<JpegFrame>> grab(std::string url) {
  std::string_view scheme(url);
  // Never pasted into a request line or a pipeline's location.
  bool fetched = scheme.starts_with("http://") || scheme.starts_with("rtsp://");
  if (fetched && text::has_space_or_control(url))
    co_return fail(std::string("the camera URL holds a space or a control character"));
  if (scheme.starts_with("http://")) {
    // fetch_http blocks on its socket, so it runs on the blocking pool instead of a runtime loop.
    // The URL is moved into the job.
    auto job = [url = std::move(url)] { return fetch_http(url); };
    auto done = co_await runtime::spawn_blocking(std::move(job));
    if (!done) co_return fail(std::move(done.error().text));
    co_return std::move(done).value();
  }
  // RTSP is awaited directly on this coroutine's executor.
  if (scheme.starts_with("rtsp://")) co_return co_await grab_rtsp(std::move(url));
  if (scheme.starts_with("https://"))
    co_return fail(
        "https camera URLs are not supported yet — a phone on your own network serves plain "
        "http (e.g. http://192.168.x.x:8080/shot.jpg). Use that, or an rtsp:// URL.");
  // Any other prefix, including an empty URL, ends here with the URL quoted in the message.
  co_return fail("'" + url +
                 "' is not a camera URL. Expected http://…/shot.jpg (a phone IP-webcam app) or "
                 "rtsp://…");
}

}  // namespace ombrix::net_cam
