#include "src/lifecycle/exit_hook.hpp"

#include <cstdio>

#include "src/diagnostics/probe.hpp"
#include "src/lifecycle/core_process.hpp"

namespace exit_hook {

void handle_run_event(RunEvent event, Guarded<Core>& core, const ConnectInterrupt& interrupt, TunGuard& tun_guard,
                      watchdog::Guard* guard) {
  if (event == RunEvent::Other) return;
  if (guard) {
    if (auto marked = guard->stop(); !marked) {
      std::fprintf(stderr, "Could not mark normal client exit: %s\n", marked.error().c_str());
      std::fflush(stderr);
    }
  }
  // No probe session begins any more and the current one's core is killed at once.
  probe::stop_all();
  interrupt->store(true);
  auto lock = core.lock();
  (void)stop_core_with_guard(*lock, tun_guard, !lock.poisoned());
}

}  // namespace exit_hook
