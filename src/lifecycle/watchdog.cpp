/*
 * Runs both sides of crash recovery. In the client, Guard::start reads the saved connection
 * intent, makes a marker directory and spawns the same program as a watchdog; Guard::stop later
 * writes a file into that directory to mark a normal exit. In the watchdog, run_if_requested
 * checks its arguments and hands over to supervise, which polls the pid and, when it vanishes
 * unmarked, counts the crash and relaunches. The relaunched client goes through Guard::start again
 * with a new marker and watchdog, and take_crash_recovery then hands out the intent.
 */
#include "src/tun/tun_service.hpp"
#include "src/lifecycle/watchdog.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cxxabi.h>
#include <exception>
#include <limits>
#include <mutex>
#include <string_view>
#include <thread>

#include <boost/core/demangle.hpp>

#include "common/files.hpp"
#include "common/process.hpp"
#include "src/state/state_commands.hpp"
#include "src/state/storage.hpp"
#include "tun-service/src/message.hpp"
#include "tun-service/src/runtime_log.hpp"
#include "tun-service/src/utf8.hpp"

namespace watchdog {

namespace fs = std::filesystem;

namespace {

// 1 MiB, the size limit passed when the budget and intent files are read.
constexpr std::uintmax_t kSmallFile = 1 << 20;

zv::Result<fs::path> own_program() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return zv::fail(zv::os_error_text(ec.value()));
  // Once an update has replaced the program, the link names the old file as "<path> (deleted)"; the
  // new program lies at that path, and it is the one to start.
  constexpr std::string_view kDeleted = " (deleted)";
  // The suffix is cut only if no file has that full name, so a program really called "x (deleted)"
  // keeps its path.
  if (const auto text = path.string(); text.ends_with(kDeleted) && !fs::exists(path, ec))
    path = text.substr(0, text.size() - kDeleted.size());
  return path;
}

// A clock set before 1970 gives 0 instead of wrapping round to a huge unsigned number.
std::uint64_t system_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// One bad entry, such as -5 or 1.5, refuses the whole list; nothing is skipped silently.
zv::Result<std::vector<std::uint64_t>> crash_list(const zv::json& list) {
  if (!list.is_array()) return zv::fail("invalid crash-restarts.json: crashes is not a list");
  std::vector<std::uint64_t> out;
  for (const auto& entry : list) {
    if (!entry.is_number_unsigned()) return zv::fail("invalid crash-restarts.json: an entry is not a whole number");
    out.push_back(entry.get<std::uint64_t>());
  }
  return out;
}

// "+123" or "123" as an unsigned 32-bit number.
std::optional<std::uint32_t> parse_pid(std::string_view text) {
  // std::from_chars accepts no leading plus, so one is removed here; "+" alone is then empty and
  // refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text such as "12x"; a number above 4294967295 fails through ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A terminate handler takes no arguments, so the directory has to be reachable from static
// storage.
fs::path& panic_log_dir() {
  static fs::path dir;
  return dir;
}
std::terminate_handler previous_handler = nullptr;

[[noreturn]] void panic_hook() {
  // A C++ failure carries no source location; the type of the escaping exception names it instead.
  std::string where = "unknown location";
  // The type is null when std::terminate was called with no exception being handled; the text then
  // stays "unknown location".
  if (auto* type = abi::__cxa_current_exception_type()) where = boost::core::demangle(type->name());
  crash_log(panic_log_dir(), "Client panic at " + where);
  if (previous_handler) previous_handler();
  std::abort();
}

}  // namespace

// Reads the list in either accepted shape: {"crashes":[100,200]} and [[100,200]] both give 100 and
// 200, while [5] fails because its single element is not a list.
zv::Result<Budget> load_budget(const fs::path& config) {
  const fs::path file = config / kBudgetFile;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present and goes on to the
  // read instead of passing for an empty budget.
  if (!fs::exists(fs::symlink_status(file, ec))) return Budget{};
  auto text = zv::read_file_limited(file, kSmallFile);
  if (!text) return std::move(text).take_error();
  auto parsed = zv::parse_json(*text);
  if (!parsed) return std::move(parsed).take_error();
  const zv::json* list = nullptr;
  if (parsed->is_object() && parsed->contains("crashes")) list = &(*parsed)["crashes"];
  else if (parsed->is_array() && parsed->size() == 1) list = &(*parsed)[0];
  if (!list) return zv::fail("invalid crash-restarts.json: missing field `crashes`");
  auto crashes = crash_list(*list);
  if (!crashes) return std::move(crashes).take_error();
  return Budget{std::move(*crashes)};
}

zv::Status save_budget(const fs::path& config, const Budget& budget) {
  zv::json body = {{"crashes", budget.crashes}};
  auto text = zv::to_compact(body);
  if (!text) return std::move(text).take_error();
  return storage::write_private(config / kBudgetFile, *text);
}

// Also called from the terminate handler and just before a relaunch, so a log that cannot be
// opened must not stop either.
void crash_log(const fs::path& config, std::string_view text) {
  auto log = runtime_log::RuntimeLog::open(config / kCrashLogDir);
  if (!log) return;
  std::lock_guard lock((*log)->mutex);
  (void)(*log)->log.append(text);
}

// Both paths are resolved before the parents are compared, so ".." or linked parent directories
// cannot make an outside directory look like a child of config. The last check uses the unresolved
// marker, because a link at that place must be refused even if its target would qualify.
bool valid_directory(const fs::path& marker, const fs::path& config) {
  std::error_code ec;
  const auto config_real = fs::canonical(config, ec);
  if (ec) return false;
  const auto marker_real = fs::canonical(marker, ec);
  if (ec) return false;
  if (marker_real.parent_path() != config_real) return false;
  const std::string name = marker_real.filename().string();
  if (!utf8::valid(name) || name.size() < 9 || name.rfind("watchdog-", 0) != 0) return false;
  return fs::is_directory(fs::symlink_status(marker, ec));
}

// The order matters: fs::remove deletes a directory only when it is empty, so the mark has to go
// first.
void cleanup(const fs::path& marker) {
  std::error_code ec;
  fs::remove(marker / kNormalExit, ec);
  fs::remove(marker, ec);
}

zv::Status supervise(std::uint64_t pid, const fs::path& marker, const fs::path& config, const Relaunch& relaunch,
                     const WallClock& wall_clock) {
  // To kill(), pid 0 means the caller's own process group, and pid 1 is the init process; neither
  // can be the client.
  if (pid == 0 || pid == 1 || !valid_directory(marker, config)) return zv::fail("invalid watchdog arguments");
  const auto started = std::chrono::steady_clock::now();
  auto marked = [&] {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(marker / kNormalExit, ec));
  };
  // A larger number would not fit pid_t and could turn negative, which kill() reads as a process
  // group. Such a pid skips the polling and is handled as already ended.
  if (pid <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    bool budget_reset = false;
    for (;;) {
      // Signal 0 delivers nothing and only tests that the process exists. Only ESRCH means it is
      // gone; a refusal such as EPERM still counts as running.
      if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) break;
      if (marked()) {
        cleanup(marker);
        return {};
      }
      // A client that has lived for 120 s gets an empty budget, once per watchdog. If it crashes
      // after that, the delay starts again at 1 s.
      if (!budget_reset && std::chrono::steady_clock::now() - started >= kQuietReset) {
        budget_reset = true;
        if (auto saved = save_budget(config, {}); !saved) return saved;
      }
      std::this_thread::sleep_for(kRound);
    }
  }
  // The client may write its mark and end between two polls; the loop then leaves through ESRCH
  // without having seen the mark, so it is checked once more.
  if (marked()) {
    cleanup(marker);
    return {};
  }
  cleanup(marker);

  auto budget = load_budget(config);
  if (!budget) return std::move(budget).take_error();
  const std::uint64_t now = wall_clock ? wall_clock() : system_seconds();
  Budget kept;
  // With now = 1000, an entry of 300 (age 700) is dropped and 401 (age 599) is kept. An entry of
  // 1200, left by a clock that was since set back, gets age 0 and is kept.
  for (auto entry : budget->crashes) {
    const std::uint64_t age = now > entry ? now - entry : 0;
    if (age <= kBudgetWindow) kept.crashes.push_back(entry);
  }
  const auto n = kept.crashes.size();
  if (n > 2) {
    if (auto saved = save_budget(config, kept); !saved) return saved;
    crash_log(config,
              "Client crash recovery stopped: three restarts within ten minutes. Start the app manually after "
              "checking the logs.");
    return {};
  }
  // None, one or two kept crashes give 1, 2 or 4 seconds.
  const std::uint64_t delay = 1ULL << n;
  kept.crashes.push_back(now);
  // Saved before the wait and the relaunch: if the restart cannot be recorded, it does not happen,
  // so the limit cannot be bypassed by a failing write.
  if (auto saved = save_budget(config, kept); !saved) return saved;
  crash_log(config, "Client process " + std::to_string(pid) + " exited unexpectedly; restarting in " +
                        std::to_string(delay) + " seconds.");
  std::this_thread::sleep_for(std::chrono::seconds(delay));
  return relaunch();
}

zv::Status relaunch() {
  auto program = own_program();
  if (!program) return std::move(program).take_error();
  zv::SpawnOptions options;
  options.null_output = true;
  options.detach = true;
  options.ours = true;
  // The flag is the sole argument passed on; Guard::start recognises it and keeps the crash
  // budget.
  auto spawned = zv::spawn({program->string(), std::string(kRecoveredFlag)}, options);
  if (!spawned) return std::move(spawned).take_error();
  return {};
}

// Once the first word is the watchdog flag, malformed arguments also return true, so the program
// ends instead of opening as a second client. The words are flag, pid, marker and config, in the
// order Guard::start passes them.
bool run_if_requested(const std::vector<std::string>& args) {
  if (args.empty() || args.front() != kWatchdogFlag) return false;
  if (args.size() != 4) return true;
  if (!utf8::valid(args[1])) return true;
  auto pid = parse_pid(args[1]);
  if (!pid) return true;
  const fs::path marker = args[2];
  const fs::path config = args[3];
  // Checked before supervise repeats it, because the failure line below is written into config,
  // which must be known to hold the marker first.
  if (!valid_directory(marker, config)) return true;
  if (auto supervised = supervise(*pid, marker, config, &relaunch); !supervised)
    crash_log(config, "Client recovery failed: " + supervised.error());
  return true;
}

bool run_if_requested(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return run_if_requested(args);
}

void install_panic_log(const fs::path& config) {
  static std::once_flag once;
  panic_log_dir() = config;
  // Installing the hook twice would store panic_hook as its own previous handler, and it would
  // then call itself without end. The directory above is still updated by each call.
  std::call_once(once, [] { previous_handler = std::set_terminate(&panic_hook); });
}

Guard::~Guard() {
  // An unhandled error ends the client as a crash: the mark is not written while unwinding from one.
  if (std::uncaught_exceptions() == 0) (void)stop();
}

zv::Result<std::shared_ptr<Guard>> Guard::start(const fs::path& config, const std::vector<std::string>& args,
                                                std::optional<fs::path> program) {
  bool relaunched = false;
  for (const auto& a : args) relaunched = relaunched || a == kRecoveredFlag;
  bool intent = false;
  if (relaunched) {
    // Has to be read before the file is reset to "false" below. The match is exact, so "true" with
    // a newline, or an unreadable file, means no intent.
    auto text = zv::read_file_limited(config / kIntentFile, kSmallFile);
    intent = text && *text == "true";
  }
  if (auto written = storage::write_private(config / kIntentFile, "false"); !written)
    return std::move(written).take_error();
  // A relaunched client keeps the list; clearing it here would let a client that crashes at every
  // start be restarted for ever.
  if (!relaunched) {
    if (auto saved = save_budget(config, {}); !saved) return std::move(saved).take_error();
  }
  // mkdtemp replaces the six X characters in place, so the string must be writable. The prefix is
  // the one valid_directory demands.
  std::string pattern = (config / "watchdog-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return zv::fail(zv::os_error_text(errno));
  const fs::path marker = pattern;
  // Until the watchdog runs, nothing else would remove the new directory, so each later failure
  // has to.
  auto remove_marker = [&] {
    std::error_code ec;
    fs::remove(marker, ec);
  };
  if (!program) {
    auto own = own_program();
    if (!own) {
      remove_marker();
      return std::move(own).take_error();
    }
    program = std::move(*own);
  }
  zv::SpawnOptions options;
  options.null_output = true;
  options.detach = true;
  options.ours = true;
  auto spawned = zv::spawn({program->string(), std::string(kWatchdogFlag), std::to_string(::getpid()),
                            marker.string(), config.string()},
                           options);
  if (!spawned) {
    remove_marker();
    return std::move(spawned).take_error();
  }
  install_panic_log(config);
  auto guard = std::make_shared<Guard>();
  guard->marker_dir_ = marker;
  guard->relaunch_intent_.store(intent);
  return guard;
}

zv::Status Guard::stop() {
  // The exchange lets one caller write the mark while others return at once. A failed write lowers
  // the flag again so that a later call can retry.
  if (stopped_.exchange(true)) return {};
  if (!marker_dir_) return {};
  if (auto written = storage::write_private(*marker_dir_ / kNormalExit, "true"); !written) {
    stopped_.store(false);
    return written;
  }
  return {};
}

void log_supervisor_failure(Core& core, std::string_view error) {
  core.push_log(message::msg("recovery.supervisorFailed", {{"error", message::text(error)}}));
}

zv::Result<bool> take_crash_recovery(Guard& guard, Guarded<Core>& core) {
  if (!guard.take_intent()) return false;
  std::optional<fs::path> service;
  {
    auto lock = core.lock();
    if (lock.poisoned()) return zv::fail(std::string(state_commands::kPoisoned));
    // A core that is already running needs no reconnect; the intent stays used up.
    if (lock->process) return false;
    // The path is copied so that the Core lock is released before the wait below, which would
    // otherwise block other users of Core.
    service = lock->tun_service_path;
  }
  // A TUN session of the crashed run keeps its core until its heartbeats are missed; a reconnect must
  // wait for that, or the service refuses the new session. Until the wait succeeds the intent is put
  // back on every way out (a failure, or the wait throwing), so a later call can still reconnect.
  struct KeepIntent {
    Guard& guard;
    bool handed_over = false;
    ~KeepIntent() {
      if (!handed_over) guard.restore_intent();
    }
  } keep{guard};
  std::error_code ec;
  // Without a service path, or with none existing there, there is no earlier session to wait for
  // and the intent is handed over directly.
  if (service && fs::exists(*service, ec)) {
    if (auto idle = tun_service::await_previous_session(*service); !idle) return std::move(idle).take_error();
  }
  keep.handed_over = true;
  return true;
}

}  // namespace watchdog
