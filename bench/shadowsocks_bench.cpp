// Shadowsocks client side by side with Debian's ss-local, in one run over the same chain:
//   SOCKS5 client -> (vesmark-core mixed -> shadowsocks aes-256-gcm | ss-local) -> ss-server -> sink/source
// Prints throughput and the client process's CPU time per GiB moved (from /proc), for uploads and
// downloads. Usage: shadowsocks_bench [MiB per stream] [streams]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <csignal>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/process.hpp"

namespace {

using Clock = std::chrono::steady_clock;

int listen_on(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1024) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

uint16_t free_port() {
  uint16_t p = 0;
  ::close(listen_on(p));
  return p;
}

int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool wait_listening(uint16_t port) {
  for (int i = 0; i < 100; ++i) {
    int fd = connect_to(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool read_exact(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// SOCKS5 CONNECT to 127.0.0.1:target without authentication.
bool socks_connect(int fd, uint16_t target) {
  char buf[10];
  if (!write_all(fd, "\x05\x01\x00", 3) || !read_exact(fd, buf, 2) || buf[1] != 0) return false;
  char req[10] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(target >> 8), static_cast<char>(target & 0xFF)};
  return write_all(fd, req, 10) && read_exact(fd, buf, 10) && buf[1] == 0;
}

double cpu_seconds(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string s((std::istreambuf_iterator<char>(f)), {});
  size_t pos = s.rfind(')') + 2;
  std::vector<std::string> fields;
  while (pos < s.size()) {
    size_t sp = s.find(' ', pos);
    fields.push_back(s.substr(pos, sp - pos));
    if (sp == std::string::npos) break;
    pos = sp + 1;
  }
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The far end: a sink that counts what arrives and a source that sends `bytes` to each connection.
struct Ends {
  uint16_t sink_port = 0, source_port = 0;
  std::atomic<uint64_t> received{0};
  uint64_t bytes = 0;
  void start() {
    int sink = listen_on(sink_port);
    int source = listen_on(source_port);
    std::thread([this, sink] {
      for (;;) {
        int c = ::accept4(sink, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::thread([this, c] {
          std::vector<char> buf(256 * 1024);
          for (ssize_t n; (n = ::read(c, buf.data(), buf.size())) > 0;) received += static_cast<uint64_t>(n);
          ::close(c);
        }).detach();
      }
    }).detach();
    std::thread([this, source] {
      for (;;) {
        int c = ::accept4(source, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::thread([this, c] {
          std::vector<char> buf(256 * 1024, 'd');
          for (uint64_t left = bytes; left > 0;) {
            size_t n = std::min<uint64_t>(left, buf.size());
            if (!write_all(c, buf.data(), n)) break;
            left -= n;
          }
          ::shutdown(c, SHUT_WR);
          char tmp[16];
          while (::read(c, tmp, sizeof tmp) > 0) {
          }
          ::close(c);
        }).detach();
      }
    }).detach();
  }
};

struct Figure {
  double mib_per_s = 0;
  double cpu_s_per_gib = 0;
};

Figure run(uint16_t proxy, pid_t client_pid, Ends& ends, bool upload, int streams, uint64_t bytes) {
  ends.bytes = bytes;
  std::vector<int> fds;
  for (int i = 0; i < streams; ++i) {
    int fd = connect_to(proxy);
    if (fd < 0 || !socks_connect(fd, upload ? ends.sink_port : ends.source_port)) {
      std::fprintf(stderr, "proxy connect failed\n");
      std::exit(1);
    }
    fds.push_back(fd);
  }
  ends.received = 0;
  double cpu0 = cpu_seconds(client_pid);
  auto t0 = Clock::now();
  std::vector<std::thread> workers;
  std::atomic<uint64_t> got{0};
  for (int fd : fds) {
    workers.emplace_back([&, fd] {
      std::vector<char> buf(256 * 1024, 'u');
      if (upload) {
        for (uint64_t left = bytes; left > 0;) {
          size_t n = std::min<uint64_t>(left, buf.size());
          if (!write_all(fd, buf.data(), n)) break;
          left -= n;
        }
        ::shutdown(fd, SHUT_WR);
        while (::read(fd, buf.data(), buf.size()) > 0) {
        }
      } else {
        // The request reaches the server with the first payload byte, so the download starts with one.
        if (!write_all(fd, "g", 1)) return;
        for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) got += static_cast<uint64_t>(n);
      }
    });
  }
  if (upload) {
    while (ends.received < bytes * static_cast<uint64_t>(streams)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!upload) {
    for (auto& w : workers) w.join();
  }
  auto t1 = Clock::now();
  double cpu1 = cpu_seconds(client_pid);
  if (upload) {
    for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
    for (auto& w : workers) w.join();
  }
  for (int fd : fds) ::close(fd);
  uint64_t moved = upload ? ends.received.load() : got.load();
  double secs = std::chrono::duration<double>(t1 - t0).count();
  double gib = static_cast<double>(moved) / (1 << 30);
  return Figure{static_cast<double>(moved) / (1 << 20) / secs, (cpu1 - cpu0) / gib};
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 512;
  int streams = argc > 2 ? std::stoi(argv[2]) : 4;
  uint64_t bytes = mib << 20;
  const std::string method = "aes-256-gcm", password = "bench-pass";
  Ends ends;
  ends.start();
  zv::SpawnOptions quiet;
  quiet.null_output = true;

  uint16_t ss_port = free_port();
  auto server = zv::spawn({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-k", password, "-m", method},
                          quiet);
  uint16_t peer_port = free_port();
  auto peer = zv::spawn({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-l", std::to_string(peer_port),
                         "-b", "127.0.0.1", "-k", password, "-m", method},
                        quiet);
  zv::TempDir dir("zv-ss-bench");
  uint16_t our_port = free_port();
  std::ofstream(dir.path() / "config.json") << fmt::format(
      R"({{"log": {{"level": "error"}},
          "inbounds": [{{"type": "mixed", "listen": "127.0.0.1", "listen_port": {}}}],
          "outbounds": [{{"type": "shadowsocks", "server": "127.0.0.1", "server_port": {}, "method": "{}",
                          "password": "{}"}}]}})",
      our_port, ss_port, method, password);
  auto ours = zv::spawn({VESMARK_CORE, "run", "-c", (dir.path() / "config.json").string()}, quiet);
  if (!server || !peer || !ours || !wait_listening(ss_port) || !wait_listening(peer_port) || !wait_listening(our_port)) {
    std::fprintf(stderr, "could not start ss-server, ss-local or vesmark-core\n");
    return 1;
  }
  std::printf("mixed -> shadowsocks %s -> ss-server -> local sink; %d streams x %llu MiB each way\n", method.c_str(),
              streams, static_cast<unsigned long long>(mib));
  std::printf("%-10s %-14s %14s %18s\n", "direction", "client", "MiB/s", "client CPU s/GiB");
  for (bool upload : {true, false}) {
    // Alternate the two clients and keep the better of two rounds each, so neither gets a cold start.
    Figure best[2];
    for (int round = 0; round < 2; ++round) {
      for (int who = 0; who < 2; ++who) {
        Figure f = who == 0 ? run(our_port, ours->pid(), ends, upload, streams, bytes)
                            : run(peer_port, peer->pid(), ends, upload, streams, bytes);
        if (f.mib_per_s > best[who].mib_per_s) best[who] = f;
      }
    }
    for (int who = 0; who < 2; ++who) {
      std::printf("%-10s %-14s %14.1f %18.2f\n", upload ? "upload" : "download", who == 0 ? "vesmark-core" : "ss-local",
                  best[who].mib_per_s, best[who].cpu_s_per_gib);
    }
    std::printf("%-10s ours/peer: throughput %.2fx, CPU per GiB %.2fx (targets: >= 1.00x, <= 0.80x)\n",
                upload ? "upload" : "download", best[0].mib_per_s / best[1].mib_per_s,
                best[0].cpu_s_per_gib / best[1].cpu_s_per_gib);
  }
  return 0;
}
