// A 500 KB snapshot from a local HTTP camera through net_cam::grab (and the
// blocking fetch alone), per fetch. The same program serves that snapshot for
// peers (bench/net_cam/snapshot.sh compares with curl) and for the whole frame
// route:
//   bench_net_cam_bench                     the benchmarks, against a camera of its own
//   bench_net_cam_bench --serve             serve the snapshot; prints "READY <url>"
//   bench_net_cam_bench --grab-once=URL     one grab, as a process (for hyperfine)
// With NETCAM_BENCH_URL set, the benchmarks fetch that URL instead.

#include "platform/asio.hpp"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "camera/jpeg.hpp"
#include "net_cam/net_cam.hpp"
#include "platform/runtime/runtime.hpp"

namespace {

using namespace ombrix;

// A real JPEG of at least 500 KB: a gradient under heavy noise, which the
// encoder cannot squeeze much.
std::string snapshot() {
  std::mt19937 random(1);
  for (std::uint32_t width = 480;; width += 32) {
    std::uint32_t height = width * 3 / 4;
    camera::Bytes rgb(3ull * width * height);
    for (std::size_t i = 0; i < rgb.size(); ++i)
      rgb[i] = static_cast<std::uint8_t>((i / 3 % width) * 255 / width / 2 + random() % 128);
    auto jpeg = camera::encode_rgb_jpeg(rgb, width, height);
    if (!jpeg) {
      std::fprintf(stderr, "%s\n", jpeg.error().c_str());
      std::exit(1);
    }
    if (jpeg->size() >= 500'000) return std::string(jpeg->begin(), jpeg->end());
  }
}

// One connection at a time, as a phone app answers: read the request, send
// the picture with its length, close.
class SnapshotServer {
 public:
  explicit SnapshotServer(std::string jpeg) {
    answer_ = "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " +
              std::to_string(jpeg.size()) + "\r\nConnection: close\r\n\r\n" + jpeg;
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 128) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::perror("snapshot server");
      std::exit(1);
    }
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/shot.jpg";
    thread_ = std::thread([this] { serve(); });
  }
  ~SnapshotServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  const std::string& url() const { return url_; }

 private:
  void serve() {
    char request[4096];
    while (!stopping_) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string got;
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, request, sizeof request, 0);
        if (n <= 0) break;
        got.append(request, static_cast<std::size_t>(n));
      }
      std::string_view rest(answer_);
      while (!rest.empty()) {
        ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(fd);
    }
  }

  std::string answer_;
  std::string url_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

boost::asio::awaitable<std::optional<Result<JpegFrame>>> held(std::string url) {
  co_return co_await net_cam::grab(std::move(url));
}

struct Timed {
  Result<JpegFrame> frame = fail("not run");
  double seconds = 0;
};

// Timed on the runtime's own thread, as a handler awaits it: the hops from
// the benchmark's thread onto the runtime and back are not the grab's.
boost::asio::awaitable<std::optional<Timed>> timed(std::string url) {
  Timed out;
  auto start = std::chrono::steady_clock::now();
  out.frame = co_await net_cam::grab(std::move(url));
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  co_return out;
}

struct Setup {
  runtime::Runtime runtime{2, 2};
  std::thread loop{[this] { runtime.run(); }};
  std::optional<SnapshotServer> server;
  std::string url;

  Setup() {
    const char* given = std::getenv("NETCAM_BENCH_URL");
    if (given != nullptr && *given != '\0') {
      url = given;
    } else {
      server.emplace(snapshot());
      url = server->url();
    }
  }
  ~Setup() {
    runtime.stop();
    loop.join();
  }
  Timed grab() {
    return std::move(
        *boost::asio::co_spawn(runtime.io(), timed(url), boost::asio::use_future).get());
  }
};

Setup& setup() {
  static Setup shared;
  return shared;
}

void report(benchmark::State& state, const Result<JpegFrame>& frame) {
  if (!frame) {
    state.SkipWithError(frame.error().c_str());
    return;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame->jpeg.size()));
}

// What the frame route does: the fetch as a job on the blocking pool, awaited.
void GrabSnapshot(benchmark::State& state) {
  Result<JpegFrame> frame = fail("not run");
  for (auto _ : state) {
    auto grabbed = setup().grab();
    state.SetIterationTime(grabbed.seconds);
    frame = std::move(grabbed.frame);
    if (!frame) break;
  }
  report(state, frame);
}
BENCHMARK(GrabSnapshot)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The blocking fetch alone, on the calling thread.
void FetchHttp(benchmark::State& state) {
  Result<JpegFrame> frame = fail("not run");
  for (auto _ : state) {
    frame = net_cam::fetch_http(setup().url);
    if (!frame) break;
  }
  report(state, frame);
}
BENCHMARK(FetchHttp)->UseRealTime()->Unit(benchmark::kMicrosecond);

int serve_until_stopped() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  SnapshotServer server(snapshot());
  std::printf("READY %s\n", server.url().c_str());
  std::fflush(stdout);
  int got = 0;
  sigwait(&stop, &got);
  return 0;
}

int grab_once(const std::string& url) {
  runtime::Runtime runtime(1, 1);
  std::thread loop([&runtime] { runtime.run(); });
  auto frame =
      std::move(*boost::asio::co_spawn(runtime.io(), held(url), boost::asio::use_future).get());
  runtime.stop();
  loop.join();
  if (!frame) {
    std::fprintf(stderr, "%s\n", frame.error().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--serve") return serve_until_stopped();
    if (arg.starts_with("--grab-once=")) return grab_once(std::string(arg.substr(12)));
  }
  benchmark::Initialize(&argc, argv);
  setup();  // the picture and the camera are made before any timing starts
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
