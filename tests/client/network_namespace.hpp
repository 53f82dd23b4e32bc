// Which network namespace a test process runs in, and starting a program in the one it started in.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace client_test {

// The network this process started in, held open from the program's start (below). Process 1's is not
// always readable inside a sandbox.
inline int starting_network() {
  static const int fd = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  return fd;
}

// Asked as the test program loads, before any test leaves its network: a test that enters namespaces
// before it first asks would otherwise take its private network for the one it started in, and its X
// server would pick a display number another test's server holds.
[[maybe_unused]] inline const int kStartingNetworkAtLoad = starting_network();

inline bool same_namespace(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

// Whether this process runs in a network of its own: not the one it started in, nor process 1's, as
// tests that enter namespaces for their servers do.
inline bool in_private_network() {
  const int start = starting_network();
  struct stat self {}, other {};
  if (::stat("/proc/self/ns/net", &self) != 0) return false;
  if (start >= 0 && ::fstat(start, &other) == 0 && !same_namespace(self, other)) return true;
  return ::stat("/proc/1/ns/net", &other) == 0 && !same_namespace(self, other);
}

// The command line that runs `argv` in the machine's network namespace (process 1's where readable,
// else the one this process started in). An X server started with -displayfd in a private namespace
// sees every abstract socket name free, so it can pick the display number another test's server holds
// and replace that server's socket file under /tmp/.X11-unix; started outside it sees the others and
// picks a free number. Clients in private namespaces still reach it through its socket file.
inline std::vector<std::string> in_host_network(std::vector<std::string> argv) {
  if (!in_private_network()) return argv;
  std::string target = "/proc/1/ns/net";
  if (::access(target.c_str(), R_OK) != 0 && starting_network() >= 0)
    target = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(starting_network());
  std::vector<std::string> full{"nsenter", "--net=" + target, "--"};
  full.insert(full.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
  return full;
}

}  // namespace client_test
