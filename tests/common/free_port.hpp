// A loopback port for a server a test starts by number (a peer program, a core from its
// configuration). A port the kernel hands out for port 0 comes from the range it also takes the source
// ports of outgoing connections from: with the suite running in parallel, another test's connection
// or server could take it between this pick and the server's bind, and the server then failed to start
// or the test reached somebody else's. So the port is picked at random below that range, where only
// numbered binds go, and checked free for both TCP and UDP.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>

namespace test_ports {

namespace detail {

inline bool bindable(int type, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

inline std::uint16_t kernel_pick() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

}  // namespace detail

inline std::uint16_t free_port() {
  constexpr int kLowest = 10000;
  int ephemeral = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral;
  if (ephemeral - kLowest < 1000) return detail::kernel_pick();
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(kLowest, ephemeral - 1);
  for (int i = 0; i < 200; ++i) {
    const auto port = static_cast<std::uint16_t>(pick(rng));
    if (detail::bindable(SOCK_STREAM, port) && detail::bindable(SOCK_DGRAM, port)) return port;
  }
  return detail::kernel_pick();
}

}  // namespace test_ports
