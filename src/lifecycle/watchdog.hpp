// The client survives its own crashes. At start-up it launches a second instance of the same program,
// the watchdog, which polls the client's pid. When the client ends without having marked a normal exit,
// the watchdog logs the crash and starts the client again with --vesmark-recovered, at most three times
// in ten minutes, after 1, 2 or 4 s. The relaunched client learns from connection-intent.json whether a
// connection was wanted and hands that answer, once, to the interface. Client and watchdog share only
// files in the configuration directory.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "src/state/core.hpp"

namespace watchdog {

inline constexpr std::string_view kWatchdogFlag = "--vesmark-watchdog";
inline constexpr std::string_view kRecoveredFlag = "--vesmark-recovered";
inline constexpr std::string_view kBudgetFile = "crash-restarts.json";
inline constexpr std::string_view kIntentFile = "connection-intent.json";
inline constexpr std::string_view kCrashLogDir = "crash-logs";
inline constexpr std::string_view kNormalExit = "normal-exit";
inline constexpr std::chrono::milliseconds kRound{500};
inline constexpr std::chrono::seconds kQuietReset{120};
inline constexpr std::uint64_t kBudgetWindow = 599;  // seconds: an entry this old still counts

// Relaunch decisions, UNIX seconds, oldest first.
struct Budget {
  std::vector<std::uint64_t> crashes;
};

// {"crashes":[...]} or a one-element array holding the list; a missing file is an empty list.
[[nodiscard]] zv::Result<Budget> load_budget(const std::filesystem::path& config);
[[nodiscard]] zv::Status save_budget(const std::filesystem::path& config, const Budget& budget);

// Appends one line to the crash log of the configuration directory; every failure is ignored.
void crash_log(const std::filesystem::path& config, std::string_view text);

// The marker directory is a real "watchdog-*" directory directly inside the configuration directory.
[[nodiscard]] bool valid_directory(const std::filesystem::path& marker, const std::filesystem::path& config);

// Removes normal-exit and the marker directory; errors ignored.
void cleanup(const std::filesystem::path& marker);

using Relaunch = std::function<zv::Status()>;
using WallClock = std::function<std::uint64_t()>;  // UNIX seconds

// Watches `pid` until it ends or marks a normal exit; after a crash, relaunches within the budget.
[[nodiscard]] zv::Status supervise(std::uint64_t pid, const std::filesystem::path& marker,
                                   const std::filesystem::path& config, const Relaunch& relaunch,
                                   const WallClock& wall_clock = {});

// Starts the running program again with --vesmark-recovered, detached, streams on the null device.
[[nodiscard]] zv::Status relaunch();

// The watchdog mode: true when the arguments ask for it (the program must then end with status 0).
[[nodiscard]] bool run_if_requested(const std::vector<std::string>& args);
[[nodiscard]] bool run_if_requested(int argc, char** argv);

// Writes "Client panic at ..." to the crash log when the client ends by an unhandled error, then runs
// the handler that was installed before.
void install_panic_log(const std::filesystem::path& config);

// The client's handle on its watchdog, kept for the client's lifetime.
class Guard {
 public:
  // A guard without a watchdog behind it: no intent to hand back, nothing to mark at exit.
  Guard() = default;
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // `args` are the program's arguments (after its name); `program` the path of the program to launch
  // as the watchdog (default: the running program).
  [[nodiscard]] static zv::Result<std::shared_ptr<Guard>> start(const std::filesystem::path& config,
                                                                const std::vector<std::string>& args,
                                                                std::optional<std::filesystem::path> program = {});

  // Marks the normal exit once; a failed write is retried by the next call.
  [[nodiscard]] zv::Status stop();

  // Takes the relaunch intent (true once at most).
  [[nodiscard]] bool take_intent() { return relaunch_intent_.exchange(false); }
  void restore_intent() { relaunch_intent_.store(true); }
  [[nodiscard]] const std::optional<std::filesystem::path>& marker_dir() const { return marker_dir_; }

 private:
  std::optional<std::filesystem::path> marker_dir_;
  std::atomic<bool> relaunch_intent_{false};
  std::atomic<bool> stopped_{false};
};

// "recovery.supervisorFailed" with the error, in the log ring.
void log_supervisor_failure(Core& core, std::string_view error);

// IPC `take_crash_recovery`: true once after a relaunch whose crashed run wanted a connection, when no
// core runs now.
[[nodiscard]] zv::Result<bool> take_crash_recovery(Guard& guard, Guarded<Core>& core);

}  // namespace watchdog
