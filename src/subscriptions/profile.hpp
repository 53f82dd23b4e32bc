// The active profile: the engine configuration a client-run core runs, kept as config.json in the
// application configuration directory after the network settings were applied to it. Saving is refused
// while a connection is being made, held or torn down; mirroring (the interface keeping the file in step
// with a live node switch) works in every phase. Neither ever waits for the Core lock: a connect holds it
// for up to half a minute, and the interface gets "native.connectionBusy" at once instead.
#pragma once

#include <string>

#include "common/result.hpp"
#include "src/state/app_dirs.hpp"
#include "src/state/core.hpp"
#include "src/state/guarded.hpp"
#include "src/state/network_commands.hpp"

namespace profile {

inline constexpr std::string_view kProfileFile = "config.json";

// save_profile {"config"}: only in IDLE and FAILED; sets the path and "native.subscriptionSaved".
[[nodiscard]] zv::Status save_profile(Guarded<Core>& core, const AppDirs& dirs, const std::string& config);
// mirror_profile {"config"}: any phase; the message stays.
[[nodiscard]] zv::Status mirror_profile(Guarded<Core>& core, const AppDirs& dirs, const std::string& config);
// clear_profile: waits for the lock, disconnects, deletes the file, "native.signedOutProfileCleared".
[[nodiscard]] zv::Status clear_profile(Guarded<Core>& core, TunGuard& guard);

}  // namespace profile
