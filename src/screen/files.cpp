/*
 * Provides the temporary output files for screen captures. temp_path names a file from the process
 * id and a counter shared by all callers; TempFile::create makes that file exclusively, and
 * claim_output keeps building until a name is free. A TempFile unlinks its path on remove, on
 * destruction or when it is assigned over; a moved-from file holds an empty path and does nothing.
 */
#include "screen/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "platform/descriptor.hpp"
#include "platform/file.hpp"
#include "platform/process/process.hpp"
#include "platform/text.hpp"

namespace ombrix::screen {
namespace {

std::atomic<std::uint64_t> file_counter{0};

// The number of builds that claim_output tries while creation fails with EEXIST; any other error
// ends it on the first attempt.
constexpr int CLAIM_ATTEMPTS = 64;

}  // namespace

std::string temp_path(std::string_view extension) {
  const std::uint64_t number = file_counter.fetch_add(1);
  std::string path = process::temp_dir();
  // "/tmp" gains a slash, so with pid 4242, counter 3 and "jpg" the path is
  // "/tmp/ombrix-screen-4242-3.jpg".
  if (!path.empty() && path.back() != '/') path += '/';
  path += "ombrix-screen-" + std::to_string(::getpid()) + "-" + std::to_string(number) + ".";
  path += extension;
  return path;
}

Result<TempFile, int> TempFile::create(std::string path) {
  // O_EXCL makes creation fail with EEXIST when the name already exists, the one error that
  // claim_output retries.
  Descriptor created(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!created.valid()) return fail(errno);
  return TempFile(std::move(path));
}

TempFile::TempFile(TempFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempFile::~TempFile() {
  remove();
}

void TempFile::remove() {
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  path_.clear();
}

Result<std::string> TempFile::read() const {
  auto content = file::read_whole(path_);
  if (!content) return fail(text::os_error_text(content.error()));
  return std::move(content).value();
}

Result<ClaimedOutput> claim_output(const std::function<PipelineArgs()>& build) {
  for (int attempt = 1;; ++attempt) {
    PipelineArgs pipeline = build();
    auto created = TempFile::create(pipeline.path);
    if (created) return ClaimedOutput{std::move(pipeline), std::move(created).value()};
    if (created.error() != EEXIST || attempt == CLAIM_ATTEMPTS) {
      return fail("could not create the temporary file " + pipeline.path + ": " +
                  text::os_error_text(created.error()));
    }
  }
}

}  // namespace ombrix::screen
