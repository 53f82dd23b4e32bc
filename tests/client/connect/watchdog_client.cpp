// A stand-in for vesmark-client under its crash watchdog: the same start-up order (watchdog mode first,
// then the guard), a connection wanted while it runs, and a clean quit on request. Its configuration
// directory comes from ZV_WATCHDOG_CONFIG, which a relaunch inherits. A relaunched run writes what
// take_crash_recovery answered twice to "report" and quits cleanly.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "src/state/core.hpp"
#include "src/lifecycle/watchdog.hpp"

int main(int argc, char** argv) {
  if (watchdog::run_if_requested(argc, argv)) return 0;
  const char* dir = std::getenv("ZV_WATCHDOG_CONFIG");
  if (!dir) return 2;
  const std::filesystem::path config = dir;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto guard = watchdog::Guard::start(config, args);
  if (!guard) {
    std::ofstream(config / "start-failed") << guard.error();
    return 3;
  }
  Guarded<Core> core;
  {
    auto lock = core.lock();
    lock->intent_path = config / "connection-intent.json";
  }
  const bool recovered = !args.empty() && args.front() == "--vesmark-recovered";
  if (recovered) {
    auto first = watchdog::take_crash_recovery(**guard, core);
    auto second = watchdog::take_crash_recovery(**guard, core);
    std::ofstream(config / "report.tmp") << "first=" << (first && *first) << " second=" << (second && *second)
                                          << " pid=" << ::getpid();
    std::filesystem::rename(config / "report.tmp", config / "report");
    (void)(*guard)->stop();
    return 0;
  }
  // Connected: the pipeline records that a connection is wanted.
  core.lock()->record_recovery_intent(true);
  std::ofstream(config / "running.tmp") << ::getpid();
  std::filesystem::rename(config / "running.tmp", config / "running");
  for (;;) {
    if (std::filesystem::exists(config / "quit")) {
      (void)(*guard)->stop();
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}
