// Shadowsocks client side by side with Debian's ss-local, in one run over the same chain:
//   SOCKS5 client -> (vesmark-core mixed -> shadowsocks aes-256-gcm | ss-local) -> ss-server -> sink/source
// Prints throughput and the client process's CPU time per GiB moved (from /proc), for uploads and
// downloads, every round of each client. ss-server runs as several processes sharing the port (one per
// stream, at least two), so the server side is not what caps the clients.
// Usage: shadowsocks_bench [MiB per stream] [streams] [rounds]
// With VESMARK_BEFORE set in the environment, that core runs as a third client in every round.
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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/process.hpp"
#include "relay_bench.hpp"

using namespace bench;

int main(int argc, char** argv) {
  Guard guard;
  uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 512;
  int streams = argc > 2 ? std::stoi(argv[2]) : 4;
  int rounds = argc > 3 ? std::max(1, std::stoi(argv[3])) : 3;
  uint64_t bytes = mib << 20;
  const std::string method = "aes-256-gcm", password = "bench-pass";
  Ends ends;
  if (!ends.start()) return 1;

  uint16_t ss_port = free_port();
  std::vector<zv::Child> servers;
  for (int i = 0; i < std::max(2, streams); ++i) {
    auto server = guard.spawn({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-k", password, "-m",
                               method, "--reuse-port"});
    if (!server) {
      std::fprintf(stderr, "could not start ss-server\n");
      return 1;
    }
    servers.push_back(std::move(*server));
  }
  uint16_t peer_port = free_port();
  auto peer = guard.spawn({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-l", std::to_string(peer_port),
                         "-b", "127.0.0.1", "-k", password, "-m", method});
  zv::TempDir dir("zv-ss-bench");
  guard.remove_on_signal(dir.path());
  auto write_config = [&](const char* name, uint16_t port) {
    std::string path = (dir.path() / name).string();
    std::ofstream(path) << shadowsocks_client_config(port, ss_port, method, password);
    return path;
  };
  uint16_t our_port = free_port();
  // VESMARK_CORE in the environment names another core binary to measure (an older build, say).
  const char* core = std::getenv("VESMARK_CORE");
  auto ours = guard.spawn({core != nullptr && *core != '\0' ? core : VESMARK_CORE, "run", "-c",
                           write_config("config.json", our_port)});
  // VESMARK_BEFORE: an older core as a third client in every round.
  const char* before_core = bench::before_core();
  uint16_t before_port = before_core != nullptr ? free_port() : 0;
  std::optional<zv::Child> before;
  if (before_core != nullptr) {
    auto b = guard.spawn({before_core, "run", "-c", write_config("before.json", before_port)});
    if (b) before = std::move(*b);
  }
  if (!peer || !ours || !wait_listening(ss_port) || !wait_listening(peer_port) || !wait_listening(our_port) ||
      (before_core != nullptr && (!before || !wait_listening(before_port)))) {
    std::fprintf(stderr, "could not start ss-server, ss-local or vesmark-core\n");
    return 1;
  }
  std::vector<Client> clients{{our_port, ours->pid(), "vesmark-core", "ours"},
                              {peer_port, peer->pid(), "ss-local", "peer ss-local"}};
  if (before) clients.push_back({before_port, before->pid(), "before", "before"});
  const int sides = static_cast<int>(clients.size());
  std::printf("mixed -> shadowsocks %s -> %zu ss-server processes on one port -> local sink; %d streams x %llu MiB "
              "each way; every round, the clients alternating\n",
              method.c_str(), servers.size(), streams, static_cast<unsigned long long>(mib));
  std::printf("%-10s %-6s %-14s %14s %18s\n", "direction", "round", "client", "MiB/s", "client CPU s/GiB");
  for (bool upload : {true, false}) {
    report_goals(fmt::format("shadowsocks {} {}", method, upload ? "upload" : "download"), "ratio >= 1.0",
                 "ratio <= 0.8");
    Figure sum[3];  // ours, ss-local, the core before
    for (int round = 0; round < rounds; ++round) {
      for (int k = 0; k < sides; ++k) {
        const int who = (round + k) % sides;  // each round starts with the next client
        Figure f = run(clients[who].port, clients[who].pid, ends, upload, streams, bytes);
        const char* name = clients[who].name;
        if (!f.failure.empty()) {
          std::printf("%-10s %-6d %-14s FAILED: %s\n", upload ? "upload" : "download", round, name, f.failure.c_str());
          return 1;
        }
        std::printf("%-10s %-6d %-14s %14.1f %18.2f\n", upload ? "upload" : "download", round, name, f.mib_per_s,
                    f.cpu_s_per_gib);
        report(fmt::format("shadowsocks {} {}", method, upload ? "upload" : "download"),
               clients[who].side, f);
        std::fflush(stdout);
        sum[who].mib_per_s += f.mib_per_s / rounds;
        sum[who].cpu_s_per_gib += f.cpu_s_per_gib / rounds;
      }
    }
    std::printf("%-10s mean of the rounds, ours/peer: throughput %.2fx, CPU per GiB %.2fx (targets: >= 1.00x, <= "
                "0.80x)\n",
                upload ? "upload" : "download", sum[0].mib_per_s / sum[1].mib_per_s,
                sum[0].cpu_s_per_gib / sum[1].cpu_s_per_gib);
    if (sides == 3) {
      std::printf("%-10s mean of the rounds, ours/before: throughput %.2fx, CPU per GiB %.2fx\n",
                  upload ? "upload" : "download", sum[0].mib_per_s / sum[2].mib_per_s,
                  sum[0].cpu_s_per_gib / sum[2].cpu_s_per_gib);
    }
  }
  return 0;
}
