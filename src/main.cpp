// vesmark-client: the desktop program. The crash-watchdog mode is decided first, before anything of the
// desktop client exists: the watchdog is this same program, watching the client that started it.
#include "src/shell/client.hpp"
#include "src/lifecycle/watchdog.hpp"

int main(int argc, char** argv) {
  if (watchdog::run_if_requested(argc, argv)) return 0;
  return client::run(argc, argv);
}
