// Which network namespace a test process runs in, and starting a program in the machine's own one.
#pragma once

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

namespace client_test {

// Whether this process already runs in a network of its own (not the one of process 1), as tests that
// enter namespaces for their servers do.
inline bool in_private_network() {
  struct stat self {}, init {};
  if (::stat("/proc/self/ns/net", &self) != 0 || ::stat("/proc/1/ns/net", &init) != 0) return false;
  return self.st_ino != init.st_ino || self.st_dev != init.st_dev;
}

// The command line that runs `argv` in the machine's own network namespace. An X server started with
// -displayfd in a private namespace sees every abstract socket name free, so it can pick the display
// number another test's server holds and replace that server's socket file under /tmp/.X11-unix; started
// in the machine's namespace it sees the others and picks a free number. Clients in private namespaces
// still reach it through its socket file.
inline std::vector<std::string> in_host_network(std::vector<std::string> argv) {
  if (!in_private_network()) return argv;
  std::vector<std::string> full{"nsenter", "--net=/proc/1/ns/net", "--"};
  full.insert(full.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
  return full;
}

}  // namespace client_test
