// Starting a child and awaiting it on the runtime. The two output pipes are
// drained while the child runs (a child that fills one pipe while we wait on
// the other would otherwise stall), and its end is seen through a pidfd, so
// no thread blocks in waitpid and no SIGCHLD handler is needed.

#include "platform/asio.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <mutex>

#include "platform/descriptor.hpp"
#include "platform/process/process.hpp"
#include "platform/text.hpp"

extern char** environ;

namespace ombrix::process {
namespace {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;

struct Pipe {
  Descriptor read, write;
};

Result<Pipe> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(text::os_error_text(errno));
  return Pipe{Descriptor(ends[0]), Descriptor(ends[1])};
}

// A started child that has not been reaped yet. Should the awaiting operation
// be torn down early, the child is killed and reaped rather than left behind.
// Its id leaves `running` under the lock as it is reaped.
class Child {
 public:
  Child(pid_t pid, std::shared_ptr<Running> running) : pid_(pid), running_(std::move(running)) {
    if (!running_) return;
    const std::lock_guard held(running_->lock);
    running_->pid = pid;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    std::unique_lock<std::mutex> held;
    if (running_) held = std::unique_lock(running_->lock);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    if (running_) running_->pid = -1;
  }
  pid_t pid() const { return pid_; }

  // Set once the child has ended, without waiting for it. The status is
  // unknown only when someone else reaped the child first.
  struct Ended {
    std::optional<int> status;
  };
  std::optional<Ended> try_reap() {
    std::unique_lock<std::mutex> held;
    if (running_) held = std::unique_lock(running_->lock);
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == 0 || (got < 0 && errno != ECHILD)) return std::nullopt;
    pid_ = -1;
    if (running_) running_->pid = -1;
    if (got < 0) return Ended{};
    return Ended{status};
  }

 private:
  pid_t pid_;
  std::shared_ptr<Running> running_;
};

// The child starts with default signal handling and nothing blocked: the
// program ignores SIGPIPE for itself and its threads may block signals, and
// neither should reach a capture program (timeout relies on SIGINT arriving).
Result<pid_t> spawn(const std::vector<std::string>& argv, int out_fd, int err_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2})
    sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(text::os_error_text(rc));
  return pid;
}

asio::awaitable<void> drain(asio::posix::stream_descriptor& pipe, std::string& into) {
  std::array<char, 65536> chunk;
  for (;;) {
    boost::system::error_code error;
    std::size_t n = co_await pipe.async_read_some(asio::buffer(chunk),
                                                  asio::redirect_error(asio::use_awaitable, error));
    into.append(chunk.data(), n);
    if (error) co_return;  // end of file, or the pipe is unusable: either way nothing more comes
  }
}

// Resolves once the child has ended: through its pidfd when the kernel has
// them, else by polling on a timer.
asio::awaitable<Child::Ended> await_end(Child& child) {
  auto executor = co_await asio::this_coro::executor;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
  if (pidfd >= 0) {
    asio::posix::stream_descriptor watch(executor, pidfd);
    for (;;) {
      if (auto status = child.try_reap()) co_return *status;
      boost::system::error_code error;
      co_await watch.async_wait(asio::posix::stream_descriptor::wait_read,
                                asio::redirect_error(asio::use_awaitable, error));
      if (error) break;
    }
  }
  asio::steady_timer tick(executor);
  for (;;) {
    if (auto status = child.try_reap()) co_return *status;
    tick.expires_after(std::chrono::milliseconds(10));
    boost::system::error_code ignored;
    co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

// Everything of one run happens on one strand, so the drains, the exit wait
// and the join below never touch shared state from two threads. (The optional
// is there because co_spawn wants a result it can default-construct.)
asio::awaitable<std::optional<Result<Exit>>> run_on_strand(std::vector<std::string> argv,
                                                           std::shared_ptr<Running> running) {
  if (argv.empty()) co_return fail(text::os_error_text(ENOENT));
  auto out = make_pipe();
  if (!out) co_return fail(std::move(out.error()));
  auto err = make_pipe();
  if (!err) co_return fail(std::move(err.error()));

  auto started = spawn(argv, out->write.get(), err->write.get());
  out->write.reset();
  err->write.reset();
  if (!started) co_return fail(std::move(started.error()));
  Child child(*started, std::move(running));

  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out_pipe(executor, out->read.release());
  asio::posix::stream_descriptor err_pipe(executor, err->read.release());

  Exit ended;
  asio::steady_timer drained(executor, asio::steady_timer::time_point::max());
  int draining = 2;
  auto one_done = [&drained, &draining](const std::exception_ptr&) {
    if (--draining == 0) drained.cancel();
  };
  asio::co_spawn(executor, drain(out_pipe, ended.out), one_done);
  asio::co_spawn(executor, drain(err_pipe, ended.err), one_done);

  auto end = co_await await_end(child);
  while (draining > 0) {
    boost::system::error_code ignored;
    co_await drained.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }

  if (end.status && WIFEXITED(*end.status)) {
    ended.code = WEXITSTATUS(*end.status);
  } else if (end.status && WIFSIGNALED(*end.status)) {
    ended.signal = WTERMSIG(*end.status);
  }
  co_return ended;
}

}  // namespace

bool Running::signal(int sig) {
  const std::lock_guard held(lock);
  return pid > 0 && ::kill(pid, sig) == 0;
}

asio::awaitable<Result<Exit>> run(std::vector<std::string> argv, std::shared_ptr<Running> running) {
  auto executor = co_await asio::this_coro::executor;
  Strand strand = asio::make_strand(executor);
  auto outcome = co_await asio::co_spawn(strand, run_on_strand(std::move(argv), std::move(running)),
                                         asio::use_awaitable);
  co_return std::move(*outcome);
}

}  // namespace ombrix::process
