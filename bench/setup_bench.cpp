// What a user feels beyond bulk throughput, each next to a peer measured in the same run:
//   setup  time to first byte of a small GET on a new connection (p50, p99), new connections per second
//          one at a time, and client CPU per connection: vesmark-core mixed -> shadowsocks next to
//          Debian's ss-local, both through ss-server to a local HTTP server;
//   start  start to ready with 1, 500 and 5,000 trojan outbounds over verified TLS (time until the
//          readiness marker, and resident memory then), next to the same counts of shadowsocks outbounds
//          and to Debian's v2ray with the same trojan outbounds (time until its SOCKS port accepts); probe
//          cores with up to 512 node inbounds are measured through the client in probe_bench;
//   idle   resident memory per idle proxied connection for shadowsocks, vmess/tls, trojan/tls, vless/ws,
//          trojan over HTTP/2 (TLS) and gRPC, and trojan multiplexed with smux, yamux and h2mux, next to
//          ss-local and to the v2ray client over the same chains (its own mux.cool where we multiplex;
//          Debian's v2ray has no gRPC, so that row has no peer). gRPC and the multiplexers are served
//          by the interop tests' own servers.
// Every round is printed, not only the best. Usage: setup_bench [setup|start|idle] [connections] [chain]
// (idle with a chain name measures only that chain).
// VESMARK_CORE in the environment names another core binary to measure (an older build, say); VESMARK_BEFORE
// names one to measure beside ours in the set-up rounds.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/process.hpp"
#include "mux_servers.hpp"
#include "relay_bench.hpp"

using namespace bench;
namespace fs = std::filesystem;

namespace {

// An empty VESMARK_CORE variable counts as unset, as in before_core(). The VESMARK_CORE after the
// colon is a macro set at build time, so the binary built in is used unless the environment names
// another.
std::string core_binary() {
  const char* c = std::getenv("VESMARK_CORE");
  return c != nullptr && *c != '\0' ? c : VESMARK_CORE;
}

// VmRSS is given in kB, hence the factor: "VmRSS:   2048 kB" gives 2097152. std::stol skips the
// blanks before the number and stops at the unit. A process that is gone, or has no such line,
// gives 0, which callers can't tell from a real zero.
long rss_bytes(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6)) * 1024;
  }
  return 0;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// A loopback HTTP server answering every request with a small body, one connection at a time (the
// connections are measured one at a time too).
struct HttpServer {
  uint16_t port = 0;
  // The socket is opened before the thread starts, so port can be used as soon as this returns
  // true. The thread copies only the descriptor and is detached; it serves until accept fails or
  // the process ends.
  bool start() {
    int fd = listen_on(port);
    if (fd < 0) return false;
    std::thread([fd] {
      static const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      for (;;) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::string head;
        char buf[1024];
        // A request may arrive in pieces, so reading goes on until the blank line that ends the
        // headers. If the peer closes first the loop ends too, and the answer is still sent.
        while (head.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          head.append(buf, static_cast<size_t>(n));
        }
        // The - 1 leaves out the string's terminating NUL, so exactly the two body bytes that
        // Content-Length promises follow the headers.
        write_all(c, kAnswer, sizeof kAnswer - 1);
        ::shutdown(c, SHUT_WR);
        // Waits for the client's end of stream before closing. Closing with unread input would
        // make the kernel reset the connection, which can destroy an answer still on its way. The
        // next connection is accepted only after this.
        while (::read(c, buf, sizeof buf) > 0) {
        }
        ::close(c);
      }
    }).detach();
    return true;
  }
};

// ok stays false unless a round ran to its end, so a default-built value means failure and its
// zeros must not be reported.
struct SetupFigure {
  double p50_ms = 0, p99_ms = 0, per_second = 0, cpu_ms_per_conn = 0;
  bool ok = false;
};

// `n` GETs through the SOCKS5 proxy at `proxy`, each on a new connection, one after the other.
SetupFigure measure_setup(uint16_t proxy, pid_t client, uint16_t http, int n) {
  std::vector<double> ttfb;
  // The space is reserved up front so that the vector doesn't reallocate inside the timed loop.
  ttfb.reserve(static_cast<size_t>(n));
  std::string get = fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", http);
  // The difference of two readings covers the proxy client's process only, not ss-server, the HTTP
  // server or this bench. With ticks of 10 ms, one tick spread over 2000 connections is 0.005 ms
  // each, so a small n makes this figure coarse.
  double cpu0 = cpu_seconds(client);
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    // The clock starts before the connect, so time to first byte includes the TCP connection to
    // the proxy, the SOCKS5 handshake, the request and the whole chain behind it.
    auto c0 = Clock::now();
    int fd = connect_to(proxy);
    if (fd < 0 || !socks_connect(fd, http) || !write_all(fd, get.data(), get.size())) {
      if (fd >= 0) ::close(fd);
      // One failed connection discards the whole round: the empty result has ok false, and the
      // times gathered so far are dropped.
      return {};
    }
    char buf[512];
    // Any number of bytes will do here, since only the arrival of the first ones is timed.
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r <= 0) {
      ::close(fd);
      return {};
    }
    ttfb.push_back(ms_since(c0));
    // Reads to the end of the stream so that each connection finishes before the next one starts.
    // This time is left out of the first-byte figure but counts in connections per second.
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = cpu_seconds(client) - cpu0;
  std::sort(ttfb.begin(), ttfb.end());
  SetupFigure f;
  // Picks by position in the sorted times: with 2000 of them p50 is element 1000 and p99 element
  // 1980. At least one sample is needed, or size() - 1 would wrap around; main() passes only
  // positive counts.
  f.p50_ms = ttfb[ttfb.size() / 2];
  f.p99_ms = ttfb[std::min(ttfb.size() - 1, ttfb.size() * 99 / 100)];
  f.per_second = n / secs;
  f.cpu_ms_per_conn = cpu * 1000 / n;
  f.ok = true;
  return f;
}

// Runs three rounds of measure_setup() over all clients, which share one ss-server and one HTTP
// server, so that the client is the only part of the chain that differs. A server or client that
// can't be started ends the set-up part without figures.
void bench_setup(Guard& guard, int n) {
  HttpServer http;
  if (!http.start()) return;
  zv::TempDir dir("zv-setup-bench");
  guard.remove_on_signal(dir.path());
  const std::string method = "aes-256-gcm", password = "bench-pass";
  uint16_t ss_port = free_port(), peer_port = free_port(), our_port = free_port();
  auto server = guard.spawn({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-k", password, "-m", method});
  auto peer = guard.spawn({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-l", std::to_string(peer_port),
                           "-b", "127.0.0.1", "-k", password, "-m", method});
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the core is started on it in the next one.
  std::ofstream(dir.path() / "ours.json") << shadowsocks_client_config(our_port, ss_port, method, password);
  auto ours = guard.spawn({core_binary(), "run", "-c", (dir.path() / "ours.json").string()});
  // VESMARK_BEFORE: an older core as a third client in every round, on its own port.
  uint16_t before_port = bench::before_core() != nullptr ? free_port() : 0;
  // before_port tells whether an older core was asked for, and this tells whether it started. Both
  // are needed below: a core that was asked for but did not start is an error, not a reason to
  // leave the side out.
  std::optional<zv::Child> before;
  if (before_port != 0) {
    std::string config = (dir.path() / "before.json").string();
    std::ofstream(config) << shadowsocks_client_config(before_port, ss_port, method, password);
    auto b = guard.spawn({bench::before_core(), "run", "-c", config});
    if (b) before = std::move(*b);
  }
  // The spawn results are tested first, so nothing waits for the port of a process that never
  // started. Past this check the pids below can be read without testing again.
  if (!server || !peer || !ours || !wait_listening(ss_port) || !wait_listening(peer_port) || !wait_listening(our_port) ||
      (before_port != 0 && (!before || !wait_listening(before_port)))) {
    std::fprintf(stderr, "could not start ss-server, ss-local or vesmark-core\n");
    return;
  }
  // The order matters: the ratios at the end take element 0 as ours and element 1 as ss-local. The
  // older core may only be appended after them.
  std::vector<Client> clients{{our_port, ours->pid(), "vesmark-core", "ours"},
                              {peer_port, peer->pid(), "ss-local", "peer ss-local"}};
  if (before) clients.push_back({before_port, before->pid(), "before", "before"});
  const int sides = static_cast<int>(clients.size());
  std::printf("== connection set-up: SOCKS5 client -> (vesmark-core mixed -> shadowsocks %s | ss-local) -> ss-server "
              "-> local HTTP server; %d GETs per round, each on a new connection, one at a time\n",
              method.c_str(), n);
  std::printf("%-6s %-14s %10s %10s %12s %16s\n", "round", "client", "TTFB p50", "p99 ms", "conns/s", "CPU ms/conn");
  bench::report_goal("shadowsocks set-up TTFB p50 ms", "ratio <= 1.0");
  bench::report_goal("shadowsocks set-up TTFB p99 ms", "ratio <= 1.0");
  bench::report_goal("shadowsocks new connections/s", "ratio >= 1.0");
  bench::report_goal("shadowsocks CPU ms per new connection", "ratio <= 1.0");
  // One slot for each possible client, in the order of clients. A fourth client would need a
  // larger array.
  SetupFigure sum[3];
  const int rounds = 3;
  for (int round = 0; round < rounds; ++round) {
    for (int k = 0; k < sides; ++k) {
      // With three clients the orders are 0 1 2, then 1 2 0, then 2 0 1, so each goes first once
      // and drift within a round doesn't always fall on the same one. With two clients, ours goes
      // first in rounds 0 and 2.
      const int who = (round + k) % sides;  // each round starts with the next client
      SetupFigure f = measure_setup(clients[who].port, clients[who].pid, http.port, n);
      if (!f.ok) {
        std::printf("%-6d %-14s FAILED\n", round, clients[who].name);
        // Leaves before the summary, since a mean over fewer rounds would be wrong. Lines already
        // reported for earlier measurements stand.
        return;
      }
      std::printf("%-6d %-14s %10.3f %10.3f %12.0f %16.3f\n", round, clients[who].name, f.p50_ms, f.p99_ms, f.per_second,
                  f.cpu_ms_per_conn);
      const char* side = clients[who].side;
      bench::report("shadowsocks set-up TTFB p50 ms", side, f.p50_ms);
      bench::report("shadowsocks set-up TTFB p99 ms", side, f.p99_ms);
      bench::report("shadowsocks new connections/s", side, f.per_second);
      bench::report("shadowsocks CPU ms per new connection", side, f.cpu_ms_per_conn);
      // Each round adds its share, so after the last one sum holds means. The index is who and not
      // k, because the turn order changes from round to round.
      sum[who].p50_ms += f.p50_ms / rounds;
      sum[who].p99_ms += f.p99_ms / rounds;
      sum[who].per_second += f.per_second / rounds;
      sum[who].cpu_ms_per_conn += f.cpu_ms_per_conn / rounds;
    }
  }
  // These are ratios of the means, not means of the ratios of each round. The older core is left
  // out here; its figures appear only in its own lines.
  std::printf("mean of the rounds, ours/ss-local: TTFB p50 %.2fx, p99 %.2fx (target <= 1.0x); connections per second "
              "%.2fx (target >= 1.0x); CPU per connection %.2fx (target <= 1.0x)\n\n",
              sum[0].p50_ms / sum[1].p50_ms, sum[0].p99_ms / sum[1].p99_ms, sum[0].per_second / sum[1].per_second,
              sum[0].cpu_ms_per_conn / sum[1].cpu_ms_per_conn);
}

// ---- start to ready ----

struct StartFigure {
  // A negative value means the process did not start or was not ready in time; bench_start()
  // prints such a round as FAILED.
  double ms = -1;
  double cpu_ms = 0;  // the process's own CPU time until ready: what a loaded machine does not inflate
  double rss_mib = 0;
};

// Starts the core on `config` and times it until the readiness marker appears.
StartFigure time_core_start(Guard& guard, const fs::path& dir, const std::string& config) {
  fs::path cfg = dir / "start.json";
  std::ofstream(cfg) << config;
  fs::path ready = dir / "ready";
  // A marker left by the round before would end the wait at once, so it is removed before the core
  // starts. The variable naming it is set just for this spawn: the child inherits it, and
  // processes started later don't.
  fs::remove(ready);
  ::setenv("ZORVANTEL_READY_FILE", ready.c_str(), 1);
  // Taken before the spawn, so creating the process counts towards the start.
  auto t0 = Clock::now();
  auto core = guard.spawn({core_binary(), "run", "-c", cfg.string()});
  ::unsetenv("ZORVANTEL_READY_FILE");
  if (!core) return {};
  StartFigure f;
  // Gives up after 60 seconds and leaves ms at -1. Looking every 200 microseconds adds about that
  // much to the result, little next to starts measured in milliseconds.
  while (ms_since(t0) < 60000) {
    if (fs::exists(ready)) {
      // The wall time is read first, so that the slower readings of CPU and memory after it don't
      // count in it.
      f.ms = ms_since(t0);
      f.cpu_ms = cpu_seconds(core->pid()) * 1000;
      f.rss_mib = static_cast<double>(rss_bytes(core->pid())) / 1048576;
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return f;
}

// Starts v2ray on `config` and times it until `port` accepts.
StartFigure time_v2ray_start(Guard& guard, const fs::path& dir, const std::string& config, uint16_t port) {
  fs::path cfg = dir / "v2ray-start.json";
  std::ofstream(cfg) << config;
  auto t0 = Clock::now();
  auto v2 = guard.spawn({"v2ray", "-config", cfg.string()});
  if (!v2) return {};
  StartFigure f;
  while (ms_since(t0) < 60000) {
    // A refused connection means v2ray isn't listening yet. The kernel completes a connection once
    // the port listens, so this needs no data from v2ray. The probe is closed at once and carries
    // no traffic.
    int fd = connect_to(port);
    if (fd >= 0) {
      ::close(fd);
      f.ms = ms_since(t0);
      f.cpu_ms = cpu_seconds(v2->pid()) * 1000;
      f.rss_mib = static_cast<double>(rss_bytes(v2->pid())) / 1048576;
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return f;
}

void bench_start(Guard& guard) {
  zv::TempDir dir("zv-start-bench");
  guard.remove_on_signal(dir.path());
  std::printf("== start to ready (readiness marker for vesmark-core, SOCKS port accepting for v2ray); 3 rounds each, "
              "wall ms/CPU ms of the process (CPU in clock ticks of 10 ms)\n");
  std::printf("%-40s %6s %-42s %10s\n", "configuration", "nodes", "rounds: wall ms/CPU ms", "MiB then");
  for (int n : {1, 500, 5000}) {
    // Called anew for every round, so each start of our core gets its own listen port. The text is
    // built before time_core_start() takes its first clock reading, so formatting 5000 outbounds
    // isn't timed.
    auto ours_config = [&](bool tls) {
      std::string outs, sep;
      for (int i = 0; i < n; ++i) {
        if (tls) {
          // Doubled braces are fmt's way to write one literal brace, and a single {} takes an
          // argument. sep is empty for the first node and a comma afterwards, so the list has no
          // leading or trailing comma.
          outs += sep + fmt::format(R"({{"type": "trojan", "tag": "n{}", "server": "node{}.example.com",
                                        "server_port": 443, "password": "p{}",
                                        "tls": {{"enabled": true, "server_name": "node{}.example.com"}}}})",
                                    i, i, i, i);
        } else {
          outs += sep + fmt::format(R"({{"type": "shadowsocks", "tag": "n{}", "server": "node{}.example.com",
                                        "server_port": 8388, "method": "aes-256-gcm", "password": "p{}"}})",
                                    i, i, i);
        }
        sep = ",";
      }
      // route.final must name the tag of the direct outbound. The n nodes are therefore loaded but
      // not chosen as the default route, and the bench sends nothing through them.
      return fmt::format(R"({{"log": {{"level": "error"}},
          "inbounds": [{{"type": "mixed", "listen": "127.0.0.1", "listen_port": {}}}],
          "outbounds": [{}, {{"type": "direct", "tag": "direct"}}], "route": {{"final": "direct"}}}})",
                         free_port(), outs);
    };
    // Chosen once for each n, because the same port goes into the configuration text and to
    // time_v2ray_start(), which polls it in all three rounds.
    uint16_t v2_port = free_port();
    std::string v2_outs, sep;
    for (int i = 0; i < n; ++i) {
      v2_outs += sep + fmt::format(R"({{"tag": "n{}", "protocol": "trojan",
          "settings": {{"servers": [{{"address": "node{}.example.com", "port": 443, "password": "p{}"}}]}},
          "streamSettings": {{"security": "tls", "tlsSettings": {{"serverName": "node{}.example.com"}}}}}})",
                                   i, i, i, i);
      sep = ",";
    }
    // v2ray uses the first outbound by default, so freedom stands before the nodes and plays the
    // part that route.final plays in our configuration.
    std::string v2_config = fmt::format(R"({{"log": {{"loglevel": "none"}},
        "inbounds": [{{"listen": "127.0.0.1", "port": {}, "protocol": "socks", "settings": {{"udp": false}}}}],
        "outbounds": [{{"protocol": "freedom", "tag": "direct"}}, {}]}})",
                                        v2_port, v2_outs);
    struct Row {
      std::string name;
      std::function<StartFigure()> run;
      std::vector<double> rounds;  // wall ms
    };
    // The reports below pick rows by index: 0 is our TLS case, 1 our shadowsocks case and 2 v2ray.
    // A new row belongs at the end. The lambdas hold references to this pass's locals, so they
    // must run within it.
    std::vector<Row> rows = {
        {"vesmark-core, trojan over verified TLS", [&] { return time_core_start(guard, dir.path(), ours_config(true)); }, {}},
        {"vesmark-core, shadowsocks", [&] { return time_core_start(guard, dir.path(), ours_config(false)); }, {}},
        {"v2ray, trojan over verified TLS", [&] { return time_v2ray_start(guard, dir.path(), v2_config, v2_port); }, {}},
    };
    for (auto& r : rows) {
      std::string times;
      double rss = 0;
      for (int round = 0; round < 3; ++round) {
        StartFigure f = r.run();
        times += f.ms < 0 ? " FAILED" : fmt::format(" {:.0f}/{:.0f}", f.ms, f.cpu_ms);
        // Failed rounds show in the table only; a -1 must not reach the report as a time.
        if (f.ms >= 0) r.rounds.push_back(f.ms);
        // Memory is the largest of the three rounds, and a failed round adds 0, so it doesn't
        // lower the figure.
        rss = std::max(rss, f.rss_mib);
      }
      std::printf("%-40s %6d %-42s %10.1f\n", r.name.c_str(), n, times.c_str(), rss);
    }
    // Start to ready with n trojan/TLS outbounds, ours beside v2ray's; shadowsocks beside ours.
    const std::string tls_figure = fmt::format("start to ready, {} trojan/TLS outbounds, ms", n);
    const std::string ss_figure = fmt::format("start to ready, {} shadowsocks outbounds, ms", n);
    for (double ms : rows[0].rounds) bench::report(tls_figure, "ours", ms);
    for (double ms : rows[2].rounds) bench::report(tls_figure, "peer v2ray", ms);
    for (double ms : rows[1].rounds) bench::report(ss_figure, "ours", ms);
    // Only the 500-node case has a limit; the others carry a word in place of a comparison.
    bench::report_goal(tls_figure, n == 500 ? "ours < 200" : "reported");
    bench::report_goal(ss_figure, "reported");
  }
  std::printf("targets: 500 TLS nodes ready in under 200 ms with memory within 2x of the shadowsocks case; the probe "
              "core (probe_bench) well under 1 s\n\n");
}

// ---- idle connections ----

// Holds every connection it accepts; answers the first byte of each with one byte, so every protocol's
// answer has crossed the chain before the connection goes idle.
struct HoldingSink {
  uint16_t port = 0;
  std::mutex mu;
  std::vector<int> held;
  bool start() {
    int fd = listen_on(port);
    if (fd < 0) return false;
    std::thread([this, fd] {
      for (;;) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        char b;
        if (::read(c, &b, 1) == 1) write_all(c, "y", 1);
        // The accepting thread adds to held while drop() empties it from the bench's thread, so
        // both take the lock. The read above is outside it, so a slow client doesn't block drop().
        std::lock_guard lock(mu);
        held.push_back(c);
      }
    }).detach();
    return true;
  }
  // Clearing the list matters as much as closing: descriptor numbers are reused, so closing an old
  // one again could hit a connection of the next chain.
  void drop() {
    std::lock_guard lock(mu);
    for (int c : held) ::close(c);
    held.clear();
  }
};

// Opens `n` connections through the SOCKS5 proxy to the sink, one byte each way, and returns the growth of
// the client's resident memory per connection once they idle.
double idle_kib(uint16_t proxy, pid_t client, HoldingSink& sink, int n, int& held) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long before = rss_bytes(client);
  std::vector<int> fds;
  // The caller passes the same variable for ours and for the peer, so it starts again from zero.
  held = 0;
  for (int i = 0; i < n; ++i) {
    int fd = connect_to(proxy);
    if (fd < 0) break;
    // Stored before the handshake, so a connection that fails later is still closed below. It just
    // isn't counted in held.
    fds.push_back(fd);
    char b;
    if (socks_connect(fd, sink.port) && write_all(fd, "x", 1) && ::read(fd, &b, 1) == 1) ++held;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long after = rss_bytes(client);
  for (int fd : fds) ::close(fd);
  sink.drop();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // A growth of 32,768,000 bytes over 2000 held connections is 32,000 KiB, or 16.0 each. With none
  // held the divisor is 1, which avoids a division by zero. The result can be negative if the
  // client gave memory back.
  return static_cast<double>(after - before) / 1024.0 / std::max(held, 1);
}

void bench_idle(Guard& guard, int n, const std::string& only_chain) {
  zv::TempDir dir("zv-idle-bench");
  guard.remove_on_signal(dir.path());
  std::string cert = (dir.path() / "srv.pem").string(), key = (dir.path() / "srv.key").string();
  auto made = zv::run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                               "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=proxy.test",
                               "-addext", "subjectAltName=DNS:proxy.test"},
                              std::chrono::seconds(30));
  if (!made || !made->status.success()) {
    std::fprintf(stderr, "could not make a certificate with openssl\n");
    return;
  }
  // Our core verifies the server against this certificate; the v2ray client is told to trust it too.
  ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
  HoldingSink sink;
  if (!sink.start()) return;
  const char* uuid = "5f2d8e1a-3b4c-4d6e-9f70-8a1b2c3d4e5f";
  uint16_t ss = free_port(), vmess = free_port(), trojan = free_port(), vless = free_port(), trojan_h2 = free_port(),
           trojan_plain = free_port();
  auto ss_server = guard.spawn({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss), "-k", "pw", "-m", "aes-256-gcm"});
  // A piece of JSON without outer braces, so that it can fill streamSettings alone or follow the
  // HTTP/2 settings. Its braces are not parsed again when it is passed to fmt as an argument.
  std::string tls = fmt::format(R"("security": "tls", "tlsSettings": {{"certificates": [{{"certificateFile": "{}",
                                   "keyFile": "{}"}}]}})",
                                cert, key);
  std::ofstream(dir.path() / "server.json") << fmt::format(
      R"({{"log": {{"loglevel": "none"}}, "inbounds": [
        {{"listen": "127.0.0.1", "port": {}, "protocol": "vmess", "settings": {{"clients": [{{"id": "{}"}}]}},
          "streamSettings": {{{}}}}},
        {{"listen": "127.0.0.1", "port": {}, "protocol": "trojan", "settings": {{"clients": [{{"password": "pw"}}]}},
          "streamSettings": {{{}}}}},
        {{"listen": "127.0.0.1", "port": {}, "protocol": "vless",
          "settings": {{"clients": [{{"id": "{}"}}], "decryption": "none"}},
          "streamSettings": {{"network": "ws", "wsSettings": {{"path": "/vl"}}}}}},
        {{"listen": "127.0.0.1", "port": {}, "protocol": "trojan", "settings": {{"clients": [{{"password": "pw"}}]}},
          "streamSettings": {{"network": "http", "httpSettings": {{"host": ["proxy.test"], "path": "/h2"}}, {}}}}},
        {{"listen": "127.0.0.1", "port": {}, "protocol": "trojan", "settings": {{"clients": [{{"password": "pw"}}]}}}}],
        "outbounds": [{{"protocol": "freedom"}}]}})",
      vmess, uuid, tls, trojan, tls, vless, uuid, trojan_h2, tls, trojan_plain);
  auto v2_server = guard.spawn({"v2ray", "-config", (dir.path() / "server.json").string()});
  if (!ss_server || !v2_server || !wait_listening(ss) || !wait_listening(vmess) || !wait_listening(trojan) ||
      !wait_listening(vless) || !wait_listening(trojan_h2) || !wait_listening(trojan_plain)) {
    std::fprintf(stderr, "could not start ss-server or the v2ray server\n");
    return;
  }
  using zv::test::MuxServer;
  // Only the gRPC server is given the plain trojan port. The v2ray rows with mux go to that same
  // port directly.
  MuxServer gun(MuxServer::Mode::grpc, trojan_plain), smux(MuxServer::Mode::smux), yamux(MuxServer::Mode::yamux),
      h2mux(MuxServer::Mode::h2mux);
  // extra lands straight after the password field, so it must be empty or begin with a comma. Text
  // passed as extra uses single braces, unless it was itself made by fmt::format, as in ours_mux.
  auto trojan_out = [](uint16_t port, const std::string& extra) {
    return fmt::format(R"({{"type": "trojan", "server": "127.0.0.1", "server_port": {}, "password": "pw"{}}})", port,
                       extra);
  };
  auto v2_trojan_out = [](uint16_t port, const std::string& extra) {
    return fmt::format(R"({{"protocol": "trojan", "settings": {{"servers": [{{"address": "127.0.0.1", "port": {},
                           "password": "pw"}}]}}{}}})",
                       port, extra);
  };
  auto ours_mux = [&](const MuxServer& srv, const char* protocol) {
    return trojan_out(srv.port(), fmt::format(R"(, "multiplex": {{"enabled": true, "protocol": "{}"}})", protocol));
  };
  const std::string v2_mux = v2_trojan_out(trojan_plain, R"(, "mux": {"enabled": true})");
  struct Chain {
    // name is also what the third command line argument is compared with, and it becomes part of
    // the reported figure's name.
    std::string name, ours, peer_outbound;  // peer_outbound empty: ss-local is the peer; "-": no peer
  };
  // The three multiplexed rows share one peer configuration, so v2ray's mux is measured afresh
  // beside each of ours.
  std::vector<Chain> chains = {
      {"shadowsocks",
       fmt::format(R"({{"type": "shadowsocks", "server": "127.0.0.1", "server_port": {}, "method": "aes-256-gcm",
                       "password": "pw"}})",
                   ss),
       ""},
      {"vmess/tls",
       fmt::format(R"({{"type": "vmess", "server": "127.0.0.1", "server_port": {}, "uuid": "{}", "security": "aes-128-gcm",
                       "tls": {{"enabled": true, "server_name": "proxy.test"}}}})",
                   vmess, uuid),
       fmt::format(R"({{"protocol": "vmess", "settings": {{"vnext": [{{"address": "127.0.0.1", "port": {},
                       "users": [{{"id": "{}", "security": "aes-128-gcm"}}]}}]}},
                       "streamSettings": {{"security": "tls", "tlsSettings": {{"serverName": "proxy.test",
                       "allowInsecure": true}}}}}})",
                   vmess, uuid)},
      {"trojan/tls",
       fmt::format(R"({{"type": "trojan", "server": "127.0.0.1", "server_port": {}, "password": "pw",
                       "tls": {{"enabled": true, "server_name": "proxy.test"}}}})",
                   trojan),
       fmt::format(R"({{"protocol": "trojan", "settings": {{"servers": [{{"address": "127.0.0.1", "port": {},
                       "password": "pw"}}]}}, "streamSettings": {{"security": "tls",
                       "tlsSettings": {{"serverName": "proxy.test", "allowInsecure": true}}}}}})",
                   trojan)},
      {"vless/ws",
       fmt::format(R"({{"type": "vless", "server": "127.0.0.1", "server_port": {}, "uuid": "{}",
                       "transport": {{"type": "ws", "path": "/vl"}}}})",
                   vless, uuid),
       fmt::format(R"({{"protocol": "vless", "settings": {{"vnext": [{{"address": "127.0.0.1", "port": {},
                       "users": [{{"id": "{}", "encryption": "none"}}]}}]}},
                       "streamSettings": {{"network": "ws", "wsSettings": {{"path": "/vl"}}}}}})",
                   vless, uuid)},
      {"trojan/h2",
       trojan_out(trojan_h2, R"(, "tls": {"enabled": true, "server_name": "proxy.test"},
                                 "transport": {"type": "http", "host": ["proxy.test"], "path": "/h2"})"),
       v2_trojan_out(trojan_h2, R"(, "streamSettings": {"network": "http", "security": "tls",
                                    "httpSettings": {"host": ["proxy.test"], "path": "/h2"},
                                    "tlsSettings": {"serverName": "proxy.test", "allowInsecure": true}})")},
      {"trojan/grpc", trojan_out(gun.port(), R"(, "transport": {"type": "grpc", "service_name": "Svc"})"), "-"},
      {"trojan/smux", ours_mux(smux, "smux"), v2_mux},
      {"trojan/yamux", ours_mux(yamux, "yamux"), v2_mux},
      {"trojan/h2mux", ours_mux(h2mux, "h2mux"), v2_mux},
  };
  std::printf("== idle proxied connections: %d per client, one byte each way, then idle; resident memory growth of "
              "the client per connection (target < 16 KiB)\n",
              n);
  std::printf("%-12s %-14s %8s %12s\n", "chain", "client", "held", "KiB/conn");
  for (const auto& c : chains) {
    // A name that matches no chain skips them all and leaves just the table's heading.
    if (!only_chain.empty() && c.name != only_chain) continue;
    uint16_t our_port = free_port(), peer_port = free_port();
    std::ofstream(dir.path() / "ours.json") << fmt::format(
        R"({{"log": {{"level": "error"}}, "inbounds": [{{"type": "mixed", "listen": "127.0.0.1", "listen_port": {}}}],
            "outbounds": [{}]}})",
        our_port, c.ours);
    auto ours = guard.spawn({core_binary(), "run", "-c", (dir.path() / "ours.json").string()});
    std::optional<zv::Child> peer;
    bool no_peer = c.peer_outbound == "-";
    if (no_peer) {
    } else if (c.peer_outbound.empty()) {
      auto p = guard.spawn({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(ss), "-l", std::to_string(peer_port),
                            "-b", "127.0.0.1", "-k", "pw", "-m", "aes-256-gcm"});
      if (p) peer = std::move(*p);
    } else {
      std::ofstream(dir.path() / "peer.json") << fmt::format(
          R"({{"log": {{"loglevel": "none"}}, "inbounds": [{{"listen": "127.0.0.1", "port": {}, "protocol": "socks",
              "settings": {{"udp": false}}}}], "outbounds": [{}]}})",
          peer_port, c.peer_outbound);
      auto p = guard.spawn({"v2ray", "-config", (dir.path() / "peer.json").string()});
      if (p) peer = std::move(*p);
    }
    // A chain whose clients don't start is skipped and the others still run. Past this check peer
    // is set whenever no_peer is false, which the second measurement relies on.
    if (!ours || (!no_peer && !peer) || !wait_listening(our_port) || (!no_peer && !wait_listening(peer_port))) {
      std::printf("%-12s could not start the clients\n", c.name.c_str());
      continue;
    }
    int held = 0;
    // Ours is measured and closed down before the peer, as both use the same sink and idle_kib()
    // drops all its connections at the end. held is printed before the next call overwrites it.
    double o = idle_kib(our_port, ours->pid(), sink, n, held);
    std::printf("%-12s %-14s %8d %12.1f\n", c.name.c_str(), "vesmark-core", held, o);
    const std::string figure = "idle memory per connection, " + c.name + ", KiB";
    bench::report(figure, "ours", o);
    bench::report_goal(figure, "ours < 16");
    if (no_peer) {
      std::printf("%-12s %-14s (Debian's v2ray has no gRPC transport)\n", c.name.c_str(), "no peer");
      continue;
    }
    double p = idle_kib(peer_port, peer->pid(), sink, n, held);
    std::printf("%-12s %-14s %8d %12.1f\n", c.name.c_str(), c.peer_outbound.empty() ? "ss-local" : "v2ray", held, p);
    bench::report(figure, c.peer_outbound.empty() ? "peer ss-local" : "peer v2ray", p);
    std::fflush(stdout);
  }
  ::unsetenv("SSL_CERT_FILE");
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  Guard guard;
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  // The idle part holds both the client and the sink end of each connection in this process: 2000
  // connections need about 4000 descriptors. Raising the soft limit before any spawn lets the
  // children inherit it too.
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  std::string only = argc > 1 ? argv[1] : "";
  // Zero stands for the default, so a missing, zero or negative count becomes 2000 below. Text
  // that isn't a number makes std::stoi throw.
  int n = argc > 2 ? std::stoi(argv[2]) : 0;
  if (only.empty() || only == "setup") bench_setup(guard, n > 0 ? n : 2000);
  if (only.empty() || only == "start") bench_start(guard);
  // The count comes before the chain name, as in "setup_bench idle 500 trojan/tls"; 0 as the count
  // keeps the default while still choosing a chain.
  if (only.empty() || only == "idle") bench_idle(guard, n > 0 ? n : 2000, argc > 3 ? argv[3] : "");
  return 0;
}
