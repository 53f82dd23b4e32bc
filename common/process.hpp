// Child processes: always an argument vector (never a shell), standard input closed, and always reaped,
// because a zombie or an inherited descriptor outlives the code that forgot it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "result.hpp"

namespace zv {

struct SpawnOptions {
  bool capture_stdout = false;  // otherwise inherited
  bool capture_stderr = false;  // otherwise inherited
  bool null_output = false;     // send both to /dev/null instead (ignored for captured streams)
  // When >= 0, both outputs go to this descriptor instead (ignored for captured streams), so that they
  // land in one file in the order written.
  int output_fd = -1;
  std::optional<std::filesystem::path> cwd;
  // When set, the child's environment is exactly this; otherwise the parent's.
  std::optional<std::map<std::string, std::string>> env;
  std::optional<gid_t> gid;  // group id to switch to before exec (root only)
  bool new_process_group = false;
  // The program runs on its own, not as our child: a short-lived intermediate process starts it and is
  // reaped before spawn returns, so the returned Child has already ended. Start failures still fail.
  bool detach = false;
  // One of this system's own programs, which starts with SIGPIPE ignored as it would set itself: a peer
  // that closes first is an EPIPE there, never the end of the program. Others get the default they expect.
  bool ours = false;
};

struct ExitStatus {
  int code = -1;    // exit code, or -1 when killed by a signal
  int signal = 0;   // the signal that ended it, or 0
  [[nodiscard]] bool success() const { return code == 0; }
};

class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child still running when its handle goes away is killed and reaped.
  ~Child();

  [[nodiscard]] pid_t pid() const { return pid_; }
  // Read ends of the captured pipes, or -1. The caller may take ownership with release_*.
  [[nodiscard]] int stdout_fd() const { return out_fd_; }
  [[nodiscard]] int stderr_fd() const { return err_fd_; }
  int release_stdout();
  int release_stderr();

  // Non-blocking check; reaps when the child has ended.
  [[nodiscard]] std::optional<ExitStatus> try_wait();
  ExitStatus wait();
  // Waits up to `timeout`; none when still running.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
  void signal(int sig) const;
  // SIGTERM, then SIGKILL after `grace`; always reaps.
  ExitStatus terminate(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

 private:
  friend Result<Child> spawn(const std::vector<std::string>&, const SpawnOptions&);
  void close_fds();
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::optional<ExitStatus> status_;
};

[[nodiscard]] Result<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

struct CommandOutput {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs a program to its end and collects both outputs, each bounded by `output_limit` bytes (the rest is
// read and dropped). The child is killed when `timeout` passes.
[[nodiscard]] Result<CommandOutput> run_command(const std::vector<std::string>& argv,
                                                std::chrono::milliseconds timeout,
                                                size_t output_limit = 4 << 20, const SpawnOptions& base = {});

}  // namespace zv
