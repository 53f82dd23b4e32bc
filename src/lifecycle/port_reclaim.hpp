// Who holds the proxy port, and stopping them under strict rules. Everything is read from /proc; a
// process is identified by its pid, executable name and start time together and signalled only while all
// three still match, so a reused pid is never hit. Two roads: at connect, stale copies of our own core
// are stopped without asking; any other holder is shown to the user first and stopped only with the
// one-time token of that inspection.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "src/state/core.hpp"

namespace port_reclaim {

struct Listener {
  std::uint32_t pid = 0;
  std::string name;        // file name of /proc/<pid>/exe's target, " (deleted)" kept
  std::string start_time;  // field 22 of /proc/<pid>/stat as read; empty when unreadable

  // Not the system's, not ours, identifiable, and not a protected program.
  [[nodiscard]] bool eligible() const;
  bool operator==(const Listener&) const = default;
};

// {"pid","name"}; the start time stays private.
[[nodiscard]] zv::ordered_json to_json(const Listener& listener);

struct Conflict {
  std::uint16_t port = 0;
  std::string token;
  std::vector<Listener> listeners;
};
[[nodiscard]] zv::ordered_json to_json(const Conflict& conflict);

// Processes with a listening TCP socket (IPv4 or IPv6, any address) on `port`, in /proc order.
[[nodiscard]] std::vector<Listener> listeners(std::uint16_t port);
// The same from another /proc tree (tests read fixtures through it).
[[nodiscard]] std::vector<Listener> listeners_in(const std::string& proc_root, std::uint16_t port);

// "vesmark-core" or "vesmark-core-<suffix>", any case, with ".exe" or " (deleted)" tolerated.
[[nodiscard]] bool is_own_core(std::string_view name);

// /bin/kill <signal> <pid>; the outcome is ignored.
void signal(std::uint32_t pid, const char* signal_argument);

// A trial bind of a TCP listener on (address, port), closed at once.
[[nodiscard]] bool available(std::uint16_t port, const std::string& bind_address);

// TERM (once each, for up to 1.2 s), KILL to those still holding it, 0.8 s to settle. The pids that
// were signalled and no longer hold the port.
[[nodiscard]] std::vector<std::uint32_t> stop_targets(std::uint16_t port, const std::string& bind_address,
                                                      const std::vector<Listener>& targets);

// Stops stale copies of our own core that hold the port; their pids.
[[nodiscard]] std::vector<std::uint32_t> reclaim(std::uint16_t port, const std::string& bind_address);

[[nodiscard]] std::string port_error(std::string_view key, std::uint16_t port);

inline constexpr std::chrono::seconds kTokenLifetime{120};

// The inspection awaiting the user's consent; at most one at a time.
class Reclaimer {
 public:
  using Clock = std::chrono::steady_clock;

  // None when nothing needs the user's consent.
  [[nodiscard]] zv::Result<std::optional<Conflict>> inspect(std::uint16_t port, const std::string& bind_address);
  [[nodiscard]] zv::Result<std::vector<std::uint32_t>> release(std::uint16_t port, const std::string& bind_address,
                                                               const std::string& token,
                                                               Clock::time_point now = Clock::now());

 private:
  struct Pending {
    std::string bind_address;
    std::string token;
    std::vector<Listener> listeners;
    Clock::time_point created;
    std::uint16_t port = 0;
  };
  std::mutex mutex_;
  std::optional<Pending> pending_;
};

// IPC bodies: both wait for the Core lock and hold it to the end.
[[nodiscard]] zv::Result<zv::ordered_json> inspect_proxy_port(Guarded<Core>& core, Reclaimer& reclaimer);
[[nodiscard]] zv::Result<zv::ordered_json> release_proxy_port(Guarded<Core>& core, Reclaimer& reclaimer,
                                                              const std::string& token);

}  // namespace port_reclaim
