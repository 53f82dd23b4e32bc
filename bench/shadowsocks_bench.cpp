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
#include "relay_bench.hpp"

using namespace bench;

int main(int argc, char** argv) {
  Guard guard;
  uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 512;
  int streams = argc > 2 ? std::stoi(argv[2]) : 4;
  uint64_t bytes = mib << 20;
  const std::string method = "aes-256-gcm", password = "bench-pass";
  Ends ends;
  if (!ends.start()) return 1;

  uint16_t ss_port = free_port();
  auto server = guard.spawn({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-k", password, "-m", method});
  uint16_t peer_port = free_port();
  auto peer = guard.spawn({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-l", std::to_string(peer_port),
                         "-b", "127.0.0.1", "-k", password, "-m", method});
  zv::TempDir dir("zv-ss-bench");
  guard.remove_on_signal(dir.path());
  uint16_t our_port = free_port();
  std::ofstream(dir.path() / "config.json") << fmt::format(
      R"({{"log": {{"level": "error"}},
          "inbounds": [{{"type": "mixed", "listen": "127.0.0.1", "listen_port": {}}}],
          "outbounds": [{{"type": "shadowsocks", "server": "127.0.0.1", "server_port": {}, "method": "{}",
                          "password": "{}"}}]}})",
      our_port, ss_port, method, password);
  auto ours = guard.spawn({VESMARK_CORE, "run", "-c", (dir.path() / "config.json").string()});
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
        if (!f.failure.empty()) {
          std::fprintf(stderr, "%s %s: %s\n", who == 0 ? "vesmark-core" : "ss-local", upload ? "upload" : "download",
                       f.failure.c_str());
          return 1;
        }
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
