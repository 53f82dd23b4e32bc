// The IPC commands of the TUN service: install_tun_service, uninstall_tun_service, tun_service_status.
// Each runs on the blocking pool (the privilege prompt has no time limit). Managed state:
// Guarded<Core>, AppDirs.
#pragma once

#include "src/ipc/dispatcher.hpp"

namespace tun_commands {

[[nodiscard]] zv::dispatcher::Table table();

}  // namespace tun_commands
