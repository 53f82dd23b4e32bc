// A stand-in desktop application for the application-policy tests: it opens one connection through the
// core's mixed inbound (HTTP CONNECT) to a loopback echo server, proves it works, and holds it until the
// other side closes it. It reports each step on standard output: "connected", then "closed"; or
// "refused" when the proxy turns the connection down.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void say(const char* word) {
  std::printf("%s\n", word);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: policy_probe <proxy port> <echo port>\n");
    return 64;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in proxy{};
  proxy.sin_family = AF_INET;
  proxy.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  proxy.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy) != 0) {
    say("refused");
    return 2;
  }
  std::string request = std::string("CONNECT 127.0.0.1:") + argv[2] + " HTTP/1.1\r\nHost: 127.0.0.1:" + argv[2] + "\r\n\r\n";
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    say("refused");
    return 2;
  }
  std::string head;
  char c = 0;
  while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head.push_back(c);
  if (head.rfind("HTTP/1.1 200", 0) != 0) {
    say("refused");
    return 2;
  }
  const char ping[] = "ping\n";
  char back[sizeof ping - 1];
  size_t got = 0;
  if (::write(fd, ping, sizeof ping - 1) != static_cast<ssize_t>(sizeof ping - 1)) {
    say("refused");
    return 2;
  }
  while (got < sizeof back) {
    ssize_t n = ::read(fd, back + got, sizeof back - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got != sizeof back || std::memcmp(back, ping, sizeof back) != 0) {
    say("refused");
    return 2;
  }
  say("connected");
  char buf[256];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  say("closed");
  ::close(fd);
  return 0;
}
