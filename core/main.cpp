// vesmark-core: builds an engine from a configuration file and runs it (`run`), builds it without
// starting anything (`check`), converts rule-set files (`decode-mrs`, `import-rule-set`), or prints its
// version. Errors are one line on standard error and
// status 1.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app_policies.hpp"
#include "common/files.hpp"
#include "engine/engine.hpp"
#include "mrs.hpp"
#include "registries.hpp"
#include "rule_import.hpp"

#ifndef VESMARK_BUILD_TAGS
#define VESMARK_BUILD_TAGS ""
#endif

namespace {

using zv::Error;
using zv::Status;
namespace engine = zv::engine;

constexpr const char* kUsage =
    "usage: vesmark-core run -c <config> | check -c <config> | decode-mrs -c <file> | import-rule-set -c <file> | "
    "version";
constexpr const char* kCloseTimeout = "service did not close in time";

Error usage() { return zv::fail(kUsage); }

// Flags of a subcommand: -c and -config (one or two dashes, value joined by "=" or as the next
// argument). Help, unknown flags, a missing value, an empty path or a leftover argument are usage errors.
std::optional<std::string> config_path(const std::vector<std::string>& args) {
  std::string path;
  size_t i = 1;
  for (; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    if (s == "--") {
      ++i;
      break;
    }
    size_t dashes = s[1] == '-' ? 2 : 1;
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return std::nullopt;
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name != "c" && name != "config") return std::nullopt;  // help included
    if (!value) {
      if (i + 1 >= args.size()) return std::nullopt;
      value = args[++i];
    }
    path = *value;
  }
  if (i != args.size() || path.empty()) return std::nullopt;
  return path;
}

struct Instance {
  std::unique_ptr<engine::Engine> engine;
};

zv::Result<Instance> create(const std::string& path) {
  auto bytes = zv::read_file_limited(path, 64ULL << 20);
  if (!bytes) return zv::fail(fmt::format("read config: open {}: {}", path, bytes.error()));
  auto e = vesmark::build_engine(*bytes);
  if (!e) return std::move(e).take_error();
  return Instance{std::move(*e)};
}

// Closes in a task of its own and waits at most 10 seconds for it.
Status close_within(std::shared_ptr<engine::Engine> e) {
  auto result = std::make_shared<std::promise<Status>>();
  auto fut = result->get_future();
  std::thread([e, result] { result->set_value(e->close()); }).detach();
  if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return zv::fail(kCloseTimeout);
  return fut.get();
}

Status write_ready() {
  const char* file = std::getenv("ZORVANTEL_READY_FILE");
  if (file == nullptr || *file == '\0') return {};
  int fd = ::open(file, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return zv::fail(fmt::format("create readiness marker: open {}: {}", file, zv::os_error_text(errno)));
  const char* token = std::getenv("ZORVANTEL_READY_TOKEN");
  auto w = zv::write_all(fd, token == nullptr ? "" : token);
  int rc = ::close(fd);
  if (!w) return w;
  if (rc != 0) return zv::fail(fmt::format("close {}: {}", file, zv::os_error_text(errno)));
  return {};
}

Status check(const std::string& path) {
  auto inst = create(path);
  if (!inst) return std::move(inst).take_error();
  return inst->engine->close();
}

Status run(const std::string& path) {
  auto inst = create(path);
  if (!inst) return std::move(inst).take_error();
  std::shared_ptr<engine::Engine> e = std::move(inst->engine);

  // From here on the three signals are taken by this loop instead of ending the process. Every
  // thread started later inherits the mask.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  struct Restore {
    sigset_t& set;
    sigset_t& old;
    ~Restore() {
      // Signals that came while closing are dropped, not acted on when unblocked.
      timespec zero{0, 0};
      while (sigtimedwait(&set, nullptr, &zero) > 0) {
      }
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
  } restore{set, old};

  // The start runs on a thread of its own so a signal can end the wait for it. The loop sleeps in poll on
  // the signals and on an event the start thread rings when done, so the readiness marker follows the
  // last bound listener at once (probe cores with hundreds of inbounds wait on it).
  int sig_fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  int done_fd = ::eventfd(0, EFD_CLOEXEC);
  if (sig_fd < 0 || done_fd < 0) {
    int err = errno;
    if (sig_fd >= 0) ::close(sig_fd);
    if (done_fd >= 0) ::close(done_fd);
    return zv::fail(fmt::format("start service: {}", zv::os_error_text(err)));
  }
  struct Fds {
    int a, b;
    ~Fds() {
      ::close(a);
      ::close(b);
    }
  } fds{sig_fd, done_fd};
  auto started = std::make_shared<std::promise<Status>>();
  auto start_result = started->get_future();
  // The thread may outlive this function (a signal during a start that hangs), so it rings its own copy
  // of the event.
  int ring_fd = ::fcntl(done_fd, F_DUPFD_CLOEXEC, 0);
  std::thread([e, started, ring_fd] {
    started->set_value(e->start());
    if (ring_fd >= 0) {
      uint64_t one = 1;
      (void)!::write(ring_fd, &one, sizeof one);
      ::close(ring_fd);
    }
  }).detach();

  auto wait_signal = [&](bool watch_start) -> bool {
    for (;;) {
      pollfd p[2] = {{sig_fd, POLLIN, 0}, {done_fd, POLLIN, 0}};
      // Without the event (no descriptor left to copy it) the start is checked every 50 ms instead.
      int timeout = watch_start && ring_fd < 0 ? 50 : -1;
      int n = ::poll(p, watch_start ? 2 : 1, timeout);
      if (n < 0 && errno != EINTR) return true;
      if (p[0].revents & POLLIN) {
        signalfd_siginfo info;
        if (::read(sig_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) return true;
      }
      if (watch_start && start_result.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return false;
    }
  };
  if (wait_signal(true)) return close_within(e);
  Status s = start_result.get();
  if (!s) {
    (void)e->close();
    return zv::fail(fmt::format("start service: {}", s.error()));
  }
  if (auto r = write_ready(); !r) {
    (void)e->close();
    return r;
  }
  malloc_trim(0);
  wait_signal(false);
  return close_within(e);
}

const char* arch_name() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

Status execute(const std::vector<std::string>& args, std::FILE* out) {
  if (args.empty()) return usage();
  const std::string& cmd = args[0];
  if (cmd == "version") {
    if (args.size() != 1) return usage();
    std::string text = fmt::format("vesmark-core (corvelay {})\n{} {}/{}\ntags: {}\n", engine::kEngineVersion,
                                   fmt::format("g++ {}", __VERSION__), "linux", arch_name(), VESMARK_BUILD_TAGS);
    std::fwrite(text.data(), 1, text.size(), out);
    return {};
  }
  if (cmd != "run" && cmd != "check" && cmd != "decode-mrs" && cmd != "import-rule-set") return usage();
  auto path = config_path(args);
  if (!path) return usage();
  if (cmd == "check") return check(*path);
  if (cmd == "run") return run(*path);
  if (cmd == "decode-mrs") return vesmark::decode_mrs_file(*path, out);
  return vesmark::import_rule_set_file(*path, out);
}

// Each proxied connection takes two descriptors, and the usual soft limit of 1024 is far below what the
// system grants on request.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that closes first while we still write (a relay's splice, the log pipe of a client that
  // went away) gives EPIPE to that one writer; the default would end every connection at once.
  ::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();
  // Before any configuration is read: controllers of cores with application policies get their front.
  engine::set_controller_factory(vesmark::app_policies::new_policy_controller);
  std::vector<std::string> args(argv + 1, argv + argc);
  Status s = execute(args, stdout);
  std::fflush(stdout);
  if (!s) {
    std::string line = s.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    // A close that overran its limit may still be running; leave without running destructors under it.
    if (s.error() == kCloseTimeout) _exit(1);
    return 1;
  }
  return 0;
}
