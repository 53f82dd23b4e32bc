// Load for the tun bench, a thread per connection on both ends so that neither end is what a figure
// measures (the engine's paths are compared with the bare veth path, which this must fill).
//   tun_load sink PORT ADDRESS...                 accepts connections and reads them to the end (and
//                                                 holds idle ones); prints "ready"
//   tun_load send HOST PORT MIB STREAMS [SOCKS]   sends MIB MiB over STREAMS parallel connections to
//                                                 HOST:PORT, directly or through a SOCKS5 proxy
//                                                 "host:port"; prints "seconds=S bytes=N" once the sink
//                                                 has read everything
//   tun_load hold HOST PORT COUNT                 opens COUNT connections, checks each with a byte,
//                                                 prints "held=N", then waits for a line on standard
//                                                 input before closing them
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

sockaddr_in address(const char* host, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host, &a.sin_addr) != 1) {
    std::fprintf(stderr, "not an IPv4 address: %s\n", host);
    std::exit(2);
  }
  return a;
}

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool read_exact(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

int connect_to(const char* host, int port, const std::string& socks) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  if (socks.empty()) {
    a = address(host, port);
  } else {
    auto colon = socks.rfind(':');
    a = address(socks.substr(0, colon).c_str(), std::stoi(socks.substr(colon + 1)));
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  if (!socks.empty()) {
    sockaddr_in target = address(host, port);
    char req[10] = {5, 1, 0, 1};
    std::memcpy(req + 4, &target.sin_addr, 4);
    std::memcpy(req + 8, &target.sin_port, 2);
    char rep[10];
    if (!write_all(fd, "\x05\x01\x00", 3) || !read_exact(fd, rep, 2) || rep[1] != 0 || !write_all(fd, req, 10) ||
        !read_exact(fd, rep, 10) || rep[1] != 0) {
      std::fprintf(stderr, "SOCKS5 connect refused\n");
      std::exit(1);
    }
  }
  return fd;
}

[[noreturn]] void sink(int port, const std::vector<const char*>& hosts) {
  for (const char* host : hosts) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = address(host, port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0) {
      std::perror("listen");
      std::exit(1);
    }
    std::thread([fd] {
      for (;;) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::thread([c] {
          // Left uninitialised: an idle held connection touches one page of it, not the whole.
          std::unique_ptr<char[]> buf(new char[1 << 20]);
          while (::recv(c, buf.get(), 1 << 20, 0) > 0) {
          }
          ::close(c);
        }).detach();
      }
    }).detach();
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}

void send(const char* host, int port, uint64_t mib, int streams, const std::string& socks) {
  std::vector<int> fds;
  for (int i = 0; i < streams; ++i) fds.push_back(connect_to(host, port, socks));
  const uint64_t total = mib << 20;
  std::atomic<uint64_t> sent{0};
  std::atomic<bool> failed{false};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < streams; ++i) {
    // Whole MiB per stream, the rest on the first.
    uint64_t share = (mib / static_cast<uint64_t>(streams) + (i == 0 ? mib % static_cast<uint64_t>(streams) : 0)) << 20;
    threads.emplace_back([&, fd = fds[static_cast<size_t>(i)], share] {
      std::vector<char> block(4 << 20, 0x5a);
      for (uint64_t left = share; left > 0;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
        if (!write_all(fd, block.data(), n)) {
          failed = true;
          return;
        }
        left -= n;
        sent += n;
      }
      ::shutdown(fd, SHUT_WR);
      char c;
      (void)::recv(fd, &c, 1, 0);  // the sink closes once it has read everything
    });
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (int fd : fds) ::close(fd);
  if (failed || sent != total) {
    std::fprintf(stderr, "sent %llu of %llu bytes\n", static_cast<unsigned long long>(sent.load()),
                 static_cast<unsigned long long>(total));
    std::exit(1);
  }
  std::printf("seconds=%.4f bytes=%llu\n", secs, static_cast<unsigned long long>(total));
}

void hold(const char* host, int port, int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = connect_to(host, port, {});
    if (!write_all(fd, "x", 1)) break;
    fds.push_back(fd);
  }
  std::printf("held=%zu\n", fds.size());
  std::fflush(stdout);
  char line[16];
  (void)std::fgets(line, sizeof line, stdin);
  for (int fd : fds) ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "sink" && argc >= 4) sink(std::atoi(argv[2]), std::vector<const char*>(argv + 3, argv + argc));
  if (cmd == "send" && argc >= 6) {
    send(argv[2], std::atoi(argv[3]), std::stoull(argv[4]), std::max(1, std::atoi(argv[5])), argc > 6 ? argv[6] : "");
    return 0;
  }
  if (cmd == "hold" && argc >= 5) {
    hold(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    return 0;
  }
  std::fprintf(stderr, "usage: tun_load sink PORT ADDRESS... | send HOST PORT MIB STREAMS [SOCKS] | hold HOST PORT COUNT\n");
  return 2;
}
