// Engine benchmarks, each next to a peer measured in the same run:
//  1. TCP throughput and CPU per GiB through vesmark-core (mixed -> direct), next to a plain relay that
//     copies between two sockets with read/write and to the direct loopback path (the physical limit),
//     every round printed;
//  2. memory per idle relayed connection with thousands of connections held open;
//  3. route matching of one connection against 100,000 domain rules, next to a linear scan.
// With VESMARK_BEFORE set in the environment, that core's throughput is measured in the same rounds.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/process.hpp"
#include "report_lines.hpp"
#include "engine/config/decode.hpp"
#include "engine/config/options.hpp"
#include "engine/route/rule.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// `port` is both input and output: 0 lets the kernel pick a free port, and getsockname writes the
// chosen number back. A failed bind or listen ends the whole program, so callers get a listening
// descriptor that they own.
int listen_on(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Returns a connected descriptor that the caller must close, or -1 after closing the socket
// itself. TCP_NODELAY keeps small writes, such as the CONNECT head or the single byte of the idle
// test, from being held back.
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
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// write may take only part of the buffer, so the loop advances by what was accepted until nothing
// is left. It relies on main ignoring SIGPIPE: a peer that has closed then shows up as false here
// instead of killing the process.
bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Sends CONNECT and reads the answer head; true on 200.
bool proxy_connect(int fd, uint16_t target) {
  std::string req = fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", target);
  if (!write_all(fd, req.data(), req.size())) return false;
  std::string head;
  char c;
  // Reads one byte at a time so that nothing after the blank line is consumed; the same descriptor
  // carries tunnel data next. The 4096-byte cap ends the loop if an answer head never finishes.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 4096) {
    if (::read(fd, &c, 1) != 1) return false;
    head += c;
  }
  return head.starts_with("HTTP/1.1 200") || head.starts_with("HTTP/1.0 200");
}

// CPU seconds (user + system) and resident bytes of a process.
double cpu_seconds(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string s((std::istreambuf_iterator<char>(f)), {});
  // The process name stands in parentheses and may itself contain spaces or ')', so splitting
  // starts after the last ')'.
  auto close = s.rfind(')');
  std::vector<std::string> fields;
  size_t pos = close + 2;
  while (pos < s.size()) {
    size_t sp = s.find(' ', pos);
    fields.push_back(s.substr(pos, sp - pos));
    if (sp == std::string::npos) break;
    pos = sp + 1;
  }
  double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  // The list starts at the third field of the stat line, the state, so user time (field 14) is
  // index 11 and system time (field 15) is index 12. With 100 ticks per second, 250 and 150 ticks
  // give 4.0 seconds.
  return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

long rss_bytes(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(f, line)) {
    // stol skips the padding after the label and stops at the unit, and the kernel reports kB,
    // hence the factor 1024. A process that has gone has no such line and yields 0.
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6)) * 1024;
  }
  return 0;
}

// ---- the plain relay peer: accept, read CONNECT, connect, copy both ways with read/write ----

void plain_copy(int from, int to) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n <= 0) break;
    if (!write_all(to, buf.data(), static_cast<size_t>(n))) break;
  }
  ::shutdown(to, SHUT_WR);
}

// Runs in a forked child and never returns; bench_throughput ends it with SIGKILL. Each connection
// gets a detached thread, plus a second one for the way back, so one blocked connection doesn't
// hold up the others.
[[noreturn]] void plain_relay(int listener) {
  for (;;) {
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::thread([c] {
      std::string head;
      char ch;
      while (head.find("\r\n\r\n") == std::string::npos && ::read(c, &ch, 1) == 1) head += ch;
      auto colon = head.find(':', 8);
      uint16_t port = static_cast<uint16_t>(std::stoi(head.substr(colon + 1)));
      int u = connect_to(port);
      const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
      // The length leaves out the terminating NUL, which would otherwise reach the client as the
      // first byte of tunnel data.
      write_all(c, ok, sizeof ok - 1);
      // Both directions must finish before the descriptors are closed. Closing earlier could let a
      // new connection reuse the number while the other thread is still copying on it.
      std::thread back(plain_copy, u, c);
      plain_copy(c, u);
      back.join();
      ::close(u);
      ::close(c);
    }).detach();
  }
}

// ---- throughput ----

struct Sink {
  uint16_t port = 0;
  int fd = -1;
  // One total across the connections of a run, added to by several reader threads, hence atomic.
  // measure sets it to zero and waits for the full amount, so runs must follow one another and not
  // overlap.
  std::atomic<uint64_t> received{0};
  std::thread thread;
  void start() {
    fd = listen_on(port);
    thread = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::thread([this, c] {
          std::vector<char> buf(256 * 1024);
          for (;;) {
            ssize_t n = ::read(c, buf.data(), buf.size());
            if (n <= 0) break;
            received += static_cast<uint64_t>(n);
          }
          ::close(c);
        }).detach();
      }
    });
    thread.detach();
  }
};

struct Throughput {
  double gib_per_s = 0;
  // Stays 0 for the direct path, where there is no relay process to charge.
  double cpu_s_per_gib = 0;
};

// Sends `bytes` over `streams` connections to the sink, through the proxy at `proxy` (0 = directly).
Throughput measure(uint16_t proxy, pid_t proxy_pid, Sink& sink, uint64_t bytes, int streams) {
  sink.received = 0;
  std::vector<int> fds;
  for (int i = 0; i < streams; ++i) {
    // Every connection is opened, and every CONNECT answered, before the clock and the CPU reading
    // start, so setup cost stays out of the figures.
    int fd = connect_to(proxy != 0 ? proxy : sink.port);
    if (fd < 0 || (proxy != 0 && !proxy_connect(fd, sink.port))) {
      std::fprintf(stderr, "connect failed\n");
      std::exit(1);
    }
    fds.push_back(fd);
  }
  double cpu0 = proxy_pid > 0 ? cpu_seconds(proxy_pid) : 0;
  auto t0 = Clock::now();
  std::vector<std::thread> writers;
  // Integer division may drop a remainder, so the wait and the rate below use each * streams
  // rather than `bytes`. 4 GiB over 4 streams is 1 GiB each; 10 bytes over 4 would be 2 each, 8 in
  // total.
  uint64_t each = bytes / static_cast<uint64_t>(streams);
  for (int fd : fds) {
    writers.emplace_back([fd, each] {
      std::vector<char> buf(256 * 1024, 'x');
      uint64_t left = each;
      while (left > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
        if (!write_all(fd, buf.data(), n)) break;
        left -= n;
      }
    });
  }
  // The end of the writers isn't the end of the run: data may still sit in socket buffers or in
  // the relay. Time stops only when the sink has counted the last byte.
  for (auto& w : writers) w.join();
  while (sink.received.load() < each * static_cast<uint64_t>(streams)) std::this_thread::sleep_for(std::chrono::microseconds(200));
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu1 = proxy_pid > 0 ? cpu_seconds(proxy_pid) : 0;
  for (int fd : fds) ::close(fd);
  double gib = static_cast<double>(each * static_cast<uint64_t>(streams)) / (1024.0 * 1024 * 1024);
  // For example, 4 GiB in 2 seconds with 6 CPU seconds spent by the relay gives 2 GiB/s and 1.5
  // CPU seconds per GiB.
  return {gib / secs, (cpu1 - cpu0) / gib};
}

// Starts a core in a child process and returns its pid once its readiness file exists; the caller
// ends it with stop(). `port` receives the port the core was told to listen on. Without readiness
// the program exits.
pid_t start_core(const zv::TempDir& dir, uint16_t& port, const char* program = nullptr) {
  // A free port for the configuration (released just before the core binds it).
  int probe = listen_on(port);
  ::close(probe);
  // The port is part of both file names, so two cores running side by side from the same directory
  // don't overwrite each other's files.
  std::string cfg = (dir.path() / fmt::format("bench-{}.json", port)).string();
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the child that reads it is started.
  std::ofstream(cfg) << fmt::format(R"({{"log": {{"level": "warn"}},
    "inbounds": [{{"type": "mixed", "listen": "127.0.0.1", "listen_port": {}}}],
    "outbounds": [{{"type": "direct"}}]}})",
                                    port);
  std::string ready = (dir.path() / fmt::format("ready-{}", port)).string();
  // A marker left by the previous core of this run would refuse the new one and look like readiness.
  std::filesystem::remove(ready);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("ZORVANTEL_READY_FILE", ready.c_str(), 1);
    // VESMARK_CORE in the environment names another core binary to measure (an older build, say).
    const char* other = std::getenv("VESMARK_CORE");
    // The argument wins, then a non-empty environment value, then the built-in path. Because the
    // argument comes first, the core given for the before rows isn't replaced by the environment's
    // choice.
    const char* bin = program != nullptr ? program : other != nullptr && *other != '\0' ? other : VESMARK_CORE;
    ::execl(bin, bin, "run", "-c", cfg.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit skips the exit handlers and stdio buffers copied from the
    // parent, which would otherwise print buffered output twice. The parent notices the failure by
    // the absent marker.
    _exit(127);
  }
  // 500 polls of 10 ms, so about 5 seconds at most.
  for (int i = 0; i < 500 && !std::filesystem::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!std::filesystem::exists(ready)) {
    std::fprintf(stderr, "vesmark-core did not become ready\n");
    std::exit(1);
  }
  return pid;
}

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

void bench_throughput(const zv::TempDir& dir) {
  Sink sink;
  sink.start();
  uint16_t plain_port = 0;
  // The listener exists before the fork, so connections queue in its backlog at once and this peer
  // needs no readiness check. Running as its own process gives it a pid whose CPU time measure can
  // read apart from the writers and the sink.
  int plain_listener = listen_on(plain_port);
  pid_t plain = ::fork();
  if (plain == 0) plain_relay(plain_listener);
  ::close(plain_listener);
  uint16_t core_port = 0;
  pid_t core = start_core(dir, core_port);
  // VESMARK_BEFORE: an older core measured in the same rounds.
  uint16_t before_port = 0;
  pid_t before = bench::before_core() != nullptr ? start_core(dir, before_port, bench::before_core()) : 0;

  // The ULL suffix matters: 4 << 30 doesn't fit in a 32-bit int.
  const uint64_t bytes = 4ULL << 30;
  std::printf("== TCP relay on loopback, %llu GiB per run, every round\n", static_cast<unsigned long long>(bytes >> 30));
  std::printf("%-40s %10s %14s\n", "path", "GiB/s", "CPU s per GiB");
  for (int streams : {1, 4}) {
    Throughput sum_direct{}, sum_ours{}, sum_peer{};
    const int rounds = 3;
    const std::string relay = fmt::format("mixed -> direct, loopback, {} stream(s)", streams);
    bench::report_goal(relay + " GiB/s, beside no relay", "ratio >= 0.7");
    bench::report_goal(relay + " GiB/s, beside a copy relay", "ratio > 1.0");
    bench::report_goal(relay + " CPU s/GiB, beside a copy relay", "reported");
    for (int round = 0; round < rounds; ++round) {
      // The paths take turns within each round instead of running in blocks, so a slow drift of
      // the machine affects them about equally.
      auto d = measure(0, 0, sink, bytes, streams);
      auto o = measure(core_port, core, sink, bytes, streams);
      auto p = measure(plain_port, plain, sink, bytes, streams);
      Throughput b{};
      if (before != 0) b = measure(before_port, before, sink, bytes, streams);
      std::printf("%-40s %10.2f %14s\n", fmt::format("direct, no relay ({} stream) #{}", streams, round).c_str(),
                  d.gib_per_s, "-");
      std::printf("%-40s %10.2f %14.3f\n", fmt::format("plain copy relay ({} stream) #{}", streams, round).c_str(),
                  p.gib_per_s, p.cpu_s_per_gib);
      std::printf("%-40s %10.2f %14.3f\n", fmt::format("vesmark-core mixed->direct ({}) #{}", streams, round).c_str(),
                  o.gib_per_s, o.cpu_s_per_gib);
      if (before != 0) {
        std::printf("%-40s %10.2f %14.3f\n", fmt::format("before mixed->direct ({}) #{}", streams, round).c_str(),
                    b.gib_per_s, b.cpu_s_per_gib);
        bench::report(relay + " GiB/s, beside no relay", "before", b.gib_per_s);
        bench::report(relay + " GiB/s, beside a copy relay", "before", b.gib_per_s);
        bench::report(relay + " CPU s/GiB, beside a copy relay", "before", b.cpu_s_per_gib);
      }
      const std::string relay = fmt::format("mixed -> direct, loopback, {} stream(s)", streams);
      bench::report(relay + " GiB/s, beside no relay", "ours", o.gib_per_s);
      bench::report(relay + " GiB/s, beside no relay", "peer no relay", d.gib_per_s);
      bench::report(relay + " GiB/s, beside a copy relay", "ours", o.gib_per_s);
      bench::report(relay + " GiB/s, beside a copy relay", "peer copy relay", p.gib_per_s);
      bench::report(relay + " CPU s/GiB, beside a copy relay", "ours", o.cpu_s_per_gib);
      bench::report(relay + " CPU s/GiB, beside a copy relay", "peer copy relay", p.cpu_s_per_gib);
      std::fflush(stdout);
      // Each round adds its share of the mean, so despite the names the sums end as averages: 3.0,
      // 3.3 and 3.6 over three rounds add 1.0 + 1.1 + 1.2 = 3.3.
      sum_direct.gib_per_s += d.gib_per_s / rounds;
      sum_ours.gib_per_s += o.gib_per_s / rounds;
      sum_ours.cpu_s_per_gib += o.cpu_s_per_gib / rounds;
      sum_peer.gib_per_s += p.gib_per_s / rounds;
      sum_peer.cpu_s_per_gib += p.cpu_s_per_gib / rounds;
    }
    // With means of 3 GiB/s for ours, 4 without a relay and 2 for the copy relay, this prints 75%
    // and 150%. A CPU factor below 1 means the core spent less than the copy relay.
    std::printf("  %d stream(s), mean of the rounds: ours / no relay %.0f%% (target >= 70%%); ours / plain copy relay: "
                "throughput %.0f%% (target > 100%%), CPU per GiB %.2fx\n",
                streams, 100 * sum_ours.gib_per_s / sum_direct.gib_per_s, 100 * sum_ours.gib_per_s / sum_peer.gib_per_s,
                sum_ours.cpu_s_per_gib / sum_peer.cpu_s_per_gib);
  }
  stop(core);
  if (before != 0) stop(before);
  ::kill(plain, SIGKILL);
  ::waitpid(plain, nullptr, 0);
}

// ---- idle connections ----

void bench_idle(const zv::TempDir& dir, int count) {
  uint16_t sink_port = 0;
  int sink = listen_on(sink_port);
  // Filled by the acceptor thread alone; this thread touches it only after the join, so it needs
  // no lock.
  std::vector<int> held;
  std::atomic<bool> done{false};
  std::thread acceptor([&] {
    while (!done) {
      int c = ::accept4(sink, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) held.push_back(c);
    }
  });
  uint16_t core_port = 0;
  pid_t core = start_core(dir, core_port);
  // Lets the core settle after startup, so that its own initialisation isn't counted as connection
  // memory.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  long rss0 = rss_bytes(core);
  std::vector<int> clients;
  int ok = 0;
  // A failed connect ends the loop early. A failed CONNECT keeps its descriptor in `clients` for
  // closing but isn't counted in `ok`, and either case makes the check line below report FAILED.
  for (int i = 0; i < count; ++i) {
    int fd = connect_to(core_port);
    if (fd < 0) break;
    clients.push_back(fd);
    // One byte each way of a real exchange would allocate relay buffers if they were kept.
    if (proxy_connect(fd, sink_port) && write_all(fd, "x", 1)) ++ok;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long rss1 = rss_bytes(core);
  // Memory growth is divided by the connections that really worked, with a floor of 1 against
  // division by zero. Growth of 80 MiB over 10,000 connections comes to about 8.2 KiB each.
  std::printf("== idle relayed connections\n");
  std::printf("held %d of %d connections through mixed->direct (each uses two descriptors in the core)\n", ok, count);
  std::printf("core resident memory: %.1f MiB before, %.1f MiB after: %.2f KiB per connection (target < 16)\n",
              static_cast<double>(rss0) / 1048576, static_cast<double>(rss1) / 1048576,
              static_cast<double>(rss1 - rss0) / 1024.0 / std::max(ok, 1));
  bench::report(fmt::format("idle memory per connection, mixed -> direct, {} held, KiB", count), "ours",
                static_cast<double>(rss1 - rss0) / 1024.0 / std::max(ok, 1));
  bench::report_goal(fmt::format("idle memory per connection, mixed -> direct, {} held, KiB", count), "ours < 16");
  std::printf("@check %d idle connections held | %s\n", count, ok == count ? "pass" : "FAILED");
  for (int fd : clients) ::close(fd);
  stop(core);
  // The flag must be set before the shutdown, which wakes the blocked accept4 with an error; the
  // acceptor then sees it and leaves its loop. With the flag still false it would go back to
  // accepting.
  done = true;
  ::shutdown(sink, SHUT_RDWR);
  ::close(sink);
  acceptor.join();
  for (int fd : held) ::close(fd);
}

// ---- route matching ----

void bench_route() {
  using namespace zv::engine;
  // The fixed seed gives the same rules and lookups in every run, which keeps results comparable.
  std::mt19937_64 rng(42);
  std::vector<std::string> domains;
  domains.reserve(100000);
  const char* tlds[] = {"com", "net", "org", "io", "cn", "de", "co.uk"};
  for (int i = 0; i < 100000; ++i) {
    domains.push_back(fmt::format("site{}-{:x}.{}", i, rng() % 0xFFFFFF, tlds[rng() % 7]));
  }
  zv::json rule_json = {{"domain_suffix", domains}, {"outbound", "x"}};
  auto rule = build_rule(read_rule(rule_json, "rule", false));
  if (!rule) {
    std::fprintf(stderr, "%s\n", rule.error().c_str());
    std::exit(1);
  }
  std::vector<Metadata> queries;
  for (int i = 0; i < 1000; ++i) {
    Metadata m;
    // Even indexes put two labels in front of a listed domain and so hit; odd ones end in a name
    // outside the list and miss. A miss is the worst case for the linear scan, which then goes
    // through all the domains.
    std::string host = i % 2 == 0 ? "www.cdn." + domains[rng() % domains.size()]
                                  : fmt::format("www.cdn.unlisted{}.example.com", i);
    m.destination = Destination::parse_host(host, 443);
    queries.push_back(std::move(m));
  }
  // Times 1000 rounds over the 1000 queries, a million calls, and returns nanoseconds per call
  // with the hit count. Counting and printing the hits also keeps the compiler from dropping the
  // calls.
  auto time_per = [&](auto&& match) {
    size_t hits = 0;
    const int rounds = 1000;
    auto t0 = Clock::now();
    for (int r = 0; r < rounds; ++r) {
      for (auto& q : queries) hits += match(q) ? 1 : 0;
    }
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / (rounds * queries.size());
    return std::pair{ns, hits};
  };
  auto [ours, hits] = time_per([&](Metadata& m) { return (*rule)->match(m); });
  // The peer: what a linear scan of the same rule list costs.
  auto linear = [&](Metadata& m) {
    const std::string& d = m.destination.domain;
    for (const auto& s : domains) {
      // A suffix counts only at a label boundary: "site.com" matches "a.site.com" but not
      // "mysite.com", where the character before it is 'y'. The equal-size test comes first
      // because an exact match has no preceding character to look at.
      if (d.size() >= s.size() && d.compare(d.size() - s.size(), s.size(), s) == 0 &&
          (d.size() == s.size() || d[d.size() - s.size() - 1] == '.')) {
        return true;
      }
    }
    return false;
  };
  auto t0 = Clock::now();
  size_t lhits = 0;
  // Three rounds are enough for the much slower scan. The hit totals therefore differ by design:
  // 500 hits per round make 1,500 here, against 500,000 for an engine rule that agrees.
  for (int r = 0; r < 3; ++r) {
    for (auto& q : queries) lhits += linear(q) ? 1 : 0;
  }
  double lin_ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / (3 * queries.size());
  std::printf("== route matching, one rule with 100,000 domain suffixes, half of the lookups hit\n");
  std::printf("engine rule:  %8.1f ns per lookup (target < 2000), %zu hits\n", ours, hits);
  std::printf("linear scan:  %8.1f ns per lookup, %zu hits\n", lin_ns, lhits);
  bench::report("route match against 100,000 domain rules, ns", "ours", ours);
  bench::report("route match against 100,000 domain rules, ns", "peer linear scan", lin_ns);
  bench::report_goal("route match against 100,000 domain rules, ns", "ours < 2000");
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  // Raises the soft descriptor limit to the hard one before anything is forked, so the cores and
  // the copy relay inherit it too.
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  std::string only = argc > 1 ? argv[1] : "";
  zv::TempDir dir("engine-bench");
  if (only.empty() || only == "route") bench_route();
  if (only.empty() || only == "throughput") bench_throughput(dir);
  if (only.empty() || only == "idle") {
    // Two descriptors per relayed connection in the core, two in this program (client and sink end):
    // stay below the descriptor limit of both.
    int count = static_cast<int>(std::min<rlim_t>(10000, (rl.rlim_cur - 200) / 2));
    bench_idle(dir, count);
  }
  return 0;
}
