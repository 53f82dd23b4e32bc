/*
 * Serves the saved network settings and replaces them while no connection is active. Both commands
 * take the Core lock without waiting and hold it to the end, so no connect can start between the
 * checks and the update. Saving goes through check, file, guard and memory in that order, and each
 * failure ends the command at that step.
 */
#include "src/state/network_commands.hpp"

#include "src/state/storage.hpp"
#include "tun-service/src/message.hpp"

zv::Status UninstalledTunGuard::release_tun_guard(Core& core) {
  // An armed guard or a protected switch needs the service to undo it, so the flags stay as they
  // are and the caller gets an error.
  if (core.guard_armed || core.switch_protected) return zv::fail("native.tunServiceNotInitialized");
  core.guard_armed = false;
  core.guard_blocking = false;
  core.switch_protected = false;
  core.last_guard_poll.reset();
  return {};
}

namespace network_commands {

zv::Result<zv::ordered_json> load_network_settings(Guarded<Core>& core) {
  auto lock = core.try_lock();
  // A poisoned lock gets the same answer as a held one, because the state behind it may be half
  // changed.
  if (!lock || lock->poisoned()) return zv::fail("native.connectionBusy");
  return network_settings::to_json((*lock)->network_settings);
}

zv::Result<zv::ordered_json> save_network_settings(Guarded<Core>& core, const AppDirs& dirs, TunGuard& guard,
                                                   const NetworkSettings& settings) {
  auto lock = core.try_lock();
  if (!lock || lock->poisoned()) return zv::fail("native.connectionBusy");
  Core& state = **lock;
  // Only Idle and Failed pass; in the other five phases the current setup is in use.
  if (connection::is_busy(state.phase)) return zv::fail("native.disconnectToChangeNetwork");

  // Checked before anything is written, so a bad value or an occupied port leaves both file and
  // memory unchanged.
  if (auto available = settings.ensure_available(); !available) return std::move(available).take_error();

  auto dir = dirs.config_dir();
  if (!dir) return std::move(dir).take_error();
  if (auto written = storage::write_private(*dir / "network-settings.json", network_settings::encode(settings));
      !written) {
    return std::move(written).take_error();
  }

  // The file already holds the new settings; keeping the old ones in memory on failure means the next
  // save tries the release again.
  if (state.network_settings.tun.kill_switch && !settings.tun.kill_switch) {
    // Runs only when the switch goes from on to off. The comparison needs the old settings, so it
    // must come before the assignment below.
    if (auto released = guard.release_tun_guard(state); !released) return std::move(released).take_error();
  }

  state.network_settings = settings;
  state.push_log(message::msg("log.networkSettingsSaved", {{"address", message::text(settings.listen_address())},
                                                           {"port", zv::json(settings.proxy_port)}}));
  return network_settings::to_json(settings);
}

}  // namespace network_commands
