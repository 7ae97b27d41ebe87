// The network camera client over real loopback sockets, against a test camera
// that records the exact request bytes and answers as each case scripts it.

#include "platform/asio.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "net_cam/net_cam.hpp"
#include "netcam/http_camera.hpp"
#include "netcam/on_runtime.hpp"
#include "support/process.hpp"

namespace ombrix::net_cam {
namespace {

using testing::CameraLink;
using testing::HttpCamera;
using testing::mjpeg_part;
using testing::ok_headers;
using testing::test_jpeg;

// Copies the bytes into a std::string so a frame compares directly with the string test_jpeg made.
std::string text(ByteView bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Builds the exact bytes the test camera must record for one grab. That is the path as sent after
// GET, a Host line with the host alone and never the port, three fixed header lines, and the blank
// line that ends the head. For example, request_for("/x", "localhost") starts "GET /x
// HTTP/1.1\r\nHost: localhost\r\n".
std::string request_for(const std::string& path, const std::string& host) {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host +
         "\r\nUser-Agent: ombrix\r\nAccept: image/jpeg\r\nConnection: close\r\n\r\n";
}

// Each test drives the asynchronous grab through the OnRuntime member. grab_url waits for one
// grab's Result, so a test body reads as sequential code.
class NetCamHttp : public ::testing::Test {
 protected:
  Result<JpegFrame> grab_url(const std::string& url) { return runtime_.wait(grab(url)); }
  testing::OnRuntime runtime_;
};

TEST_F(NetCamHttp, SnapshotSendsTheExactRequestAndReturnsTheJpeg) {
  const std::string jpeg = test_jpeg(640, 480);
  // One camera answers every case the same way, so the cases share it and are told apart only by
  // how many requests it has recorded.
  HttpCamera camera([&](CameraLink& link) { link.send(ok_headers() + jpeg); });
  std::string authority = "127.0.0.1:" + std::to_string(camera.port());
  // The path goes out exactly as written, with percent escapes, query, fragment, doubled slash and
  // bare question mark kept, and a missing path becomes "/". Leading zeros on the port still reach
  // the camera, while Host keeps only the host.
  struct Case {
    std::string url, path, host;
  } cases[] = {
      {"http://" + authority + "/shot.jpg", "/shot.jpg", "127.0.0.1"},
      {"http://" + authority, "/", "127.0.0.1"},
      {"http://" + authority + "/", "/", "127.0.0.1"},
      {"http://" + authority + "/a%20b/shot.jpg?size=big&x=%2F#frag",
       "/a%20b/shot.jpg?size=big&x=%2F#frag", "127.0.0.1"},
      {"http://" + authority + "//double?", "//double?", "127.0.0.1"},
      {"http://localhost:" + std::to_string(camera.port()) + "/x", "/x", "localhost"},
      // A port is decimal digits of any length, leading zeros and all.
      {"http://127.0.0.1:0000" + std::to_string(camera.port()) + "/x", "/x", "127.0.0.1"},
      {"http://localhost:0" + std::to_string(camera.port()) + "/x", "/x", "localhost"},
  };
  for (const auto& c : cases) {
    // The count taken before the grab lets the check below demand exactly one new request per URL,
    // not just a matching last one.
    auto before = camera.requests().size();
    auto frame = grab_url(c.url);
    ASSERT_TRUE(frame.ok()) << c.url << ": " << frame.error();
    EXPECT_EQ(text(frame->jpeg), jpeg);
    EXPECT_EQ(frame->width, 640u);
    EXPECT_EQ(frame->height, 480u);
    auto requests = camera.requests();
    ASSERT_EQ(requests.size(), before + 1) << c.url;
    EXPECT_EQ(requests.back(), request_for(c.path, c.host)) << c.url;
  }
}

// A bracketed IPv6 address is one host: the Host header names it whole,
// brackets and all, without the port, as for every other host.
TEST_F(NetCamHttp, Ipv6CamerasAreNamedByTheirBracketedAddress) {
  const std::string jpeg = test_jpeg(320, 240);
  std::unique_ptr<HttpCamera> camera;
  try {
    // If the IPv6 loopback camera cannot be made, its constructor throws runtime_error and
    // GTEST_SKIP returns from the test body, so the empty pointer is never read.
    camera = std::make_unique<HttpCamera>([&](CameraLink& link) { link.send(ok_headers() + jpeg); },
                                          true, HttpCamera::Loopback::v6);
  } catch (const std::runtime_error& error) {
    GTEST_SKIP() << error.what();
  }
  const std::string port = std::to_string(camera->port());
  // The third case puts brackets into the query and zeros before the port; neither may change
  // where the bracketed host ends.
  struct Case {
    std::string url, path;
  } cases[] = {
      {"http://[::1]:" + port + "/a", "/a"},
      {"http://[::1]:" + port, "/"},
      {"http://[::1]:000" + port + "/shot.jpg?x=[1]", "/shot.jpg?x=[1]"},
  };
  for (const auto& c : cases) {
    auto before = camera->requests().size();
    auto frame = grab_url(c.url);
    ASSERT_TRUE(frame.ok()) << c.url << ": " << frame.error();
    EXPECT_EQ(text(frame->jpeg), jpeg);
    auto requests = camera->requests();
    ASSERT_EQ(requests.size(), before + 1) << c.url;
    EXPECT_EQ(requests.back(), request_for(c.path, "[::1]")) << c.url;
  }
}

// The stream never ends by itself: the first complete frame after the
// headers is the answer, and the client hangs up.
TEST_F(NetCamHttp, MjpegStreamGivesItsFirstCompleteFrame) {
  // Only the first part is 320 by 240 and every later one is 1280 by 720, so the checked size
  // tells which part the client returned.
  const std::string first = test_jpeg(320, 240, 5000);
  HttpCamera camera([&](CameraLink& link) {
    if (!link.send(
            "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=frame\r\n\r\n"))
      return;
    // Parts keep coming until a send fails, so this loop ends only once the client has stopped
    // taking bytes after its first frame.
    for (int n = 0; link.send(mjpeg_part(n == 0 ? first : test_jpeg(1280, 720, 5000))); ++n)
      link.pause(10);
  });
  auto frame = grab_url(camera.url("/video"));
  ASSERT_TRUE(frame.ok()) << frame.error();
  EXPECT_EQ(text(frame->jpeg), first);
  EXPECT_EQ(frame->width, 320u);
  EXPECT_EQ(frame->height, 240u);
}

// Whatever the pieces, the same frame: every split of the answer into two writes.
TEST_F(NetCamHttp, AnswersSplitAnywhereGiveTheSameFrame) {
  const std::string jpeg = test_jpeg(16, 9, 8);
  // The answer is a status line, one header and the blank line, then the picture between two "--b"
  // boundary lines.
  const std::string answer = "HTTP/1.0 200 OK\r\nX: y\r\n\r\n--b\r\n" + jpeg + "--b\r\n";
  // split runs from 1 to size minus 1, so each cut leaves both writes non-empty. A new camera per
  // split keeps each run's connection and requests apart.
  for (std::size_t split = 1; split < answer.size(); ++split) {
    HttpCamera camera([&](CameraLink& link) {
      link.send(answer.substr(0, split));
      link.pause(20);
      link.send(answer.substr(split));
      // After the second write the link is held rather than ended, so the client has to find the
      // picture's end in the bytes themselves.
      link.hold();
    });
    auto frame = grab_url(camera.url("/"));
    ASSERT_TRUE(frame.ok()) << split << ": " << frame.error();
    EXPECT_EQ(text(frame->jpeg), jpeg) << split;
  }
}

// An announced length only sizes the buffer: the frame is what arrives,
// whether the length is right, short, long, missing or nonsense, and however
// the headers and a large picture fall across the reads.
TEST_F(NetCamHttp, AnnouncedLengthsNeverChangeTheFrame) {
  const std::string small = test_jpeg(64, 48);
  const std::string large = test_jpeg(1920, 1080, 700'000);
  const std::string long_header = "X-Padding: " + std::string(5000, 'p') + "\r\n";
  auto head = [](const std::string& fields) { return "HTTP/1.1 200 OK\r\n" + fields + "\r\n"; };
  auto length = [](std::size_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; };
  // The cases cover a right, short, tripled, missing, unparsable and absurd length, plus a
  // 5000-byte header line. They also cover three bytes of junk that the length counts but the
  // frame must not contain.
  struct Case {
    std::string name, answer, jpeg;
  } cases[] = {
      {"exact", head(length(large.size())) + large, large},
      {"lower case, blanks",
       head("content-length:  " + std::to_string(large.size()) + " \r\n") + large, large},
      {"short", head(length(100)) + large, large},
      {"long", head(length(large.size() * 3)) + large, large},
      {"none", head("") + large, large},
      {"nonsense", head("Content-Length: lots\r\n") + large, large},
      {"past the limit", head(length(999'999'999'999)) + small, small},
      {"long headers", head(long_header + length(small.size())) + small, small},
      {"junk before the picture", head(length(large.size() + 3)) + "abc" + large, large},
  };
  for (const auto& c : cases) {
    HttpCamera camera([&](CameraLink& link) {
      // The first write is at most 1000 bytes. With the short heads here it ends inside the
      // picture, and in the long-headers case inside the 5000-byte padding. The rest follows 5 ms
      // later as a second write.
      const std::size_t first = std::min<std::size_t>(1000, c.answer.size() / 2);
      link.send(c.answer.substr(0, first));
      link.pause(5);
      link.send(c.answer.substr(first));
    });
    auto frame = grab_url(camera.url("/"));
    ASSERT_TRUE(frame.ok()) << c.name << ": " << frame.error();
    // EXPECT_TRUE on == keeps a failure from printing both 700,000-byte strings, as EXPECT_EQ
    // would.
    EXPECT_TRUE(text(frame->jpeg) == c.jpeg) << c.name;
  }
}

TEST_F(NetCamHttp, StatusLinesOtherThan200AreRefused) {
  // The refusal quotes the status line trimmed of its outer blanks and tab, as the 401 case shows.
  struct Case {
    std::string answer;
    std::optional<std::string> message;  // none: accepted
  } cases[] = {
      {"HTTP/1.1 404 Not Found\r\n\r\n",
       "the camera answered 'HTTP/1.1 404 Not Found', not 200 OK"},
      {"  HTTP/1.1 401 Unauthorized \t\r\nWWW-Authenticate: Basic\r\n\r\n",
       "the camera answered 'HTTP/1.1 401 Unauthorized', not 200 OK"},
      {"HTTP/1.1 302 Found\r\nLocation: /200\r\n\r\n",
       "the camera answered 'HTTP/1.1 302 Found', not 200 OK"},
      {"HTTP/1.1 500 \xFF\xFE\r\n\r\n",
       "the camera answered 'HTTP/1.1 500 \xEF\xBF\xBD\xEF\xBF\xBD', not 200 OK"},
      {"HTTP/1.1 200\r\n\r\n", std::nullopt},
      {"ICY 200 OK\r\n\r\n", std::nullopt},  // " 200" anywhere in the line will do
      {"HTTP/1.1 2001 Odd\r\n\r\n", std::nullopt},
  };
  const std::string jpeg = test_jpeg(2, 2);
  for (const auto& c : cases) {
    HttpCamera camera([&](CameraLink& link) { link.send(c.answer + jpeg); });
    auto frame = grab_url(camera.url("/"));
    // A case with a message must fail with exactly that text; the rest must give the JPEG that
    // follows the head.
    if (c.message) {
      ASSERT_FALSE(frame.ok()) << c.answer;
      EXPECT_EQ(frame.error(), *c.message);
    } else {
      ASSERT_TRUE(frame.ok()) << c.answer << ": " << frame.error();
      EXPECT_EQ(text(frame->jpeg), jpeg);
    }
  }
}

TEST_F(NetCamHttp, ConnectionsThatEndEarlyEachHaveTheirMessage) {
  // Up to the blank line that ends the head, any close gives "no HTTP response". Once the head is
  // complete, a close without a whole JPEG after it gives the other message, even when some body
  // arrived.
  struct Case {
    std::string name;
    std::string answer;
    std::string message;
  } cases[] = {
      {"nothing at all", "", "the camera sent no HTTP response"},
      {"half a status line", "HTTP/1.1 200 O", "the camera sent no HTTP response"},
      {"headers not finished", "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\n",
       "the camera sent no HTTP response"},
      {"empty body", ok_headers(), "the camera closed the connection before sending a full JPEG"},
      {"no JPEG in the body", ok_headers() + "<html>not a picture</html>",
       "the camera closed the connection before sending a full JPEG"},
      {"JPEG cut short", ok_headers() + test_jpeg(4, 4).substr(0, 30),
       "the camera closed the connection before sending a full JPEG"},
      // The picture must come after the headers; one inside them does not count.
      {"JPEG inside the headers", "HTTP/1.1 200 OK\r\nX: \xFF\xD8\xFF\xD9\r\n\r\n",
       "the camera closed the connection before sending a full JPEG"},
  };
  for (const auto& c : cases) {
    HttpCamera camera([&](CameraLink& link) { link.send(c.answer); });
    auto frame = grab_url(camera.url("/"));
    ASSERT_FALSE(frame.ok()) << c.name;
    EXPECT_EQ(frame.error(), c.message) << c.name;
  }
}

TEST_F(NetCamHttp, UnreachableCamerasNameTheAuthority) {
  // This is the port for the case whose connection must be refused with OS error 111.
  auto closed = std::to_string(testing::free_port());
  struct Case {
    std::string url, message;
  } cases[] = {
      {"http://127.0.0.1/shot.jpg", "cannot reach the camera at 127.0.0.1: invalid socket address"},
      {"http://127.0.0.1", "cannot reach the camera at 127.0.0.1: invalid socket address"},
      {"http://localhost:99999/", "cannot reach the camera at localhost:99999: invalid port value"},
      {"http://localhost:8o/", "cannot reach the camera at localhost:8o: invalid port value"},
      {"http://localhost:/", "cannot reach the camera at localhost:: invalid port value"},
      {"http://localhost:+80/", "cannot reach the camera at localhost:+80: invalid port value"},
      {"http://127.0.0.1:+80/", "cannot reach the camera at 127.0.0.1:+80: invalid port value"},
      {"http://127.0.0.1:0065536/",
       "cannot reach the camera at 127.0.0.1:0065536: invalid port value"},
      {"http://127.0.0.1:" + closed + "/shot.jpg",
       "cannot reach the camera at 127.0.0.1:" + closed + ": Connection refused (os error 111)"},
      {"http:///shot.jpg", "cannot reach the camera at : invalid socket address"},
  };
  for (const auto& c : cases) {
    auto frame = grab_url(c.url);
    ASSERT_FALSE(frame.ok()) << c.url;
    EXPECT_EQ(frame.error(), c.message) << c.url;
  }
}

TEST_F(NetCamHttp, OtherSchemesAreRefusedWithoutAConnection) {
  // The camera listens so that any connection the client did make would show in connections() at
  // the end.
  HttpCamera camera([&](CameraLink& link) { link.send(ok_headers() + test_jpeg(1, 1)); });
  const std::string where = "127.0.0.1:" + std::to_string(camera.port()) + "/shot.jpg";
  const std::string https =
      "https camera URLs are not supported yet — a phone on your own network serves plain http "
      "(e.g. http://192.168.x.x:8080/shot.jpg). Use that, or an rtsp:// URL.";
  auto not_camera = [](const std::string& url) {
    return "'" + url +
           "' is not a camera URL. Expected http://…/shot.jpg (a phone IP-webcam app) or rtsp://…";
  };
  const std::string urls[] = {"https://" + where, "HTTP://" + where, "Http://" + where,
                              "ftp://" + where,   "http:/",          "",
                              "http//" + where,   " http://" + where};
  for (const auto& url : urls) {
    auto frame = grab_url(url);
    ASSERT_FALSE(frame.ok()) << url;
    EXPECT_EQ(frame.error(), url.starts_with("https://") ? https : not_camera(url));
  }
  EXPECT_EQ(camera.connections(), 0u);
}

// A URL with a line break or a space would put more than one request on the
// wire: it is refused before any byte is written, on every way in.
TEST_F(NetCamHttp, UrlsWithSpacesOrControlsAreNeverSent) {
  HttpCamera camera([&](CameraLink& link) { link.send(ok_headers() + test_jpeg(1, 1)); });
  const std::string where = "http://127.0.0.1:" + std::to_string(camera.port());
  // The cases are a CR LF request smuggled into the path, a bare LF, a space, a tab, DEL, and an
  // rtsp URL ending in CR LF. The last shows the check runs before the scheme is chosen.
  const std::string urls[] = {
      where + "/x HTTP/1.1\r\nHost: a\r\n\r\nPOST /api/settings HTTP/1.1\r\n",
      where + "/x\nX: y",
      where + "/a b",
      where + "/\t",
      where + "/\x7f",
      "rtsp://127.0.0.1:1/x\r\n"};
  for (const auto& url : urls) {
    auto frame = grab_url(url);
    ASSERT_FALSE(frame.ok()) << url;
    EXPECT_EQ(frame.error(), "the camera URL holds a space or a control character");
    // fetch_http is the second way in for http URLs and must refuse them with the same text.
    if (url.starts_with("http://")) {
      auto fetched = fetch_http(url);
      ASSERT_FALSE(fetched.ok());
      EXPECT_EQ(fetched.error(), "the camera URL holds a space or a control character");
    }
  }
  // No case may connect, so every refusal happens before a socket is opened.
  EXPECT_EQ(camera.connections(), 0u);
}

// Nothing but the body, for over 25 MiB: the client gives up at the limit
// and does not read on.
TEST_F(NetCamHttp, TwentyFiveMebibytesWithoutAJpegEndTheFetch) {
  HttpCamera camera([&](CameraLink& link) {
    // Forty 1 MiB blocks make 40 MiB, well past the 25 MiB limit. The loop stops early once a send
    // fails.
    std::string block(1 << 20, 'A');
    if (!link.send(ok_headers("text/plain"))) return;
    for (int i = 0; i < 40 && link.send(block); ++i) {
    }
  });
  auto frame = grab_url(camera.url("/"));
  ASSERT_FALSE(frame.ok());
  EXPECT_EQ(frame.error(),
            "read 25 MB without a complete JPEG frame — is this an MJPEG camera URL?");
}

// A JPEG that completes just inside the limit is still found.
TEST_F(NetCamHttp, AJpegEndingJustInsideTheLimitIsFound) {
  const std::string headers = ok_headers();
  const std::string tail = "\xFF\xD8\xFF\xD9";
  // 26,214,400 is 25 × 1,048,576, and the head counts toward it. With a 100-byte head the filler
  // would be 26,214,296, so the end marker's last byte is the last byte allowed.
  const std::size_t filler = 26'214'400 - headers.size() - tail.size();
  HttpCamera camera([&](CameraLink& link) {
    link.send(headers);
    link.send(std::string(filler, 'B'));
    link.send(tail);
    link.hold();
  });
  auto frame = grab_url(camera.url("/"));
  ASSERT_TRUE(frame.ok()) << frame.error();
  // FF D8 and FF D9 are the JPEG start and end markers, so the frame is these four bytes alone and
  // none of the filler before them.
  EXPECT_EQ(text(frame->jpeg), tail);
}

// The 8-second limit is for each read, not for the whole fetch: a camera
// that drips its picture over more than 8 seconds is still read to the end.
TEST_F(NetCamHttp, ASlowDripIsReadToItsEnd) {
  const std::string jpeg = test_jpeg(100, 50, 40);
  HttpCamera camera([&](CameraLink& link) {
    std::string answer = ok_headers() + jpeg;
    // step is a ninth of the answer plus one, so the answer goes out in at most nine pieces, each
    // followed by a 1.2 s pause. Nine pieces take 10.8 s of pauses, past 8 s, while no single gap
    // comes near 8 s.
    std::size_t step = answer.size() / 9 + 1;
    for (std::size_t at = 0; at < answer.size(); at += step) {
      if (!link.send(answer.substr(at, step)) || !link.pause(1200)) return;
    }
    link.hold();
  });
  auto frame = grab_url(camera.url("/"));
  ASSERT_TRUE(frame.ok()) << frame.error();
  EXPECT_EQ(text(frame->jpeg), jpeg);
}

TEST_F(NetCamHttp, SilenceAfterTheHeadersEndsAfterEightSeconds) {
  HttpCamera camera([&](CameraLink& link) {
    // FF D8 opens a picture that never ends, and the link stays silent after it, so only the
    // per-read limit can end the grab.
    if (link.send(ok_headers() + "\xFF\xD8 a start and then nothing")) link.hold();
  });
  auto frame = grab_url(camera.url("/"));
  ASSERT_FALSE(frame.ok());
  EXPECT_EQ(frame.error(), "the camera did not send a frame in time (8s)");
}

// Fetches run side by side on the blocking pool, for the same URL too.
TEST_F(NetCamHttp, ConcurrentGrabsOfOneCameraAllSucceed) {
  const std::string jpeg = test_jpeg(64, 48, 100'000);
  HttpCamera camera([&](CameraLink& link) { link.send(ok_headers() + jpeg); });
  // start returns at once, so all eight grabs are in flight before the first get(). *pending.get()
  // takes each grab's result out of its optional.
  std::vector<std::future<std::optional<Result<JpegFrame>>>> grabs;
  for (int i = 0; i < 8; ++i) grabs.push_back(runtime_.start(grab(camera.url("/shot.jpg"))));
  for (auto& pending : grabs) {
    auto frame = std::move(*pending.get());
    ASSERT_TRUE(frame.ok()) << frame.error();
    EXPECT_EQ(text(frame->jpeg), jpeg);
  }
  // Eight connections show that each grab opened its own and none was shared.
  EXPECT_EQ(camera.connections(), 8u);
}

}  // namespace
}  // namespace ombrix::net_cam
