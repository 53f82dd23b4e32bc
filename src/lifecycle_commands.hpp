// The IPC commands of the connection lifecycle that stand on their own: disconnect, the desktop proxy
// diagnosis and the active profile file. Managed state: Guarded<Core>, ConnectInterrupt, TunGuard, AppDirs.
#pragma once

#include "src/dispatcher.hpp"

namespace lifecycle_commands {

[[nodiscard]] zv::dispatcher::Table table();

}  // namespace lifecycle_commands
