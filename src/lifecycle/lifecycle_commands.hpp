// The IPC commands of the connection lifecycle: connect and disconnect, the proxy port, DNS repair, the
// crash-recovery hand-over, the desktop proxy diagnosis and the active profile file. Managed state:
// Guarded<Core>, ConnectInterrupt, TunGuard, AppDirs, port_reclaim::Reclaimer, watchdog::Guard; optional:
// EventSink and connection::Environment (the connect's core program, probe pages and clock).
#pragma once

#include "src/ipc/dispatcher.hpp"

namespace lifecycle_commands {

[[nodiscard]] zv::dispatcher::Table table();

}  // namespace lifecycle_commands
