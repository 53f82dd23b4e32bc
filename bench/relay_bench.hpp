// What the relay benchmarks share: the programs they start, loopback sockets, a SOCKS5 CONNECT, a sink
// and a source at the far end, and one timed run through a client process with its CPU time read from
// /proc.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/process.hpp"
#include "report_lines.hpp"

namespace bench {

// The programs a bench starts go down with it on every path. A normal return or a failure returns
// through main, where the zv::Child handles kill and reap them. SIGINT, SIGTERM and SIGHUP go to a thread
// of this guard that kills and reaps them and removes the bench's temporary folders before exiting. And
// each runs under `setpriv --pdeathsig KILL`, so that even a bench killed outright takes them along.
// Construct it first in main, before any other thread starts, so that they all leave the signals to it.
class Guard {
 public:
  Guard() {
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t set = signals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([this, set] {
      int sig = 0;
      if (::sigwait(&set, &sig) != 0) return;
      std::lock_guard lock(mu_);
      for (pid_t pid : pids_) ::kill(pid, SIGKILL);
      for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
      std::error_code ec;
      for (const auto& d : dirs_) std::filesystem::remove_all(d, ec);
      std::fprintf(stderr, "stopped by signal %d; started programs ended\n", sig);
      ::_exit(128 + sig);
    }).detach();
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Output goes to /dev/null, or to `log` when given.
  zv::Result<zv::Child> spawn(std::vector<std::string> argv, const std::string& log = {}) {
    if (std::filesystem::exists("/usr/bin/setpriv")) argv.insert(argv.begin(), {"setpriv", "--pdeathsig", "KILL"});
    zv::SpawnOptions o;
    o.null_output = log.empty();
    FILE* f = log.empty() ? nullptr : std::fopen(log.c_str(), "we");
    if (f != nullptr) o.output_fd = ::fileno(f);
    std::lock_guard lock(mu_);
    auto child = zv::spawn(argv, o);
    if (f != nullptr) std::fclose(f);
    if (child) pids_.push_back(child->pid());
    return child;
  }
  void remove_on_signal(const std::filesystem::path& dir) {
    std::lock_guard lock(mu_);
    dirs_.push_back(dir);
  }

 private:
  static sigset_t signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
    return set;
  }
  std::mutex mu_;
  std::vector<pid_t> pids_;
  std::vector<std::filesystem::path> dirs_;
};

using Clock = std::chrono::steady_clock;

inline int listen_on(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1024) != 0) {
    std::perror("listen");
    ::close(fd);
    port = 0;
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

inline uint16_t free_port() {
  uint16_t p = 0;
  int fd = listen_on(p);
  if (fd >= 0) ::close(fd);
  return p;  // 0 when none could be had
}

inline int connect_to(uint16_t port) {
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

inline bool wait_listening(uint16_t port) {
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

inline bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

inline bool read_exact(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// SOCKS5 CONNECT to address:target (IPv4) without authentication.
inline bool socks_connect(int fd, uint16_t target, const std::array<uint8_t, 4>& address = {127, 0, 0, 1}) {
  char buf[10];
  if (!write_all(fd, "\x05\x01\x00", 3) || !read_exact(fd, buf, 2) || buf[1] != 0) return false;
  char req[10] = {5, 1, 0, 1, static_cast<char>(address[0]), static_cast<char>(address[1]), static_cast<char>(address[2]),
                  static_cast<char>(address[3]), static_cast<char>(target >> 8), static_cast<char>(target & 0xFF)};
  return write_all(fd, req, 10) && read_exact(fd, buf, 10) && buf[1] == 0;
}

inline double cpu_seconds(pid_t pid) {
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
  // The address the proxy is asked to connect to; a relay there must reach the ends on loopback.
  std::array<uint8_t, 4> address{127, 0, 0, 1};
  std::atomic<uint64_t> received{0};
  uint64_t bytes = 0;
  bool start() {
    int sink = listen_on(sink_port);
    int source = listen_on(source_port);
    if (sink < 0 || source < 0) return false;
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
    return true;
  }
};

struct Figure {
  double mib_per_s = 0;
  double cpu_s_per_gib = 0;
  std::string failure;  // why the run did not complete; empty when it did
};

// Moves `bytes` per stream through the proxy at `proxy` (upload: to the sink; download: from the source)
// and measures until the last byte has arrived. A run with no progress for `stall` ends as a failure.
inline Figure run(uint16_t proxy, pid_t client_pid, Ends& ends, bool upload, int streams, uint64_t bytes,
                  std::chrono::seconds stall = std::chrono::seconds(30)) {
  ends.bytes = bytes;
  std::vector<int> fds;
  auto close_all = [&] {
    for (int fd : fds) ::close(fd);
  };
  for (int i = 0; i < streams; ++i) {
    int fd = connect_to(proxy);
    if (fd >= 0) fds.push_back(fd);
    if (fd < 0 || !socks_connect(fd, upload ? ends.sink_port : ends.source_port, ends.address)) {
      close_all();
      return Figure{0, 0, "SOCKS5 connect through the client failed"};
    }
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
          if (!write_all(fd, buf.data(), n)) return;
          left -= n;
        }
        ::shutdown(fd, SHUT_WR);
        while (::read(fd, buf.data(), buf.size()) > 0) {
        }
      } else {
        // The request reaches the server with the first payload byte, so the download starts with one.
        if (!write_all(fd, "g", 1)) return;
        uint64_t mine = 0;
        for (ssize_t n; mine < bytes && (n = ::read(fd, buf.data(), buf.size())) > 0;) {
          mine += static_cast<uint64_t>(n);
          got += static_cast<uint64_t>(n);
        }
      }
    });
  }
  // Done when the last byte has arrived; how soon each client closes afterwards is not timed.
  const uint64_t want = bytes * static_cast<uint64_t>(streams);
  auto moved = [&] { return upload ? ends.received.load() : got.load(); };
  uint64_t last = 0;
  auto last_change = Clock::now();
  std::string failure;
  while (moved() < want) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (moved() != last) {
      last = moved();
      last_change = Clock::now();
    } else if (Clock::now() - last_change > stall) {
      failure = fmt::format("stalled: {} of {} bytes after {} s without progress", last, want, stall.count());
      break;
    }
  }
  auto t1 = Clock::now();
  double cpu1 = cpu_seconds(client_pid);
  for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
  for (auto& w : workers) w.join();
  close_all();
  double secs = std::chrono::duration<double>(t1 - t0).count();
  double gib = static_cast<double>(want) / (1 << 30);
  if (!failure.empty()) return Figure{0, 0, failure};
  return Figure{static_cast<double>(want) / (1 << 20) / secs, (cpu1 - cpu0) / gib, {}};
}

// A CA (ca.pem) and a certificate for "proxy.test" that it signed (srv.pem, srv.key) in `dir`, made with
// the openssl tool; false (said on stderr) when that fails.
inline bool make_certificates(const std::filesystem::path& dir) {
  auto p = [&](const char* n) { return (dir / n).string(); };
  std::ofstream(p("ext.cnf")) << "subjectAltName=DNS:proxy.test\n";
  for (const auto& step : std::vector<std::vector<std::string>>{
           {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
            p("ca.key"), "-out", p("ca.pem"), "-days", "2", "-subj", "/CN=bench ca"},
           {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
            p("srv.key"), "-out", p("srv.csr"), "-subj", "/CN=proxy.test"},
           {"openssl", "x509", "-req", "-in", p("srv.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
            "-CAcreateserial", "-out", p("srv.pem"), "-days", "2", "-extfile", p("ext.cnf")}}) {
    auto r = zv::run_command(step, std::chrono::seconds(20));
    if (!r || !r->status.success()) {
      std::fprintf(stderr, "openssl failed\n");
      return false;
    }
  }
  return true;
}

// One client of a bench's rounds: where it listens, its process (whose CPU time is measured), its name
// in the bench's own lines and its SIDE in the report's.
struct Client {
  uint16_t port = 0;
  pid_t pid = 0;
  const char* name = "";
  const char* side = "";
};

// A core's configuration for the shadowsocks benches: a mixed inbound on `port` in front of one
// shadowsocks outbound to the server on `server_port`.
inline std::string shadowsocks_client_config(uint16_t port, uint16_t server_port, const std::string& method,
                                             const std::string& password) {
  return fmt::format(R"({{"log": {{"level": "error"}},
      "inbounds": [{{"type": "mixed", "listen": "127.0.0.1", "listen_port": {}}}],
      "outbounds": [{{"type": "shadowsocks", "server": "127.0.0.1", "server_port": {}, "method": "{}",
                      "password": "{}"}}]}})",
                     port, server_port, method, password);
}

// A client under measurement: vesmark-core with one mixed inbound in front of one outbound.
struct CoreNode {
  std::string name;
  std::string outbound;
  uint16_t port = 0;
  zv::Child core;
};

// Starts every node's core, its configuration in `dir`: the program VESMARK_CORE names in the
// environment (an older build, say), else `built`. False (said on stderr) when one does not listen.
inline bool start_nodes(Guard& guard, const std::filesystem::path& dir, const char* built, std::vector<CoreNode>& nodes) {
  const char* core = std::getenv("VESMARK_CORE");
  for (auto& n : nodes) {
    n.port = free_port();
    std::string config = (dir / ("core-" + std::to_string(n.port) + ".json")).string();
    std::ofstream(config) << fmt::format(
        R"({{"log": {{"level": "error"}},
            "inbounds": [{{"type": "mixed", "listen": "127.0.0.1", "listen_port": {}}}],
            "outbounds": [{}]}})",
        n.port, n.outbound);
    auto c = guard.spawn({core != nullptr && *core != '\0' ? core : built, "run", "-c", config});
    if (!c || !wait_listening(n.port)) {
      std::fprintf(stderr, "could not start vesmark-core for %s\n", n.name.c_str());
      return false;
    }
    n.core = std::move(*c);
  }
  return true;
}

// A relay round for bench/report.py: its throughput and the client's CPU per GiB as FIGURE's SIDE.
inline void report(const std::string& figure, const std::string& side, const Figure& f) {
  report(figure + " MiB/s", side, f.mib_per_s);
  report(figure + " client CPU s/GiB", side, f.cpu_s_per_gib);
}

// The goals of a relay figure's throughput and CPU per GiB, e.g. "ratio >= 1.0" and "ratio <= 0.5".
inline void report_goals(const std::string& figure, const std::string& throughput, const std::string& cpu) {
  report_goal(figure + " MiB/s", throughput);
  report_goal(figure + " client CPU s/GiB", cpu);
}

}  // namespace bench
