// What the client undoes when it quits: the shell raises an exit request and then the exit itself, and
// both run the same teardown, which is harmless the second time. It marks a clean exit for the crash
// watchdog, ends probing, cancels a connect in progress and runs the full disconnect (core, desktop proxy,
// kill switch).
#pragma once

#include "src/state/core.hpp"
#include "src/state/network_commands.hpp"
#include "src/lifecycle/watchdog.hpp"

namespace exit_hook {

enum class RunEvent { ExitRequested, Exit, Other };

// Never vetoes the exit. `interrupt` is the second handle on Core's flag, raised without the lock;
// `guard` may be null (no watchdog).
void handle_run_event(RunEvent event, Guarded<Core>& core, const ConnectInterrupt& interrupt, TunGuard& tun_guard,
                      watchdog::Guard* guard);

}  // namespace exit_hook
