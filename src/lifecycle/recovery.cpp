/*
 * Keeps the retry count of crash recovery and cleans up when recovery fails. healthy() clears the
 * count after a long enough good stretch, failed_recovery_cleanup() ends the process and restores
 * the proxy, and stop_unsafe_recovery() turns recovery off.
 */
#include "src/lifecycle/recovery.hpp"

#include "src/lifecycle/core_process.hpp"
#include "src/lifecycle/unix_proxy.hpp"
#include "tun-service/src/message.hpp"

namespace recovery {

void healthy(Recovery& record, std::chrono::steady_clock::time_point now) {
  if (!record.window_start) record.window_start = now;
  if (now - *record.window_start >= kHealthyWindow) record.attempts = 0;
}

}  // namespace recovery

zv::Status failed_recovery_cleanup(Core& core) {
  core.endpoint.reset();
  zv::Status terminated;
  if (auto process = std::exchange(core.process, nullptr)) {
    terminated = terminate_child(*process);
    // A process that could not be ended goes back into Core, which keeps its handle.
    if (!terminated) core.process = std::move(process);
  }
  core.proxy_backup.reset();
  // Runs even after a failed termination, whose error is still the one returned.
  zv::Status restored = restore_saved_proxy(core);
  if (!terminated) return terminated;
  return restored;
}

void stop_unsafe_recovery(Core& core, std::string_view error) {
  using connection::ConnEvent;
  core.auto_reconnect = false;
  core.recovery = Recovery{};
  core.record_recovery_intent(false);
  // A connected phase takes CoreExited first, then Fail.
  if (core.phase == connection::Phase::Connected) {
    if (auto next = connection::reduce(core.phase, ConnEvent::CoreExited)) core.phase = *next;
  }
  if (auto next = connection::reduce(core.phase, ConnEvent::Fail)) core.phase = *next;
  core.message = message::msg("recovery.cleanupBlocked", {{"error", message::text(error)}});
  core.push_log(core.message);
  guard_notice(core);
}
