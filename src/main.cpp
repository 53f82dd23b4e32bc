// vesmark-client: the desktop program. The crash-watchdog mode is decided first, before anything of the
// desktop client exists.
#include <cstdio>

#include "src/shell/client.hpp"

int main(int argc, char** argv) {
  if (client::is_watchdog_request(argc, argv)) {
    std::fprintf(stderr,
                 "vesmark-client: the crash watchdog (--vesmark-watchdog) is not part of this build; "
                 "start vesmark-client without it\n");
    return 2;
  }
  return client::run(argc, argv);
}
