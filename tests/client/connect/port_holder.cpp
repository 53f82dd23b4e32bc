// A program that listens on a TCP port and stays: `zv_port_holder <port> [ignore-term] [ipv6]`. Tests
// copy it under other names to stand for foreign programs and stale cores holding the proxy port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const int port = std::atoi(argv[1]);
  bool ignore_term = false;
  bool ipv6 = false;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "ignore-term") == 0) ignore_term = true;
    if (std::strcmp(argv[i], "ipv6") == 0) ipv6 = true;
  }
  if (ignore_term) ::signal(SIGTERM, SIG_IGN);
  int fd = -1;
  int one = 1;
  if (ipv6) {
    fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 3;
  } else {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 3;
  }
  if (::listen(fd, 8) != 0) return 4;
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
