// The checks between starting a core and calling it connected: its mixed listener must accept TCP
// connections within 30 s while the core keeps running, and requests through it should reach the
// internet. The egress probe races four connectivity-check pages through the local proxy; its failure
// is only noted, because a network that blocks those pages can still be a working one. Named stages are
// reported to the log ring and, as "connection://progress", to the interface.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "src/state/connection_phase.hpp"
#include "src/state/core.hpp"
#include "src/state/log_ring.hpp"

namespace startup_checks {

inline constexpr std::string_view kProgressEvent = "connection://progress";
inline constexpr std::chrono::seconds kListenerDeadline{30};
inline constexpr std::chrono::seconds kEgressDeadline{5};
inline constexpr std::chrono::seconds kProbeLimit{4};
inline constexpr std::chrono::milliseconds kConnectLimit{50};

// The four pages the egress probe asks for, in probe order. Deployments may point them elsewhere; the
// paths and the 2xx success rule stay.
struct ProbeTargets {
  std::array<std::string, 4> urls;
};
[[nodiscard]] const ProbeTargets& default_probe_targets();

// Logs "log.startupProgress" and, unless the phase is CONNECTED or there is no sink, emits
// {"elapsedMs","stage"}. A failed emit is ignored.
void startup_progress(LogRing& logs, connection::Phase phase, EventSink* sink, std::string_view stage,
                      std::chrono::steady_clock::time_point start);

// Waits up to 30 s for 127.0.0.1:port to accept a connection, checking the cancel flag and the core
// before each 50 ms attempt. The caller holds the Core lock.
[[nodiscard]] zv::Status wait_for_listener(std::uint16_t port, std::shared_ptr<CoreProcess>& process,
                                           const ConnectInterrupt& interrupt);

// Runs the egress probe on a thread of its own and waits up to 5 s for it while watching the core, then
// checks once more that the core still listens. Success carries the probe's failure as a note.
[[nodiscard]] zv::Result<std::optional<std::string>> verify_proxy_egress(Core& core, std::uint16_t port,
                                                                         const ProbeTargets& targets);

// The race itself, blocking the calling thread for at most 4 s.
[[nodiscard]] zv::Status check_proxy_egress(std::uint16_t port, const ProbeTargets& targets);

// "302 Found": the code and its standard reason phrase.
[[nodiscard]] std::string status_text(long code);

}  // namespace startup_checks
