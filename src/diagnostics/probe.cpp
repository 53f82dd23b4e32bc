/*
 * Starts a short-lived core on loopback ports, one per node to be measured, and keeps it as the
 * single current session. A call to begin checks the config, reserves ports, writes an isolated
 * config into a private directory, spawns the core and waits for its readiness marker. After that,
 * target turns a session id and node tag into a port, and end or stop_all takes the session out of
 * the slot and kills the core. The slot's mutex stays held for the whole of begin, while the quit
 * flag is atomic so that stop_all can interrupt a launch that is still waiting.
 */
#include "src/diagnostics/probe.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <thread>

#include "common/encoding.hpp"
#include "common/files.hpp"
#include "common/json_depth.hpp"
#include "src/lifecycle/sidecar.hpp"
#include "tun-service/src/config_checks.hpp"

extern char** environ;

namespace probe {

namespace fs = std::filesystem;
using zv::fail;
using zv::json;

namespace {

// Guards g_session only. It is held through a whole launch, so current and end called meanwhile
// wait until that launch succeeds or fails.
std::mutex g_session_mutex;
SessionHandle g_session;
// Set by stop_all and not cleared again here: once quitting has begun, every later begin is
// refused.
std::atomic<bool> g_stopping{false};
std::atomic<unsigned> g_active{0};
// Source of session ids, "0", "1" and so on. An id is not reused within a run, so a late end for
// an old session cannot stop its successor.
std::atomic<std::uint64_t> g_sequence{0};

// Taken while g_session_mutex is already held, on the way from begin to core_program. Code that
// holds this one must therefore not go on to take the session mutex.
std::mutex g_program_mutex;
std::optional<fs::path> g_program;

// Counted anew for each launch attempt, not for begin as a whole.
constexpr auto kReadyDeadline = std::chrono::seconds(10);
// Only the quit flag is looked at on a clock, often enough that a quit is noticed within about 70 ms;
// readiness and the core's end wake the wait themselves.
constexpr auto kQuitCheck = std::chrono::milliseconds(50);
constexpr int kLaunchAttempts = 3;
constexpr std::string_view kReadyFile = "ready";
constexpr std::string_view kConfigFile = "config.json";

// Closes the descriptor on every return path. A negative value is allowed and means there is
// nothing to close, which the optional pidfd relies on.
struct OwnedFd {
  int fd = -1;
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// A loopback port the system chose, bound (not listening) until the object goes.
class Reservation {
 public:
  Reservation() = default;
  // Leaves -1 behind, so the moved-from object's destructor does not close a descriptor that now
  // belongs to the new one.
  Reservation(Reservation&& other) noexcept : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}
  Reservation& operator=(Reservation&&) = delete;
  ~Reservation() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  zv::Status open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return fail(zv::os_error_text(errno));
    // Held bound until the core listens: a bound port is never handed out as another socket's ephemeral
    // port, and the core's listener (which also sets SO_REUSEADDR) may bind beside this one.
    const int one = 1;
    if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail(zv::os_error_text(errno));
    // The port field stays zero, which asks the system to choose one; getsockname then reads the
    // choice back into the same structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return fail(zv::os_error_text(errno));
    port_ = ntohs(address.sin_port);
    return {};
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // Whether another socket now listens on this port: a program that picked the port before we bound it
  // may still bind beside us and listen first, and the core's own listen then fails.
  [[nodiscard]] bool taken() const { return fd_ >= 0 && ::listen(fd_, 1) != 0 && errno == EADDRINUSE; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Gives two characters per random byte, so 16 bytes become a 32-character token. The loop is there
// because getrandom may be interrupted or return fewer bytes than asked.
zv::Result<std::string> random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  std::size_t filled = 0;
  while (filled < raw.size()) {
    const ssize_t got = ::getrandom(raw.data() + filled, raw.size() - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return fail(zv::os_error_text(errno));
    filled += static_cast<std::size_t>(got);
  }
  return zv::hex_encode(raw);
}

// A private directory "<prefix><pid>-XXXXXX" (0700) in the temporary directory; removed with its content
// unless released.
class PrivateDir {
 public:
  zv::Status create() {
    std::string pattern =
        (fs::temp_directory_path() / (std::string(kDirectoryPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
    // mkdtemp replaces the X characters in place, so it needs a writable string. The path is
    // stored only on success, and the destructor therefore has nothing to remove after a failure.
    if (::mkdtemp(pattern.data()) == nullptr) return fail(zv::os_error_text(errno));
    path_ = pattern;
    return {};
  }
  ~PrivateDir() {
    if (!path_.empty()) {
      std::error_code ignored;
      fs::remove_all(path_, ignored);
    }
  }
  // Hands the duty of removal to the caller. The exchange leaves a path that is certainly empty,
  // which a plain move would not promise.
  fs::path release() { return std::exchange(path_, fs::path()); }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Creates the file readable by this user only, since the config carries the proxy credentials.
// O_EXCL makes an existing file an error instead of overwriting it.
zv::Status write_new_file(const fs::path& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(zv::os_error_text(errno));
  auto written = zv::write_all(fd, data);
  // An error from close is reported only when the write succeeded; otherwise the earlier write
  // error is the one returned.
  if (::close(fd) != 0 && written) return fail(zv::os_error_text(errno));
  return written;
}

// True only when the file holds exactly the token. A missing or half-written file gives false, and
// the caller simply looks again later.
bool marker_present(const fs::path& path, const std::string& token) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char buffer[128];
  std::string seen;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Reading stops as soon as the content is longer than the token, so a large file is not read
    // to its end. The surplus is still appended, because it is what makes the comparison below
    // fail: 33 characters never equal a 32-character token.
    if (n <= 0 || seen.size() + static_cast<std::size_t>(n) > token.size()) {
      if (n > 0) seen.append(buffer, static_cast<std::size_t>(n));
      break;
    }
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return seen == token;
}

// The client's environment with the readiness marker's path and token (any inherited ones replaced).
std::vector<std::string> child_environment(const fs::path& marker, const std::string& token) {
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with("ZORVANTEL_READY_FILE=") || text.starts_with("ZORVANTEL_READY_TOKEN=")) continue;
    env.emplace_back(text);
  }
  env.push_back("ZORVANTEL_READY_FILE=" + marker.string());
  env.push_back("ZORVANTEL_READY_TOKEN=" + token);
  return env;
}

// An override from set_core_program wins over the bundled program. The lock is released before the
// sidecar lookup.
zv::Result<fs::path> core_program() {
  {
    std::lock_guard lock(g_program_mutex);
    if (g_program) return *g_program;
  }
  return resolve_sidecar("vesmark-core");
}

// A taken port is an outcome and not an error, so that start can tell the one case worth retrying
// from failures that end the attempt at once.
enum class Launch { ready, port_taken };

// Members are destroyed in reverse order, so the process handle goes before the directory its core
// was started from.
struct Launched {
  std::vector<std::pair<std::string, std::uint16_t>> nodes;
  std::map<std::string, std::uint32_t> hops;
  PrivateDir dir;
  std::unique_ptr<Process> process;
};

// One try at a probe core on freshly reserved ports; `port_taken` when the core exited because another
// program took one of them first, which a new set of ports gets past.
zv::Result<Launch> launch(const json& input, const std::vector<std::string>& tags, const Credentials& credentials,
                          Launched& out) {
  // Local to this function, so the ports stay bound through the whole wait and are let go when it
  // returns, whatever the outcome.
  std::vector<Reservation> reserved;
  reserved.reserve(tags.size());
  out.nodes.reserve(tags.size());
  for (const auto& tag : tags) {
    Reservation r;
    if (auto opened = r.open(); !opened) return std::move(opened).take_error();
    out.nodes.emplace_back(tag, r.port());
    reserved.push_back(std::move(r));
  }

  auto probe_config = isolated_config::build(input, out.nodes, credentials);
  if (!probe_config) return std::move(probe_config).take_error();
  // Counted on the built config, so the numbers describe the chains the probe core really runs.
  out.hops = isolated_config::hops(*probe_config, tags);
  auto text = zv::to_compact(*probe_config);
  if (!text) return std::move(text).take_error();

  if (auto created = out.dir.create(); !created) return std::move(created).take_error();
  const fs::path config_path = out.dir.path() / kConfigFile;
  if (auto written = write_new_file(config_path, *text); !written) return std::move(written).take_error();

  auto program = core_program();
  if (!program) return std::move(program).take_error();
  // A fresh token for each attempt ties the marker to this core: a file with other content at that
  // path does not count as ready.
  auto token = random_hex(16);
  if (!token) return std::move(token).take_error();
  const fs::path marker = out.dir.path() / kReadyFile;

  // The marker's close is seen on a watch of the private directory, set before the core can write it.
  OwnedFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (watch.fd < 0) return fail(zv::os_error_text(errno));
  if (::inotify_add_watch(watch.fd, out.dir.path().c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0)
    return fail(zv::os_error_text(errno));

  auto spawned = Process::start({program->string(), "run", "-c", config_path.string()},
                                child_environment(marker, *token));
  // The system's reason is dropped here; the caller sees one fixed error for every failed spawn.
  if (!spawned) return fail("native.probeCoreSpawnFailed");
  out.process = std::move(*spawned);
  // The core's end wakes the wait through its pidfd; where there is none, the quit check's clock finds it.
  OwnedFd ended(static_cast<int>(::syscall(SYS_pidfd_open, out.process->pid(), 0)));

  const auto deadline = std::chrono::steady_clock::now() + kReadyDeadline;
  for (;;) {
    if (g_stopping.load()) return fail("native.appQuitting");
    // The exit is looked at before the marker, so a core that reported ready and then died is
    // treated as a failure.
    auto exited = out.process->exited();
    if (!exited) return std::move(exited).take_error();
    if (*exited) {
      // Only ports held by a foreign listener make the exit worth another try. With none of them
      // taken, the exit is blamed on the config.
      for (const auto& r : reserved)
        if (r.taken()) return Launch::port_taken;
      return fail("native.probeConfigRejected");
    }
    if (marker_present(marker, *token)) return Launch::ready;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return fail("native.probeCoreStartTimeout");
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    pollfd fds[2] = {{watch.fd, POLLIN, 0}, {ended.fd, POLLIN, 0}};
    // The added millisecond makes up for the truncation above: with 0.4 ms left the count is 0,
    // and a zero timeout would spin. The longest wait is 51 ms. Without a pidfd only the first
    // entry is polled.
    const int waited = ::poll(fds, ended.fd >= 0 ? 2 : 1, static_cast<int>(std::min(left, kQuitCheck).count()) + 1);
    if (waited < 0 && errno != EINTR) return fail(zv::os_error_text(errno));
    if (waited > 0 && (fds[0].revents & POLLIN) != 0) {
      // The events only wake the wait; the marker itself is read again above.
      alignas(inotify_event) char events[4096];
      // Reads until the non-blocking descriptor is empty. Events left in the queue would keep it
      // readable and make each later poll return at once.
      while (::read(watch.fd, events, sizeof events) > 0) {
      }
    }
  }
}

// Everything of `begin` after the slot check; the caller holds the slot's lock.
zv::Result<SessionHandle> start(const std::string& config, const std::vector<std::string>& tags) {
  if (tags.empty() || tags.size() > kMaxNodes) return fail("native.probeNodeCount");
  // Checks run from cheap to costly: size first, then nesting depth, and only then the parse.
  if (config.size() > kMaxConfigBytes) return fail("native.configTooLarge");
  // The outbounds are copied below, and copying recurses: nesting is bounded first.
  if (!zv::check_json_depth(config)) return fail("native.configInvalid");
  json input;
  try {
    input = json::parse(config);
  } catch (const std::exception&) {
    return fail("native.configInvalid");
  }
  const json outbounds = input.is_object() && input.contains("outbounds") ? input["outbounds"] : json();
  if (auto checked = config_checks::validate_profile_options(outbounds); !checked) return std::move(checked).take_error();
  // Endpoints are optional, and a null value counts as absent; when present they must pass the
  // same option check as the outbounds.
  if (input.is_object() && input.contains("endpoints") && !input["endpoints"].is_null()) {
    if (auto checked = config_checks::validate_profile_options(input["endpoints"]); !checked)
      return std::move(checked).take_error();
  }
  if (!outbounds.is_array()) return fail("native.configNoNodes");

  // Fresh credentials for each session, required by every probe inbound, so another local program
  // that finds an open port still cannot use it without them.
  auto user = random_hex(8);
  auto password = random_hex(16);
  if (!user) return std::move(user).take_error();
  if (!password) return std::move(password).take_error();
  Credentials credentials{"probe-" + *user, *password};

  std::unique_ptr<Launched> launched;
  for (int attempt = 1;; ++attempt) {
    // Each attempt starts from an empty object. Replacing the old one drops its ports, its
    // directory and its process handle before the next launch.
    launched = std::make_unique<Launched>();
    auto outcome = launch(input, tags, credentials, *launched);
    if (!outcome) return std::move(outcome).take_error();
    if (*outcome == Launch::ready) break;
    // With three attempts allowed, the third taken port ends the loop with an error; any other
    // failure has already returned above.
    if (attempt == kLaunchAttempts) return fail("native.probeConfigRejected");
  }

  auto session = std::make_shared<Session>();
  session->id = std::to_string(g_sequence.fetch_add(1));
  // From here the session owns the directory, and its destructor removes it in place of the
  // PrivateDir.
  session->directory = launched->dir.release();
  for (const auto& [tag, port] : launched->nodes) session->ports[tag] = port;
  session->hops = std::move(launched->hops);
  session->credentials = std::move(credentials);
  session->process = std::move(launched->process);
  return session;
}

// The flag is set before the kill, so a caller that asks for this session while the core is dying
// is already refused.
void stop_session(const SessionHandle& session) {
  session->stopped.store(true);
  if (session->process) session->process->stop();
}

// Signal 0 only tests for existence. EPERM also means the process exists, but belongs to somebody
// the caller may not signal.
bool pid_running(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

zv::Result<std::unique_ptr<Process>> Process::start(const std::vector<std::string>& argv,
                                                    const std::vector<std::string>& env) {
  // Everything the child needs is made before fork: between fork and exec only async-signal-safe calls.
  std::vector<char*> args;
  // The pointers refer to the caller's strings, which outlive the call; execve does not modify
  // them, so casting away const is harmless.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return fail(zv::os_error_text(errno));
  // This pipe tells a failed exec from a good one. Both ends close on exec, so success reads as
  // end of file in the parent, while a failure arrives as the child's errno.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(devnull);
    return fail(zv::os_error_text(e));
  }
  // Taken before the fork so the child can compare it with its own parent and notice that the
  // client has already gone.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A blocked signal mask and ignored signals survive exec, so both are put back to a known
    // state for the core.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) ::signal(s, SIG_DFL);
    // The probe is our own core, which keeps a peer's early close from ending it.
    ::signal(SIGPIPE, SIG_IGN);
    int err = 0;
    // Killed with the client; the client may have ended before the request took effect.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) err = errno;
    // The death signal is not sent for a parent that ended before prctl ran, so the child leaves
    // by itself. Nobody is left to read a report.
    if (err == 0 && ::getppid() != parent) ::_exit(127);
    for (int fd = 0; err == 0 && fd < 3; ++fd)
      if (::dup2(devnull, fd) < 0) err = errno;
    // Keeps the standard descriptors and the report pipe, and closes the rest. With report[1] at
    // 7, the two calls close 3 to 6 and 8 upwards.
    if (err == 0) {
      ::close_range(3, static_cast<unsigned>(report[1]) - 1, 0);
      ::close_range(static_cast<unsigned>(report[1]) + 1, ~0U, 0);
      ::execve(args[0], args.data(), envp.data());
      err = errno;
    }
    [[maybe_unused]] ssize_t n = ::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  // Saved at once, because the close calls that follow may overwrite errno.
  const int fork_errno = errno;
  ::close(devnull);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return fail(zv::os_error_text(fork_errno));
  }
  int child_errno = 0;
  ssize_t got;
  // Blocks until the child has executed the program or failed. The parent's own write end must be
  // closed by now, or the end of file would never come.
  do {
    got = ::read(report[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  // Wrapped before the report is looked at, so that the failure path can use stop to reap the
  // child and leave no zombie.
  std::unique_ptr<Process> process(new Process(pid));
  if (got > 0) {
    process->stop();
    return fail(zv::os_error_text(child_errno));
  }
  return process;
}

// Kills and then waits, so the core is gone on return. Calling it again does nothing.
void Process::stop() {
  std::lock_guard lock(mutex_);
  // Once reaped, the pid may be given to an unrelated process, so no signal may be sent to it any
  // more. The mutex keeps exited from reaping between this test and the kill.
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

// Does not block. The call that first sees the end also reaps the child, and later calls answer
// from the flag.
zv::Result<bool> Process::exited() {
  std::lock_guard lock(mutex_);
  if (reaped_) return true;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r < 0) return fail(zv::os_error_text(errno));
  if (r == 0) return false;
  reaped_ = true;
  return true;
}

// Runs when the last handle goes, which may be after end if a measurement still holds one. The
// core is stopped first so it cannot write into the directory while it is being removed.
Session::~Session() {
  if (process) process->stop();
  if (!directory.empty()) {
    std::error_code ignored;
    fs::remove_all(directory, ignored);
  }
}

void set_core_program(std::optional<fs::path> program) {
  std::lock_guard lock(g_program_mutex);
  g_program = std::move(program);
}

zv::Result<std::string> begin(const std::string& config, const std::vector<std::string>& tags) {
  if (g_stopping.load()) return fail("native.appQuitting");
  // Held until the core is ready or has failed, so two calls cannot both find the slot empty and
  // start a core each.
  std::lock_guard lock(g_session_mutex);
  if (g_session) return fail("native.probeStillRunning");
  auto started = start(config, tags);
  if (!started) return std::move(started).take_error();
  g_session = std::move(*started);
  return g_session->id;
}

// An unknown or already ended id is ignored, so calling this twice does no harm.
void end(const std::string& session) {
  SessionHandle taken;
  {
    std::lock_guard lock(g_session_mutex);
    if (!g_session || g_session->id != session) return;
    taken = std::exchange(g_session, nullptr);
  }
  // Done outside the lock: killing and reaping may take a moment, and others need not wait for it.
  stop_session(taken);
}

void stop_all() {
  // The flag must be set before the lock is taken. A begin in progress holds that lock, and its
  // wait loop gives up only once it sees the flag; in the other order this could wait out the
  // whole launch.
  g_stopping.store(true);
  SessionHandle taken;
  {
    std::lock_guard lock(g_session_mutex);
    taken = std::exchange(g_session, nullptr);
  }
  if (taken) stop_session(taken);
}

// Hands out shared ownership, so the session's data stays valid after end. The flag is tested
// again outside the lock, as the session may have been stopped in between.
zv::Result<SessionHandle> current(const std::string& session) {
  SessionHandle handle;
  {
    std::lock_guard lock(g_session_mutex);
    if (!g_session || g_session->id != session) return fail("native.probeEnded");
    handle = g_session;
  }
  if (handle->stopped.load()) return fail("native.probeStopped");
  return handle;
}

zv::Result<Target> target(const std::string& session, const std::string& tag) {
  auto handle = current(session);
  if (!handle) return std::move(handle).take_error();
  auto it = (*handle)->ports.find(tag);
  if (it == (*handle)->ports.end()) return fail("native.probeNodeNotFound");
  return Target{std::move(*handle), it->second};
}

// Clears directories left by clients that ended without cleaning up. For a name ending in
// "1234-abcdef" after the prefix, the dash is at position 4 and the owner is 1234.
void sweep_stale(const fs::path& temp_dir) {
  std::error_code ec;
  for (fs::directory_iterator it(temp_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kDirectoryPrefix)) continue;
    // "<prefix><pid>-<random>": only directories of this user whose client is gone.
    const std::string rest = name.substr(kDirectoryPrefix.size());
    const auto dash = rest.find('-');
    if (dash == std::string::npos || dash == 0) continue;
    pid_t owner = 0;
    try {
      owner = static_cast<pid_t>(std::stol(rest.substr(0, dash)));
    } catch (const std::exception&) {
      continue;
    }
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link with a matching name is skipped and not
    // followed.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
    // The test for a positive owner comes first because kill treats 0 and negative numbers as
    // process groups. Such names have no live owner and their directories are removed.
    if (owner > 0 && (owner == ::getpid() || pid_running(owner))) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

std::atomic<unsigned>& active() { return g_active; }

namespace isolated_config {

// The probe config replaces the DNS section, so a resolver named by an outbound would no longer
// exist. The route's default resolver serves them instead. Elements that are not objects pass
// through unchanged.
json without_domain_resolver(const json& array) {
  json out = json::array();
  for (const auto& element : array) {
    if (element.is_object()) {
      json copy = element;
      copy.erase("domain_resolver");
      out.push_back(std::move(copy));
    } else {
      out.push_back(element);
    }
  }
  return out;
}

// Expects an "outbounds" array in the input and at least one node, which start has checked. Node i
// gets inbound "probe-i" on its own port and a rule that sends it to its tag, so the port alone
// decides which node is measured.
zv::Result<json> build(const json& input, const std::vector<std::pair<std::string, std::uint16_t>>& nodes,
                       const Credentials& credentials) {
  const json& outbounds = input.at("outbounds");
  json inbounds = json::array();
  json rules = json::array();
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto& [tag, port] = nodes[i];
    bool found = false;
    for (const auto& outbound : outbounds) {
      if (!outbound.is_object()) continue;
      auto t = outbound.find("tag");
      auto s = outbound.find("server");
      // A node must name a server, which keeps groups and other outbounds without one from being
      // probed.
      if (t != outbound.end() && t->is_string() && *t == tag && s != outbound.end() && s->is_string()) {
        found = true;
        break;
      }
    }
    if (!found) return fail("native.probeNodeNotFound");
    const std::string inbound_tag = "probe-" + std::to_string(i);
    inbounds.push_back({{"type", "mixed"},
                        {"tag", inbound_tag},
                        {"listen", "127.0.0.1"},
                        {"listen_port", port},
                        {"users", json::array({{{"username", credentials.username},
                                                {"password", credentials.password}}})}});
    rules.push_back({{"inbound", json::array({inbound_tag})}, {"action", "route"}, {"outbound", tag}});
  }
  json config = {
      {"log", {{"disabled", true}}},
      {"dns", {{"servers", json::array({{{"type", "local"}, {"tag", "probe-dns"}}})}}},
      {"inbounds", std::move(inbounds)},
      {"outbounds", without_domain_resolver(outbounds)},
      {"route",
       {{"rules", std::move(rules)},
        {"final", nodes.front().first},
        {"auto_detect_interface", true},
        {"default_domain_resolver", {{"server", "probe-dns"}, {"strategy", "prefer_ipv4"}}}}},
  };
  if (auto e = input.find("endpoints"); e != input.end() && e->is_array())
    config["endpoints"] = without_domain_resolver(*e);
  return config;
}

// Counts the outbounds on a node's path by following "detour". If a goes through b and b through
// c, a has 3 hops; a node without a detour, or one not found among the outbounds, has 1.
std::map<std::string, std::uint32_t> hops(const json& probe_config, const std::vector<std::string>& tags) {
  std::map<std::string, const json*> by_tag;
  if (auto o = probe_config.find("outbounds"); o != probe_config.end() && o->is_array()) {
    for (const auto& outbound : *o) {
      if (!outbound.is_object()) continue;
      auto t = outbound.find("tag");
      // Pointers into probe_config avoid copying the outbounds. When a tag occurs twice, the later
      // one wins.
      if (t != outbound.end() && t->is_string()) by_tag[t->get<std::string>()] = &outbound;
    }
  }
  std::map<std::string, std::uint32_t> out;
  for (const auto& tag : tags) {
    std::uint32_t count = 1;
    std::set<std::string> visited{tag};
    std::string current = tag;
    for (;;) {
      auto it = by_tag.find(current);
      if (it == by_tag.end()) break;
      auto d = it->second->find("detour");
      if (d == it->second->end() || !d->is_string() || d->get<std::string>().empty()) break;
      std::string next = d->get<std::string>();
      // A tag seen before means a loop, and the walk ends there: a through b and back to a counts
      // 2.
      if (!visited.insert(next).second) break;
      ++count;
      current = std::move(next);
    }
    out[tag] = count;
  }
  return out;
}

}  // namespace isolated_config

}  // namespace probe
