// The running core of the current connection and everything that takes it down. A core is either a
// `vesmark-core` child of the client, whose two output streams are copied into the log ring by relay
// threads, or a session in which the TUN service daemon runs the core. Stopping is always polite first:
// SIGTERM, 2 s of polling every 40 ms, then SIGKILL. The full disconnect undoes a connection in a fixed
// order: intent, reconnection record, kill switch, desktop proxy, phase, core.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "common/json.hpp"
#include "common/process.hpp"
#include "common/result.hpp"
#include "src/state/core.hpp"
#include "src/state/guarded.hpp"
#include "src/state/log_ring.hpp"
#include "src/state/network_commands.hpp"

// What a look at a core found.
struct ExitTest {
  enum class Kind { Running, Ended, Failed };
  Kind kind = Kind::Running;
  std::string text;  // the exit text (Ended) or the error (Failed)

  static ExitTest running() { return {}; }
  static ExitTest ended(std::string text) { return {Kind::Ended, std::move(text)}; }
  static ExitTest failed(std::string text) { return {Kind::Failed, std::move(text)}; }
};

// A core that the TUN service daemon runs for this client. The TUN client supplies the implementation;
// destroying one sends `stop` for its session and ignores the outcome.
class ServiceSession {
 public:
  virtual ~ServiceSession() = default;
  // At most one exchange with the daemon (heartbeat), copying its new log lines into the ring.
  [[nodiscard]] virtual ExitTest poll() = 0;
  // The same exchange for a caller that holds no Core lock (it may wait on the daemon); what it found
  // is what the next poll() answers, without an exchange of its own.
  virtual void refresh() {}
  // `stop` for this session with the long time limits; an error answer or a transport failure fails.
  [[nodiscard]] virtual zv::Status stop() = 0;
};

struct CoreProcess {
  std::variant<zv::Child, std::unique_ptr<ServiceSession>> kind;

  [[nodiscard]] bool is_service() const { return kind.index() == 1; }
  // Never blocks on a child; at most one exchange with the daemon for a service.
  [[nodiscard]] ExitTest try_wait();
  // A service's heartbeat ahead of try_wait(), outside the Core lock; nothing for a child.
  void refresh();
};

namespace core_process {

inline constexpr std::chrono::milliseconds kTermGrace{2000};
inline constexpr std::chrono::milliseconds kTermPoll{40};

// "exit status: 1", "signal: 9 (SIGKILL)".
[[nodiscard]] std::string exit_text(const zv::ExitStatus& status);

// Starts `<core> run -c <config>` with both outputs piped into relay threads (standard output first)
// that feed `logs` and `rule_sets`. The error is the system's text of the failed start.
[[nodiscard]] zv::Result<CoreProcess> start_child(const std::filesystem::path& core_program,
                                                  const std::filesystem::path& config, LogHandle logs,
                                                  RuleSetsHandle rule_sets = nullptr);

// Body of one relay thread: reads lines from `fd` (taken over and closed) until the stream ends, stores
// what the core-log limiter lets through in the ring. Bytes that are not UTF-8 are replaced, and reading
// goes on, so the core never blocks on a full pipe. Every line, limited or not, is also looked at for
// the core's word on a remote rule set it started without (listed in `rule_sets`) or has since
// downloaded (taken off the list).
void relay(int fd, const LogHandle& logs, const RuleSetsHandle& rule_sets = nullptr);

}  // namespace core_process

// Stops one core: the daemon's `stop` for a session ("native.tunStopUnconfirmed" with the failure); for
// a child, /bin/kill -TERM, up to 2 s of polling, then SIGKILL and a blocking wait.
[[nodiscard]] zv::Status terminate_child(CoreProcess& process);

// Takes the core out of Core.process and stops it; puts it back when stopping fails.
[[nodiscard]] zv::Status stop_child(Core& core);

// The full disconnect, with the Core lock held by the caller. `guard` releases the TUN kill switch when
// `release_guard` is set.
[[nodiscard]] zv::Status stop_core_with_guard(Core& core, TunGuard& guard, bool release_guard);

// Marks the message while the kill switch blocks the network with no core, or during a protected switch.
void guard_notice(Core& core);

namespace core_process {

// IPC `disconnect`, the part after the interrupt flag was raised: waits for the Core lock, disconnects,
// answers the Snapshot.
[[nodiscard]] zv::Result<zv::ordered_json> disconnect(Guarded<Core>& core, TunGuard& guard);

}  // namespace core_process
