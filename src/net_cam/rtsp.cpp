// RTSP cameras through gst-launch-1.0: six seconds of decoded frames written
// as JPEGs into a private directory, of which the newest is taken.
//
// The pipeline runs under `timeout --foreground -k 2 -s INT 6`: the interrupt
// (sent once, to gst-launch alone) lets a working pipeline finish its last
// file, and the kill two seconds later ends the ones that never get a frame
// to the sink (a camera that accepts but never answers, or answers but never
// sends media), which would otherwise ignore the interrupt for 20 seconds or
// for ever.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "net_cam/net_cam.hpp"
#include "platform/file.hpp"
#include "platform/process/process.hpp"
#include "platform/text.hpp"

namespace ombrix::net_cam {
namespace {

namespace fs = std::filesystem;

constexpr unsigned RTSP_SECS = 6;
constexpr unsigned RTSP_KILL_GRACE_SECS = 2;

std::atomic<std::uint64_t> rtsp_grabs{0};

// How many taken names a grab passes over before it gives up.
constexpr int CLAIM_ATTEMPTS = 64;

// The grab's own directory: made here, exclusively and private, so that no
// other user can plant or read frames in it; gone with everything in it when
// the grab ends, however it ends. A name already taken (left by an earlier
// run of this process id, or planted) is never used: the grab moves on to
// the next counter value, as the screen files do.
class FrameDir {
 public:
  static Result<FrameDir> make() {
    for (int attempt = 1;; ++attempt) {
      fs::path path = rtsp_dir(rtsp_grabs.fetch_add(1));
      std::error_code ignored;
      fs::create_directories(path.parent_path(), ignored);
      if (::mkdir(path.c_str(), 0700) == 0) return FrameDir(std::move(path));
      const int error = errno;
      if (error != EEXIST) return fail("temp dir: " + text::os_error_text(error));
      if (attempt == CLAIM_ATTEMPTS)
        return fail("temp dir: " + path.string() + " already exists (" +
                    text::os_error_text(error) + "), as did the " +
                    std::to_string(CLAIM_ATTEMPTS - 1) + " names before it");
    }
  }
  FrameDir(FrameDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  FrameDir& operator=(FrameDir&&) = delete;
  ~FrameDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit FrameDir(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

std::vector<std::string> pipeline(const std::string& url, const fs::path& dir) {
  std::string pattern = (dir / "f%03d.jpg").string();
  return process::bounded_command(
      RTSP_SECS, RTSP_KILL_GRACE_SECS,
      {"gst-launch-1.0", "-q", "-e", "rtspsrc", process::gst_property("location", url),
       "latency=100", "!", "decodebin", "!", "videoconvert", "!", "jpegenc", "quality=90", "!",
       "multifilesink", "max-files=4", process::gst_property("location", pattern)});
}

std::optional<fs::path> newest_frame(const fs::path& dir) {
  std::optional<fs::path> newest;
  std::error_code error;
  fs::directory_iterator listing(dir, error);
  if (error) return std::nullopt;
  for (fs::directory_iterator end; listing != end;) {
    auto path = jpg_entry(ListedEntry(*listing));
    if (path && (!newest || *path > *newest)) newest = std::move(path);
    listing.increment(error);
    if (error) break;
  }
  return newest;
}

Result<Bytes> read_file(const fs::path& path) {
  auto content = file::read_whole(path);
  if (!content) return fail(text::os_error_text(content.error()));
  return Bytes(content->begin(), content->end());
}

}  // namespace

fs::path rtsp_dir(std::uint64_t n) {
  return fs::path(process::temp_dir()) /
         ("ombrix-rtsp-" + std::to_string(::getpid()) + "-" + std::to_string(n));
}

std::uint64_t upcoming_rtsp_grab() {
  return rtsp_grabs.load();
}

std::optional<fs::path> jpg_entry(const ListedEntry& entry) {
  if (!entry) return std::nullopt;
  const fs::path& path = entry->path();
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  if (name.compare(dot + 1, std::string::npos, "jpg") != 0) return std::nullopt;
  return path;
}

boost::asio::awaitable<Result<JpegFrame>> grab_rtsp(std::string url) {
  auto dir = FrameDir::make();
  if (!dir) co_return fail(std::move(dir.error()));

  auto ran = co_await process::run(pipeline(url, dir->path()));
  if (!ran)
    co_return fail("could not run gst-launch for RTSP (" + ran.error() +
                   "). Install gstreamer1.0-tools and gstreamer1.0-plugins-good.");

  auto newest = newest_frame(dir->path());
  if (!newest)
    co_return fail("no frame arrived from " + url + " within " + std::to_string(RTSP_SECS) +
                   "s: " + process::message_text(ran->err));
  auto bytes = read_file(*newest);
  if (!bytes) co_return fail("read rtsp frame: " + bytes.error());
  co_return jpeg_size(std::move(*bytes));
}

}  // namespace ombrix::net_cam
