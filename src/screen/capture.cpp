/*
 * Runs one screen capture from start to finish. It asks the portal for a grant, claims a fresh
 * output file for the pipeline built for the granted node, and runs the capture program under its
 * time limit or until the file goes quiet. It then reads and removes the file and returns the
 * chosen bytes with the portal's restore token. CaptureSteps supplies every part in which a grab
 * and a recording differ.
 */
#include "screen/capture.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/text.hpp"
#include "screen/pipeline.hpp"
#include "screen/portal.hpp"
#include "screen/quiet.hpp"

namespace ombrix::screen {
namespace {

bool on_search_path(const std::string& name) {
  const char* variable = std::getenv("PATH");
  const std::string dirs = variable != nullptr ? variable : "/bin:/usr/bin";
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = dirs.find(':', begin);
    std::string dir =
        dirs.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    // An empty element, as in "a::b" or a trailing colon, stands for the current directory.
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
    if (end == std::string::npos) return false;
    begin = end + 1;
  }
}

}  // namespace

boost::asio::awaitable<Result<Captured>> capture(std::optional<std::string> restore_token,
                                                 CaptureSteps steps, portal::Limits limits) {
  auto granted = co_await open_portal(std::move(restore_token), limits);
  if (!granted) co_return fail(std::move(granted.error()));
  ScreenGrant grant = std::move(granted).value();

  const std::uint32_t node = grant.node;
  auto claimed = claim_output([&steps, node] { return steps.pipeline(node); });
  if (!claimed) co_return fail(std::move(claimed.error()));
  TempFile file = std::move(claimed->file);
  if (steps.look_for_program && !on_search_path(GST_LAUNCH))
    co_return fail(pipeline_spawn_error(text::os_error_text(ENOENT)));

  auto command = timed_command(steps.secs, steps.grace, std::move(claimed->pipeline.args));
  std::optional<Result<process::Exit>> ran;
  // The quiet watch runs only when a positive quiet time and an enough test are both given;
  // otherwise the command runs to its own end or its limit.
  if (steps.quiet.count() > 0 && steps.enough) {
    ran.emplace(co_await run_until_quiet(std::move(command), file.path(), steps.quiet,
                                         steps.enough));
  } else {
    ran.emplace(co_await process::run(std::move(command)));
  }
  // The session is released as soon as the run has ended, before its outcome is judged.
  grant.session.release();
  if (!*ran) co_return fail(pipeline_spawn_error(ran->error()));
  const process::Exit& ended = **ran;
  if (auto failed = steps.failure(ended)) co_return fail(std::move(*failed));

  auto content = file.read();
  // The file is removed before the read's result is checked, so a failed read leaves no file
  // behind.
  file.remove();
  if (!content) co_return fail("read " + std::string(steps.what) + ": " + content.error());
  auto bytes = steps.take(ended, std::move(content).value());
  if (!bytes) co_return fail(std::move(bytes.error()));
  co_return Captured{std::move(bytes).value(), std::move(grant.restore_token)};
}

}  // namespace ombrix::screen
