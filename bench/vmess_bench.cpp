// vmess and vless clients side by side with Debian's v2ray as the client, in one run over the same chains:
//   SOCKS5 client -> (vesmark-core mixed -> vmess|vless | v2ray socks inbound -> vmess|vless)
//                 -> over TLS or WebSocket -> v2ray server -> sink/source
// Prints throughput and the client process's CPU time per GiB moved (from /proc), for uploads and
// downloads. Usage: vmess_bench [MiB per stream] [streams] [chain, e.g. vless/ws]
#include <csignal>
#include <cstdlib>

#include "common/files.hpp"
#include "common/process.hpp"
#include "relay_bench.hpp"

using namespace bench;

namespace {

constexpr const char* kUuid = "6f1c1d6e-2b3a-4c5d-9e8f-0a1b2c3d4e5f";

struct Chain {
  std::string name;      // "vmess/tls"
  std::string protocol;  // vmess, vless
  bool tls;              // else WebSocket
  uint16_t server_port = 0, ours_port = 0, peer_port = 0;
};

std::string server_stream(const Chain& c, const std::string& cert, const std::string& key) {
  if (c.tls) {
    return fmt::format(R"("streamSettings": {{"security": "tls", "tlsSettings": {{"certificates": [
                            {{"certificateFile": "{}", "keyFile": "{}"}}]}}}})",
                       cert, key);
  }
  return R"("streamSettings": {"network": "ws", "wsSettings": {"path": "/b"}})";
}

std::string client_stream(const Chain& c) {
  if (c.tls) {
    return R"("streamSettings": {"security": "tls", "tlsSettings": {"serverName": "proxy.test", "allowInsecure": true}})";
  }
  return R"("streamSettings": {"network": "ws", "wsSettings": {"path": "/b"}})";
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 256;
  int streams = argc > 2 ? std::stoi(argv[2]) : 4;
  std::string only = argc > 3 ? argv[3] : "";
  uint64_t bytes = mib << 20;
  Ends ends;
  ends.start();
  zv::SpawnOptions quiet;
  quiet.null_output = true;
  zv::TempDir dir("zv-vmess-bench");
  std::string cert = (dir.path() / "srv.pem").string(), key = (dir.path() / "srv.key").string();
  if (std::system(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '{}' "
                              "-out '{}' -days 2 -subj /CN=proxy.test -addext subjectAltName=DNS:proxy.test "
                              ">/dev/null 2>&1",
                              key, cert)
                      .c_str()) != 0) {
    std::fprintf(stderr, "could not make a certificate with openssl\n");
    return 1;
  }

  std::vector<Chain> chains = {{"vmess/tls", "vmess", true}, {"vmess/ws", "vmess", false},
                               {"vless/tls", "vless", true}, {"vless/ws", "vless", false}};
  std::string server_in, peer_in, peer_out, peer_rules, ours_in, ours_out, ours_rules;
  for (size_t i = 0; i < chains.size(); ++i) {
    auto& c = chains[i];
    c.server_port = free_port();
    c.ours_port = free_port();
    c.peer_port = free_port();
    std::string sep = i == 0 ? "" : ",";
    std::string users = c.protocol == "vmess" ? fmt::format(R"("clients": [{{"id": "{}", "alterId": 0}}])", kUuid)
                                              : fmt::format(R"("clients": [{{"id": "{}"}}], "decryption": "none")", kUuid);
    server_in += sep + fmt::format(R"({{"listen": "127.0.0.1", "port": {}, "protocol": "{}", "settings": {{{}}}, {}}})",
                                   c.server_port, c.protocol, users, server_stream(c, cert, key));
    std::string user = c.protocol == "vmess"
                           ? fmt::format(R"({{"id": "{}", "alterId": 0, "security": "aes-128-gcm"}})", kUuid)
                           : fmt::format(R"({{"id": "{}", "encryption": "none"}})", kUuid);
    peer_in += sep + fmt::format(R"({{"tag": "in{}", "listen": "127.0.0.1", "port": {}, "protocol": "socks",
                                     "settings": {{"udp": false}}}})",
                                 i, c.peer_port);
    peer_out += sep + fmt::format(R"({{"tag": "out{}", "protocol": "{}", "settings": {{"vnext": [{{"address": "127.0.0.1",
                                      "port": {}, "users": [{}]}}]}}, {}}})",
                                  i, c.protocol, c.server_port, user, client_stream(c));
    peer_rules += sep + fmt::format(R"({{"type": "field", "inboundTag": ["in{}"], "outboundTag": "out{}"}})", i, i);
    ours_in += sep + fmt::format(R"({{"type": "mixed", "tag": "in{}", "listen": "127.0.0.1", "listen_port": {}}})", i,
                                 c.ours_port);
    std::string layer = c.tls ? R"("tls": {"enabled": true, "server_name": "proxy.test", "insecure": true})"
                              : R"("transport": {"type": "ws", "path": "/b"})";
    ours_out += sep + fmt::format(R"({{"type": "{}", "tag": "out{}", "server": "127.0.0.1", "server_port": {},
                                      "uuid": "{}" {}, {}}})",
                                  c.protocol, i, c.server_port, kUuid,
                                  c.protocol == "vmess" ? R"(, "security": "aes-128-gcm")" : "", layer);
    ours_rules += sep + fmt::format(R"({{"inbound": ["in{}"], "outbound": "out{}"}})", i, i);
  }
  std::ofstream(dir.path() / "server.json") << fmt::format(
      R"({{"log": {{"loglevel": "none"}}, "inbounds": [{}], "outbounds": [{{"protocol": "freedom"}}]}})", server_in);
  std::ofstream(dir.path() / "peer.json") << fmt::format(
      R"({{"log": {{"loglevel": "none"}}, "inbounds": [{}], "outbounds": [{}], "routing": {{"rules": [{}]}}}})", peer_in,
      peer_out, peer_rules);
  std::ofstream(dir.path() / "ours.json") << fmt::format(
      R"({{"log": {{"level": "error"}}, "inbounds": [{}], "outbounds": [{}], "route": {{"rules": [{}]}}}})", ours_in,
      ours_out, ours_rules);

  auto server = zv::spawn({"v2ray", "-config", (dir.path() / "server.json").string()}, quiet);
  auto peer = zv::spawn({"v2ray", "-config", (dir.path() / "peer.json").string()}, quiet);
  auto ours = zv::spawn({VESMARK_CORE, "run", "-c", (dir.path() / "ours.json").string()}, quiet);
  bool up = server && peer && ours;
  for (const auto& c : chains) {
    up = up && wait_listening(c.server_port) && wait_listening(c.peer_port) && wait_listening(c.ours_port);
  }
  if (!up) {
    std::fprintf(stderr, "could not start v2ray (server and client) or vesmark-core\n");
    return 1;
  }
  std::printf("client -> v2ray server -> local sink; %d streams x %llu MiB each way; vmess with aes-128-gcm\n", streams,
              static_cast<unsigned long long>(mib));
  std::printf("%-10s %-10s %-14s %12s %18s\n", "chain", "direction", "client", "MiB/s", "client CPU s/GiB");
  for (const auto& c : chains) {
    if (!only.empty() && c.name != only) continue;
    for (bool upload : {true, false}) {
      // Alternate the two clients and keep the better of two rounds each, so neither gets a cold start.
      Figure best[2];
      for (int round = 0; round < 2; ++round) {
        for (int who = 0; who < 2; ++who) {
          Figure f = who == 0 ? run(c.ours_port, ours->pid(), ends, upload, streams, bytes)
                              : run(c.peer_port, peer->pid(), ends, upload, streams, bytes);
          if (f.mib_per_s > best[who].mib_per_s) best[who] = f;
        }
      }
      for (int who = 0; who < 2; ++who) {
        std::printf("%-10s %-10s %-14s %12.1f %18.2f\n", c.name.c_str(), upload ? "upload" : "download",
                    who == 0 ? "vesmark-core" : "v2ray", best[who].mib_per_s, best[who].cpu_s_per_gib);
      }
      std::printf("%-10s %-10s ours/peer: throughput %.2fx, CPU per GiB %.2fx (targets: >= 1.00x, <= 0.50x)\n",
                  c.name.c_str(), upload ? "upload" : "download", best[0].mib_per_s / best[1].mib_per_s,
                  best[0].cpu_s_per_gib / best[1].cpu_s_per_gib);
      std::fflush(stdout);
    }
  }
  return 0;
}
