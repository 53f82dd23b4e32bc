/*
 * Starts programs with fork and exec, follows them through a Child handle until they are reaped,
 * and can run one to its end while collecting its output. spawn learns of a failed start through a
 * close-on-exec pipe: end-of-file means exec went through, an errno value means a step in the
 * child failed. Child caches the exit status once it has reaped, and from then on neither waits
 * for nor signals that pid. run_command drains both output pipes before it waits for the exit.
 */
#include "process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "files.hpp"

namespace zv {

namespace {
// A normal exit sets code and leaves signal 0; death by a signal sets signal and leaves code -1,
// so success() is false.
ExitStatus decode(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) {
    s.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    s.signal = WTERMSIG(raw);
  }
  return s;
}

// Resetting to -1 makes a repeated call harmless, so spawn's cleanup can pass slots that were
// never opened.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}
}  // namespace

// The source is left without pid or descriptors, so its destructor closes and kills nothing.
Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      out_fd_(std::exchange(o.out_fd_, -1)),
      err_fd_(std::exchange(o.err_fd_, -1)),
      status_(std::move(o.status_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    this->~Child();
    pid_ = std::exchange(o.pid_, -1);
    out_fd_ = std::exchange(o.out_fd_, -1);
    err_fd_ = std::exchange(o.err_fd_, -1);
    status_ = std::move(o.status_);
  }
  return *this;
}

Child::~Child() {
  // Closed before the child is asked to stop, so that it does not stay blocked writing to a full
  // pipe nobody reads. The terminate that follows can hold the destructor for about 500 ms.
  close_fds();
  if (pid_ > 0 && !status_) terminate(std::chrono::milliseconds(500));
  pid_ = -1;
}

void Child::close_fds() {
  close_fd(out_fd_);
  close_fd(err_fd_);
}

// The handle forgets the descriptor, so closing it becomes the caller's duty.
int Child::release_stdout() { return std::exchange(out_fd_, -1); }
int Child::release_stderr() { return std::exchange(err_fd_, -1); }

std::optional<ExitStatus> Child::try_wait() {
  if (status_) return status_;
  // A handle without a process counts as ended, with code -1.
  if (pid_ <= 0) return ExitStatus{};
  int raw = 0;
  pid_t r = ::waitpid(pid_, &raw, WNOHANG);
  if (r == pid_) {
    status_ = decode(raw);
  } else if (r < 0 && errno == ECHILD) {
    // Someone else reaped the child, or SIGCHLD is ignored, so its status is lost. Storing a
    // default one lets callers stop waiting.
    status_ = ExitStatus{};
  }
  return status_;
}

ExitStatus Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return ExitStatus{};
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, 0);
  } while (r < 0 && errno == EINTR);
  status_ = r == pid_ ? decode(raw) : ExitStatus{};
  return *status_;
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The pause doubles from 1 ms up to 32 ms (1, 2, 4, 8, 16, 32). The status is checked before the
  // deadline, so a zero timeout still gets one check.
  auto step = std::chrono::milliseconds(1);
  for (;;) {
    if (auto s = try_wait()) return s;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(step);
    if (step < std::chrono::milliseconds(20)) step *= 2;
  }
}

void Child::signal(int sig) const {
  // After reaping, the system may give the pid to another process, so nothing is sent.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

ExitStatus Child::terminate(std::chrono::milliseconds grace) {
  signal(SIGTERM);
  if (auto s = wait_for(grace)) return *s;
  signal(SIGKILL);
  return wait();
}

// Returns only once exec has succeeded or a step has failed, so a missing program is an error here
// rather than an exit code of 127.
Result<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) return fail("empty command");

  // Everything the child needs is prepared before fork: between fork and exec only async-signal-safe
  // calls are allowed.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  if (options.env) {
    for (const auto& [k, v] : *options.env) env_storage.push_back(k + "=" + v);
    // Pointers are taken only when env_storage is complete, because a growing vector may move its
    // strings.
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  std::string cwd = options.cwd ? options.cwd->string() : std::string();

  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, report[2] = {-1, -1};
  auto cleanup = [&] {
    for (int* p : {out_pipe, err_pipe, report})
      for (int i = 0; i < 2; ++i) close_fd(p[i]);
  };
  if ((options.capture_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (options.capture_stderr && ::pipe2(err_pipe, O_CLOEXEC) != 0) || ::pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    cleanup();
    return fail(os_error_text(e));
  }

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    cleanup();
    return fail(os_error_text(e));
  }
  if (pid == 0) {
    auto die = [&](int err) {
      [[maybe_unused]] ssize_t n = ::write(report[1], &err, sizeof err);
      ::_exit(127);
    };
    // Default signal dispositions and mask for the new program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // exec resets caught signals but keeps ignored ones ignored, so a SIGPIPE ignored by the
    // parent would otherwise carry over.
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) ::signal(s, SIG_DFL);
    if (options.ours) ::signal(SIGPIPE, SIG_IGN);
    if (options.new_process_group) ::setpgid(0, 0);
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull < 0) die(errno);
    if (::dup2(devnull, 0) < 0) die(errno);
    // output_fd wins over null_output; -1 leaves uncaptured streams as inherited.
    const int shared_out = options.output_fd >= 0 ? options.output_fd : (options.null_output ? devnull : -1);
    if (options.capture_stdout) {
      // The copy made by dup2 does not carry close-on-exec, so it survives exec while the original
      // pipe end does not.
      if (::dup2(out_pipe[1], 1) < 0) die(errno);
    } else if (shared_out >= 0 && ::dup2(shared_out, 1) < 0) {
      die(errno);
    }
    if (options.capture_stderr) {
      if (::dup2(err_pipe[1], 2) < 0) die(errno);
    } else if (shared_out >= 0 && ::dup2(shared_out, 2) < 0) {
      die(errno);
    }
    // If the parent ran with a standard stream closed, devnull may itself be one of 0-2 and must
    // stay open.
    if (devnull > 2) ::close(devnull);
    if (options.gid) {
      // EPERM is tolerated because an unprivileged process may not change its supplementary
      // groups; a failing setgid is still reported.
      if (::setgroups(0, nullptr) != 0 && errno != EPERM) die(errno);
      if (::setgid(*options.gid) != 0) die(errno);
    }
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) die(errno);
    if (options.detach) {
      // The intermediate ends at once; the program, orphaned, is adopted by init (or a subreaper). The
      // report pipe reaches EOF only when both have closed it, so an exec failure is still reported.
      pid_t program = ::_Fork();
      if (program < 0) die(errno);
      if (program > 0) ::_exit(0);
      ::setsid();
    }
    // Nothing but 0-2 and the report pipe (close-on-exec) crosses into the new program.
    ::close_range(3, report[1] > 3 ? static_cast<unsigned>(report[1] - 1) : 2, 0);
    ::close_range(static_cast<unsigned>(report[1] + 1), ~0U, 0);
    if (options.env) {
      ::execvpe(args[0], args.data(), envp.data());
    } else {
      ::execvp(args[0], args.data());
    }
    die(errno);
  }

  // The parent must drop its write ends first: while it held them, neither the read below nor a
  // later read of the captured pipes would reach end-of-file.
  close_fd(report[1]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close_fd(report[0]);

  Child child;
  child.pid_ = pid;
  child.out_fd_ = out_pipe[0];
  child.err_fd_ = err_pipe[0];
  if (n == sizeof child_errno) {
    // Reaps the failed child before the error is returned, so no zombie stays behind.
    child.wait();
    return fail(os_error_text(child_errno));
  }
  if (options.detach) child.wait();
  return child;
}

Result<CommandOutput> run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                                  size_t output_limit, const SpawnOptions& base) {
  SpawnOptions options = base;
  // Forced on whatever base says, because the loop below needs both pipes.
  options.capture_stdout = true;
  options.capture_stderr = true;
  auto spawned = spawn(argv, options);
  if (!spawned) return std::move(spawned).take_error();
  Child child = std::move(spawned.value());

  CommandOutput result;
  // Both pipes are watched together: reading one to its end first could deadlock with a child
  // blocked on the other.
  pollfd fds[2] = {{child.stdout_fd(), POLLIN, 0}, {child.stderr_fd(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int open_count = 2;
  char buf[16384];
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      child.terminate(std::chrono::milliseconds(200));
      return fail("timed out");
    }
    int r = ::poll(fds, 2, static_cast<int>(left.count()));
    if (r < 0) {
      if (errno == EINTR) continue;
      // Leaving here destroys child, which terminates and reaps it.
      return fail(os_error_text(errno));
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        // With a limit of 100 and 90 bytes held, a read of 50 appends 10. Later reads append
        // nothing but keep the pipe moving.
        size_t room = output_limit - std::min(output_limit, sinks[i]->size());
        sinks[i]->append(buf, std::min(room, static_cast<size_t>(got)));
      } else if (got == 0 || errno != EINTR) {
        // poll skips negative descriptors, so a finished stream drops out. The descriptor itself
        // is still closed by child.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  // A program can close both outputs and keep running, so its exit is awaited within what is left
  // of the same deadline.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  auto status = child.wait_for(std::max(left, std::chrono::milliseconds(0)));
  if (!status) {
    child.terminate(std::chrono::milliseconds(200));
    return fail("timed out");
  }
  result.status = *status;
  return result;
}

}  // namespace zv
