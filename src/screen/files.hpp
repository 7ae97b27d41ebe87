#pragma once
// The temporary files that screen grabs and recordings are written to: named
// from one process-wide counter, created by us before the pipeline opens them,
// and removed whatever the outcome.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace ombrix::screen {

// "<temporary directory>/ombrix-screen-<pid>-<n>.<extension>", n from a
// counter shared by grabs and recordings, starting at 0.
std::string temp_path(std::string_view extension);

class TempFile {
 public:
  // Creates `path` exclusively, readable by this user alone: the pipeline
  // then writes into our file rather than one planted under that name. The
  // error is the errno value.
  static Result<TempFile, int> create(std::string path);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  ~TempFile();

  const std::string& path() const { return path_; }

  // The whole content; the error is the system's text.
  Result<std::string> read() const;
  // Removes the file now; errors are of no interest to anyone.
  void remove();

 private:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The arguments of one gst-launch-1.0 run and the file that it writes.
struct PipelineArgs {
  std::vector<std::string> args;
  std::string path;
};

struct ClaimedOutput {
  PipelineArgs pipeline;
  TempFile file;
};

// Builds a pipeline and creates its output file, building anew while the
// name is already taken (left behind by an earlier process with our id).
Result<ClaimedOutput> claim_output(const std::function<PipelineArgs()>& build);

}  // namespace ombrix::screen
