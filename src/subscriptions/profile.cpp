/*
 * Writes and removes the engine configuration and keeps the shared Core state in step with the
 * file. Saving and mirroring take the same path and differ in one flag, which adds a phase check
 * and a user message. Clearing stops the core before it deletes the file and forgets the path.
 */
#include "src/subscriptions/profile.hpp"

#include <filesystem>
#include <system_error>

#include "common/files.hpp"
#include "src/lifecycle/core_process.hpp"
#include "src/state/state_commands.hpp"
#include "src/state/storage.hpp"

namespace fs = std::filesystem;

namespace profile {

namespace {

zv::Status store(Guarded<Core>& core, const AppDirs& dirs, const std::string& config, bool save) {
  auto dir = dirs.config_dir();
  if (!dir) return std::move(dir).take_error();
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return zv::fail(zv::os_error_text(ec.value()));
  const fs::path target = *dir / kProfileFile;

  auto lock = core.try_lock();
  // A poisoned lock is reported as busy too. The lock stays held through the write, so the phase
  // checked below still applies when the file is replaced.
  if (!lock || lock->poisoned()) return zv::fail("native.connectionBusy");
  Core& state = **lock;
  if (save && connection::is_busy(state.phase)) return zv::fail("native.disconnectToSaveProfile");
  auto patched = state.network_settings.apply_to_config(config);
  if (!patched) return std::move(patched).take_error();
  if (auto written = storage::write_private(target, *patched); !written) return written;
  // Set only after the write succeeded, so a failed save leaves the old path standing.
  state.profile_path = target;
  if (save) state.message = "native.subscriptionSaved";
  state.push_log("log.profileSaved");
  return {};
}

}  // namespace

zv::Status save_profile(Guarded<Core>& core, const AppDirs& dirs, const std::string& config) {
  return store(core, dirs, config, true);
}

zv::Status mirror_profile(Guarded<Core>& core, const AppDirs& dirs, const std::string& config) {
  return store(core, dirs, config, false);
}

zv::Status clear_profile(Guarded<Core>& core, TunGuard& guard) {
  auto lock = core.lock();
  if (lock.poisoned()) return zv::fail(std::string(state_commands::kPoisoned));
  Core& state = *lock;
  if (auto stopped = stop_core_with_guard(state, guard, true); !stopped) return stopped;
  if (state.profile_path) {
    std::error_code ec;
    // The look-up does not follow a link, so even a dangling one is found, and remove deletes the
    // link, not its target.
    const auto status = fs::symlink_status(*state.profile_path, ec);
    if (!ec && fs::exists(status)) {
      // remove gives false without an error when the file has vanished meanwhile, which counts as
      // cleared.
      if (!fs::remove(*state.profile_path, ec) && ec) return zv::fail(zv::os_error_text(ec.value()));
    }
  }
  state.profile_path.reset();
  state.message = "native.signedOutProfileCleared";
  state.push_log("log.signedOut");
  return {};
}

}  // namespace profile
