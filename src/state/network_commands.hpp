// The two network-settings commands. Both only try the Core lock: a busy connection answers
// "native.connectionBusy" at once instead of making the interface wait for a connect.
#pragma once

#include "common/json.hpp"
#include "common/result.hpp"
#include "src/state/app_dirs.hpp"
#include "src/state/core.hpp"
#include "src/state/network_settings.hpp"

// Releases the TUN service's kill switch; called with the Core lock held.
class TunGuard {
 public:
  virtual ~TunGuard() = default;
  [[nodiscard]] virtual zv::Status release_tun_guard(Core& core) = 0;
};

// The TUN guard while no TUN service can be installed: nothing to ask, so the flags are cleared, unless
// this connection claims an armed guard, which cannot be released ("native.tunServiceNotInitialized").
class UninstalledTunGuard final : public TunGuard {
 public:
  [[nodiscard]] zv::Status release_tun_guard(Core& core) override;
};

namespace network_commands {

// load_network_settings: the settings in force.
[[nodiscard]] zv::Result<zv::ordered_json> load_network_settings(Guarded<Core>& core);

// save_network_settings {"settings"}: refused while a connection is busy; checks the port can be bound,
// writes network-settings.json, releases the kill switch when it is being turned off, then takes effect.
[[nodiscard]] zv::Result<zv::ordered_json> save_network_settings(Guarded<Core>& core, const AppDirs& dirs,
                                                                 TunGuard& guard, const NetworkSettings& settings);

}  // namespace network_commands
