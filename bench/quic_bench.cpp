// Throughput and client CPU per GiB of the QUIC protocols (hysteria2, tuic, hysteria, vmess over the quic
// transport) next to trojan over TLS on the same loopback path, in one run: mixed -> protocol -> server ->
// local sink. The QUIC servers are ours (tests/interop/quic_servers, running in this process; they batch
// their packets as the client does, so they are not what caps the figure; the quic transport's hands each
// stream to Debian's v2ray); trojan's is Debian's `trojan`.
// Only the client processes' CPU is compared, since the servers differ.
// Usage: quic_bench [MiB per stream] [streams] [rounds]
#include "common/files.hpp"
#include "quic_servers/quic_server.hpp"
#include "relay_bench.hpp"

using namespace bench;

int main(int argc, char** argv) {
  Guard guard;
  uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 256;
  int streams = argc > 2 ? std::stoi(argv[2]) : 2;
  int rounds = argc > 3 ? std::max(1, std::stoi(argv[3])) : 2;
  uint64_t bytes = mib << 20;
  Ends ends;
  if (!ends.start()) return 1;

  zv::TempDir dir("zv-quic-bench");
  guard.remove_on_signal(dir.path());
  auto p = [&](const char* n) { return (dir.path() / n).string(); };
  if (!make_certificates(dir.path())) return 1;

  zv::test::quic::QuicServerOptions h2;
  h2.password = "bench-pass";
  h2.cert = p("srv.pem");
  h2.key = p("srv.key");
  zv::test::quic::QuicServer hysteria2(h2);
  auto tu = h2;
  tu.protocol = "tuic";
  tu.uuid = "2dd61d93-75d8-4da4-ac0e-6aece7eac365";
  zv::test::quic::QuicServer tuic(tu);

  uint16_t trojan_port = free_port();
  std::ofstream(p("trojan.json")) << fmt::format(
      R"({{"run_type": "server", "local_addr": "127.0.0.1", "local_port": {}, "remote_addr": "127.0.0.1",
          "remote_port": 9, "password": ["bench-pass"], "log_level": 3,
          "ssl": {{"cert": "{}", "key": "{}", "alpn": ["http/1.1"]}}}})",
      trojan_port, p("srv.pem"), p("srv.key"));
  auto trojan = guard.spawn({"trojan", "-c", p("trojan.json")});
  if (!trojan || !wait_listening(trojan_port)) {
    std::fprintf(stderr, "could not start trojan\n");
    return 1;
  }

  const std::string tls = R"("tls": {"enabled": true, "server_name": "proxy.test"})";
  std::vector<CoreNode> nodes(3);
  nodes[0].name = "trojan/TLS";
  nodes[1].name = "hysteria2";
  nodes[2].name = "tuic";
  std::vector<std::string> outbounds = {
      fmt::format(R"({{"type": "trojan", "server": "127.0.0.1", "server_port": {}, "password": "bench-pass", {}}})",
                                 trojan_port, tls),
      fmt::format(R"({{"type": "hysteria2", "server": "127.0.0.1", "server_port": {}, "password": "bench-pass", {}}})",
                                hysteria2.ports().front(), tls),
      fmt::format(R"({{"type": "tuic", "server": "127.0.0.1", "server_port": {}, "uuid": "{}", "password": "bench-pass",
                               "congestion_control": "cubic", {}}})",
                           tuic.ports().front(), tu.uuid, tls),
  };
  for (size_t i = 0; i < nodes.size(); ++i) nodes[i].outbound = outbounds[i];

  // hysteria (v1) to our server, and vmess over the quic transport: our QUIC front hands each stream to
  // Debian's v2ray on a plain vmess inbound (skipped when v2ray is not installed).
  auto hy = h2;
  hy.protocol = "hysteria";
  zv::test::quic::QuicServer hysteria(hy);
  nodes.push_back({"hysteria", fmt::format(R"({{"type": "hysteria", "server": "127.0.0.1", "server_port": {},
      "auth_str": "bench-pass", "up_mbps": 10000, "down_mbps": 10000, {}}})", hysteria.ports().front(), tls)});
  uint16_t v2ray_port = free_port();
  std::unique_ptr<zv::test::quic::QuicServer> v2ray_front;
  zv::Child v2ray_child;
  if (std::filesystem::exists("/usr/bin/v2ray")) {
    std::ofstream(p("v2ray.json")) << fmt::format(
        R"({{"log": {{"loglevel": "none"}}, "inbounds": [{{"listen": "127.0.0.1", "port": {}, "protocol": "vmess",
            "settings": {{"clients": [{{"id": "{}", "alterId": 0}}]}}}}], "outbounds": [{{"protocol": "freedom"}}]}})",
        v2ray_port, tu.uuid);
    auto v2ray = guard.spawn({"v2ray", "-config", p("v2ray.json")});
    if (v2ray && wait_listening(v2ray_port)) {
      v2ray_child = std::move(*v2ray);
      auto front = h2;
      front.protocol = "quic-relay";
      front.relay_to = v2ray_port;
      v2ray_front = std::make_unique<zv::test::quic::QuicServer>(front);
      nodes.push_back({"vmess/quic", fmt::format(R"({{"type": "vmess", "server": "127.0.0.1", "server_port": {},
          "uuid": "{}", "security": "none", "transport": {{"type": "quic"}}, {}}})", v2ray_front->ports().front(),
          tu.uuid, tls)});
    }
  }
  // The engine trusts the system roots; this run's CA stands in for them.
  ::setenv("SSL_CERT_FILE", p("ca.pem").c_str(), 1);
  if (!start_nodes(guard, dir.path(), VESMARK_CORE, nodes)) return 1;

  std::printf("mixed -> {trojan over TLS (Debian trojan), hysteria2, tuic, hysteria (our servers), vmess over quic (our "
              "front, Debian v2ray)} -> local sink; %d streams x "
              "%llu MiB each way\n",
              streams, static_cast<unsigned long long>(mib));
  std::printf("%-10s %-6s %-12s %14s %18s\n", "direction", "round", "protocol", "MiB/s", "client CPU s/GiB");
  for (bool upload : {true, false}) {
    std::vector<Figure> sum(nodes.size());
    Figure trojan_round;
    for (size_t i = 1; i < nodes.size(); ++i) {
      report_goals(nodes[i].name + " beside trojan/TLS, " + (upload ? "upload" : "download"), "reported", "reported");
    }
    for (int round = 0; round < rounds; ++round) {
      for (size_t i = 0; i < nodes.size(); ++i) {
        Figure f = run(nodes[i].port, nodes[i].core.pid(), ends, upload, streams, bytes);
        if (!f.failure.empty()) {
          std::printf("%-10s %-6d %-12s FAILED: %s\n", upload ? "upload" : "download", round, nodes[i].name.c_str(),
                      f.failure.c_str());
          return 1;
        }
        std::printf("%-10s %-6d %-12s %14.1f %18.2f\n", upload ? "upload" : "download", round, nodes[i].name.c_str(),
                    f.mib_per_s, f.cpu_s_per_gib);
        // Each QUIC protocol beside trojan over TLS, which is measured first in every round.
        const std::string dir = upload ? "upload" : "download";
        if (i == 0) trojan_round = f;
        if (i > 0) {
          report(nodes[i].name + " beside trojan/TLS, " + dir, "ours", f);
          report(nodes[i].name + " beside trojan/TLS, " + dir, "peer trojan/TLS", trojan_round);
        }
        std::fflush(stdout);
        sum[i].mib_per_s += f.mib_per_s / rounds;
        sum[i].cpu_s_per_gib += f.cpu_s_per_gib / rounds;
      }
    }
    for (size_t i = 1; i < nodes.size(); ++i) {
      std::printf("%-10s %s / trojan over TLS: throughput %.2fx, client CPU per GiB %.2fx\n",
                  upload ? "upload" : "download", nodes[i].name.c_str(), sum[i].mib_per_s / sum[0].mib_per_s,
                  sum[i].cpu_s_per_gib / sum[0].cpu_s_per_gib);
    }
  }
  return 0;
}
