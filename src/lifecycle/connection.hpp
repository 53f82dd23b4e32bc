// Turning a request to connect into a running, verified core. `connect` is the IPC command, `start_core`
// the entry of a user-requested connect (which clears what an earlier run left behind), `spawn_core` the
// pipeline proper that reconnection shares: conflict check, configuration rewrite, port reclaim, core
// start, start-up checks and the desktop proxy. The caller holds the Core lock from the first check to
// the answer; only the ConnectInterrupt flag cuts a connect short.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "src/state/core.hpp"
#include "src/lifecycle/startup_checks.hpp"

namespace connection {

// What a connect reaches outside the Core. Production uses the defaults; tests hand in their own core
// program, probe pages and clock.
struct Environment {
  using Clock = std::chrono::steady_clock;
  EventSink* sink = nullptr;  // none: no events, the answers carry the state
  std::function<zv::Result<std::filesystem::path>()> locate_core;  // default: the sidecar next to us
  startup_checks::ProbeTargets probe_targets = startup_checks::default_probe_targets();
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

  [[nodiscard]] zv::Result<std::filesystem::path> core_program() const;
};

// "system", "manual" or "tun", exactly.
[[nodiscard]] bool valid_mode(std::string_view mode);

// Success leaves the phase CONNECTED. Both may leave a started core in Core.process on failure.
[[nodiscard]] zv::Status start_core(Core& core, const Environment& env);
[[nodiscard]] zv::Status spawn_core(Core& core, const Environment& env);

// Ends the switching protection of a connect made under the TUN service's kill switch; nothing to do
// when none is in force.
[[nodiscard]] zv::Status finish_switch(Core& core);

// IPC `connect` after the mode check: waits for the Core lock, connects, answers the Snapshot or the
// error text after cleaning up.
[[nodiscard]] zv::Result<zv::ordered_json> connect(Guarded<Core>& shared, const std::string& mode,
                                                   const Environment& env);

// IPC `set_connection_mode` after the mode check: waits for the Core lock. Idle or failed, the mode is
// kept for the next connect; connected in system or TUN mode to system or TUN mode (the same one too,
// with `config`), the running connection would move over under the TUN service's switching protection.
[[nodiscard]] zv::Status set_mode(Guarded<Core>& shared, const std::string& mode, const std::optional<std::string>& config,
                                  const Environment& env);

}  // namespace connection
