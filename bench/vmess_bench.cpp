// vmess, vless and trojan clients side by side with Debian's v2ray as the client, in one run over the same
// chains:
//   SOCKS5 client -> (vesmark-core mixed -> vmess|vless|trojan | v2ray socks inbound -> the same)
//                 -> over TLS or WebSocket -> v2ray server -> sink/source
// Prints throughput and the client process's CPU time per GiB moved (from /proc), for uploads and
// downloads, each the best of some rounds that alternate the two clients.
// Usage: vmess_bench [MiB per stream] [streams] [chains, e.g. "vless/ws" or "trojan,ws"] [rounds]
//                    [upload|download]
// With BENCH_ROUNDS set in the environment, every round's figures go to stderr as well; with VESMARK_BEFORE, that
// core runs the same chains as a third client in every round.
#include <sstream>

#include "common/files.hpp"
#include "relay_bench.hpp"

using namespace bench;

namespace {

// The server and the client configs all take their credentials from these two constants, so a
// change here stays consistent across them.
constexpr const char* kUuid = "6f1c1d6e-2b3a-4c5d-9e8f-0a1b2c3d4e5f";
constexpr const char* kPassword = "bench-trojan-pass";

// One protocol over one layer, with a listening port for each process that takes part. The ports
// stay 0 until main assigns them, and before_port keeps 0 when no older core is measured.
struct Chain {
  std::string protocol;  // vmess, vless, trojan
  bool tls;              // else WebSocket
  uint16_t server_port = 0, ours_port = 0, peer_port = 0, before_port = 0;
  [[nodiscard]] std::string name() const { return protocol + (tls ? "/tls" : "/ws"); }
};

// A chain is picked by its name, its protocol or its layer; no filter picks all.
bool picked(const Chain& c, const std::string& filter) {
  if (filter.empty()) return true;
  std::stringstream in(filter);
  // Each comma-separated word is compared whole, without trimming spaces, and one match is enough.
  // "trojan,ws" picks four chains: trojan/tls, trojan/ws, vmess/ws and vless/ws.
  for (std::string t; std::getline(in, t, ',');) {
    if (t == c.name() || t == c.protocol || t == (c.tls ? "tls" : "ws")) return true;
  }
  return false;
}

// Returns a bare "streamSettings" member without outer braces, to be pasted into an inbound
// object. The WebSocket path /b has to agree with client_stream and ours_outbound.
std::string server_stream(const Chain& c, const std::string& cert, const std::string& key) {
  if (c.tls) {
    return fmt::format(R"("streamSettings": {{"security": "tls", "tlsSettings": {{"certificates": [
                            {{"certificateFile": "{}", "keyFile": "{}"}}]}}}})",
                       cert, key);
  }
  return R"("streamSettings": {"network": "ws", "wsSettings": {"path": "/b"}})";
}

// The certificate is self-signed, so the client has to accept it unverified; ours_outbound sets
// "insecure" for the same reason.
std::string client_stream(const Chain& c) {
  if (c.tls) {
    return R"("streamSettings": {"security": "tls", "tlsSettings": {"serverName": "proxy.test", "allowInsecure": true}})";
  }
  return R"("streamSettings": {"network": "ws", "wsSettings": {"path": "/b"}})";
}

// Anything that is neither vmess nor vless is treated as trojan, so a new protocol needs its own
// branch here.
std::string server_settings(const Chain& c) {
  if (c.protocol == "vmess") return fmt::format(R"({{"clients": [{{"id": "{}", "alterId": 0}}]}})", kUuid);
  if (c.protocol == "vless") return fmt::format(R"({{"clients": [{{"id": "{}"}}], "decryption": "none"}})", kUuid);
  return fmt::format(R"({{"clients": [{{"password": "{}"}}]}})", kPassword);
}

// v2ray describes a trojan server under "servers" with a password, but vmess and vless servers
// under "vnext" with a list of users, hence the two shapes.
std::string peer_settings(const Chain& c) {
  if (c.protocol == "trojan") {
    return fmt::format(R"({{"servers": [{{"address": "127.0.0.1", "port": {}, "password": "{}"}}]}})", c.server_port,
                       kPassword);
  }
  // The vmess cipher is named outright, as in ours_outbound, so that both clients do the same
  // encryption work and no automatic choice skews the comparison.
  std::string user = c.protocol == "vmess"
                         ? fmt::format(R"({{"id": "{}", "alterId": 0, "security": "aes-128-gcm"}})", kUuid)
                         : fmt::format(R"({{"id": "{}", "encryption": "none"}})", kUuid);
  return fmt::format(R"({{"vnext": [{{"address": "127.0.0.1", "port": {}, "users": [{}]}}]}})", c.server_port, user);
}

// Builds the core's counterpart of peer_settings plus client_stream. The tag out{i} is what the
// route rules in main refer to, so i must be the chain's index there.
std::string ours_outbound(const Chain& c, size_t i) {
  std::string credential = c.protocol == "trojan" ? fmt::format(R"("password": "{}")", kPassword)
                                                  : fmt::format(R"("uuid": "{}")", kUuid);
  if (c.protocol == "vmess") credential += R"(, "security": "aes-128-gcm")";
  std::string layer = c.tls ? R"("tls": {"enabled": true, "server_name": "proxy.test", "insecure": true})"
                            : R"("transport": {"type": "ws", "path": "/b"})";
  return fmt::format(R"({{"type": "{}", "tag": "out{}", "server": "127.0.0.1", "server_port": {}, {}, {}}})",
                     c.protocol, i, c.server_port, credential, layer);
}

// Takes the first three fields, the 1, 5 and 15 minute averages. Printed at the start and the end,
// they show whether other work on the machine may have disturbed the figures.
std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Reads the whole file and keeps its end: a 5000-byte log yields bytes 3000 to 4999. A file that
// cannot be opened gives an empty string, which is what happens for the older core's log when that
// core was not asked for.
std::string tail(const std::filesystem::path& p, size_t bytes = 2000) {
  std::ifstream f(p);
  std::string s((std::istreambuf_iterator<char>(f)), {});
  return s.size() > bytes ? s.substr(s.size() - bytes) : s;
}

}  // namespace

// One server process and one process per client carry all picked chains, each chain on its own
// ports, and stay up for the whole run. The chains are then measured one after another, so the
// processes are idle on all but the current one.
int main(int argc, char** argv) {
  Guard guard;
  uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 256;
  int streams = argc > 2 ? std::stoi(argv[2]) : 2;
  // An empty argument picks all chains, which also lets the later ones be given: 256 2 "" 3
  // upload.
  std::string only = argc > 3 ? argv[3] : "";
  int rounds = argc > 4 ? std::max(1, std::stoi(argv[4])) : 3;
  std::string direction = argc > 5 ? argv[5] : "";
  uint64_t bytes = mib << 20;
  Ends ends;
  if (!ends.start()) return 1;
  zv::TempDir dir("zv-vmess-bench");
  guard.remove_on_signal(dir.path());
  std::string cert = (dir.path() / "srv.pem").string(), key = (dir.path() / "srv.key").string();
  // Two things can go wrong and both are checked below: the command yields no result at all, or
  // openssl runs and exits with an error.
  auto made = zv::run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                               "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=proxy.test",
                               "-addext", "subjectAltName=DNS:proxy.test"},
                              std::chrono::seconds(30));
  if (!made || !made->status.success()) {
    std::fprintf(stderr, "could not make a certificate with openssl\n");
    return 1;
  }

  std::vector<Chain> chains;
  for (const char* p : {"vmess", "vless", "trojan"}) {
    for (bool tls : {true, false}) {
      Chain c{p, tls};
      if (picked(c, only)) chains.push_back(c);
    }
  }
  if (chains.empty()) {
    std::fprintf(stderr, "no chain matches \"%s\"\n", only.c_str());
    return 1;
  }
  const char* before_core = bench::before_core();
  // Pieces of JSON lists, grown by one entry per chain in the loop and set into the config files
  // after it.
  std::string server_in, peer_in, peer_out, peer_rules, ours_in, ours_out, ours_rules, before_in;
  for (size_t i = 0; i < chains.size(); ++i) {
    auto& c = chains[i];
    // Ports are chosen for all chains before any config is written, because each process reads its
    // whole config at start.
    c.server_port = free_port();
    c.ours_port = free_port();
    c.peer_port = free_port();
    if (before_core != nullptr) c.before_port = free_port();
    // The comma goes before every entry but the first, so the joined lists are valid JSON.
    std::string sep = i == 0 ? "" : ",";
    server_in += sep + fmt::format(R"({{"listen": "127.0.0.1", "port": {}, "protocol": "{}", "settings": {}, {}}})",
                                   c.server_port, c.protocol, server_settings(c), server_stream(c, cert, key));
    peer_in += sep + fmt::format(R"({{"tag": "in{}", "listen": "127.0.0.1", "port": {}, "protocol": "socks",
                                     "settings": {{"udp": false}}}})",
                                 i, c.peer_port);
    peer_out += sep + fmt::format(R"({{"tag": "out{}", "protocol": "{}", "settings": {}, {}}})", i, c.protocol,
                                  peer_settings(c), client_stream(c));
    // Ties each inbound to the outbound of the same index. Without the rules v2ray would send
    // everything to its first outbound, and every chain would measure the same protocol.
    peer_rules += sep + fmt::format(R"({{"type": "field", "inboundTag": ["in{}"], "outboundTag": "out{}"}})", i, i);
    ours_in += sep + fmt::format(R"({{"type": "mixed", "tag": "in{}", "listen": "127.0.0.1", "listen_port": {}}})", i,
                                 c.ours_port);
    // Built even without an older core, then with port 0; the text is used only when before.json
    // is written.
    before_in += sep + fmt::format(R"({{"type": "mixed", "tag": "in{}", "listen": "127.0.0.1", "listen_port": {}}})",
                                   i, c.before_port);
    ours_out += sep + ours_outbound(c, i);
    ours_rules += sep + fmt::format(R"({{"inbound": ["in{}"], "outbound": "out{}"}})", i, i);
  }
  // The "freedom" outbound connects straight to the address the client asked for, so one server
  // config serves every chain.
  std::ofstream(dir.path() / "server.json") << fmt::format(
      R"({{"log": {{"loglevel": "warning"}}, "inbounds": [{}], "outbounds": [{{"protocol": "freedom"}}]}})", server_in);
  std::ofstream(dir.path() / "peer.json") << fmt::format(
      R"({{"log": {{"loglevel": "warning"}}, "inbounds": [{}], "outbounds": [{}], "routing": {{"rules": [{}]}}}})",
      peer_in, peer_out, peer_rules);
  std::ofstream(dir.path() / "ours.json") << fmt::format(
      R"({{"log": {{"level": "warn"}}, "inbounds": [{}], "outbounds": [{}], "route": {{"rules": [{}]}}}})", ours_in,
      ours_out, ours_rules);
  // The older core differs from ours only in its listening ports. It reuses ours_out and
  // ours_rules, so the inbound tags in before_in must stay in{i} as well.
  if (before_core != nullptr) {
    std::ofstream(dir.path() / "before.json") << fmt::format(
        R"({{"log": {{"level": "warn"}}, "inbounds": [{}], "outbounds": [{}], "route": {{"rules": [{}]}}}})",
        before_in, ours_out, ours_rules);
  }

  auto log = [&](const char* name) { return dir.path() / fmt::format("{}.log", name); };
  auto server = guard.spawn({"v2ray", "-config", (dir.path() / "server.json").string()}, log("server"));
  auto peer = guard.spawn({"v2ray", "-config", (dir.path() / "peer.json").string()}, log("peer"));
  // VESMARK_CORE in the environment names another core binary to measure (an older build, say).
  const char* core = std::getenv("VESMARK_CORE");
  auto ours = guard.spawn({core != nullptr && *core != '\0' ? core : VESMARK_CORE, "run", "-c",
                           (dir.path() / "ours.json").string()},
                          log("ours"));
  std::optional<zv::Child> before;
  if (before_core != nullptr) {
    // A failed spawn leaves before empty, which the check below treats as a failed start because
    // the older core was asked for.
    auto b = guard.spawn({before_core, "run", "-c", (dir.path() / "before.json").string()}, log("before"));
    if (b) before = std::move(*b);
  }
  bool up = server && peer && ours && (before_core == nullptr || before);
  for (const auto& c : chains) {
    // Once up is false the && skips the remaining waits, so one dead process does not cost a wait
    // for every port.
    up = up && wait_listening(c.server_port) && wait_listening(c.peer_port) && wait_listening(c.ours_port) &&
         (before_core == nullptr || wait_listening(c.before_port));
  }
  if (!up) {
    std::fprintf(stderr,
                 "could not start v2ray (server and client) or vesmark-core\nserver: %s\npeer: %s\nours: %s\nbefore: %s\n",
                 tail(log("server")).c_str(), tail(log("peer")).c_str(), tail(log("ours")).c_str(),
                 tail(log("before")).c_str());
    return 1;
  }
  std::printf("client -> v2ray server -> local sink; %d streams x %llu MiB each way, best of %d rounds; vmess with "
              "aes-128-gcm; load average %s\n",
              streams, static_cast<unsigned long long>(mib), rounds, load_average().c_str());
  std::printf("%-10s %-10s %-14s %12s %18s\n", "chain", "direction", "client", "MiB/s", "client CPU s/GiB");
  std::fflush(stdout);
  // best is indexed like the clients vector in the loop below, and its third entry stays untouched
  // when no older core runs.
  struct Row {
    std::string chain, direction;
    Figure best[3];  // ours, v2ray, the core before
  };
  std::vector<Row> rows;
  bool failed = false;
  for (const auto& c : chains) {
    // The order is fixed: 0 is ours, 1 is v2ray, 2 the older core if present. failure, best and
    // the ratios all rely on it, and the pid is the same for every chain while the port changes.
    std::vector<Client> clients{{c.ours_port, ours->pid(), "vesmark-core", "ours"},
                                {c.peer_port, peer->pid(), "v2ray", "peer v2ray"}};
    if (before) clients.push_back({c.before_port, before->pid(), "before", "before"});
    const int sides = static_cast<int>(clients.size());
    for (bool upload : {true, false}) {
      // An empty direction runs both.
      if (!direction.empty() && direction != (upload ? "upload" : "download")) continue;
      // Alternate the clients so none gets a cold start; throughput and CPU per GiB are each the best of
      // the rounds.
      Row row{c.name(), upload ? "upload" : "download", {}};
      report_goals(row.chain + " " + row.direction, "ratio >= 1.0", "ratio <= 0.5");
      // An entry that is not empty takes that client out of the remaining rounds of this chain and
      // direction; the others go on, and the next direction starts afresh.
      std::string failure[3];
      for (int round = 0; round < rounds; ++round) {
        for (int k = 0; k < sides; ++k) {
          // With three clients, round 0 runs 0, 1, 2, round 1 runs 1, 2, 0 and round 2 runs 2, 0,
          // 1.
          const int who = (round + k) % sides;  // each round starts with the next client
          if (!failure[who].empty()) continue;
          Figure f = run(clients[who].port, clients[who].pid, ends, upload, streams, bytes);
          auto& b = row.best[who];
          // Printed before the failure check so that failed rounds show up as well.
          if (std::getenv("BENCH_ROUNDS") != nullptr) {
            std::fprintf(stderr, "  %s %s %s round %d: %.1f MiB/s %.2f s/GiB %s\n", row.chain.c_str(),
                         row.direction.c_str(), clients[who].name, round, f.mib_per_s, f.cpu_s_per_gib,
                         f.failure.c_str());
          }
          if (!f.failure.empty()) {
            failure[who] = f.failure;
            continue;
          }
          // Every successful round is reported, while the printed rows and the table keep only the
          // best.
          report(row.chain + " " + row.direction, clients[who].side, f);
          b.mib_per_s = std::max(b.mib_per_s, f.mib_per_s);
          // 0 means no round yet; a plain min would hold on to that 0. Rounds of 1.4, 1.2 and 1.3
          // s/GiB leave 1.4, 1.2 and 1.2. The lowest CPU cost and the highest throughput may come
          // from different rounds.
          b.cpu_s_per_gib = b.cpu_s_per_gib == 0 ? f.cpu_s_per_gib : std::min(b.cpu_s_per_gib, f.cpu_s_per_gib);
        }
      }
      for (int who = 0; who < sides; ++who) {
        const char* client = clients[who].name;
        if (!failure[who].empty()) {
          failed = failed || who < 2;  // an older core that cannot run a chain leaves the row without it
          std::printf("%-10s %-10s %-14s FAILED: %s\n", row.chain.c_str(), row.direction.c_str(), client,
                      failure[who].c_str());
          // Drops the best of any rounds that succeeded before the failure, so the final table
          // shows zeros and not a partial result.
          row.best[who] = Figure{};
          continue;
        }
        std::printf("%-10s %-10s %-14s %12.1f %18.2f\n", row.chain.c_str(), row.direction.c_str(), client,
                    row.best[who].mib_per_s, row.best[who].cpu_s_per_gib);
      }
      // Without a figure from both sides the ratio would divide by or into a cleared 0, so it is
      // left out.
      if (failure[0].empty() && failure[1].empty()) {
        std::printf("%-10s %-10s ours/peer: throughput %.2fx, CPU per GiB %.2fx (targets: >= 1.00x, <= 0.50x)\n",
                    row.chain.c_str(), row.direction.c_str(), row.best[0].mib_per_s / row.best[1].mib_per_s,
                    row.best[0].cpu_s_per_gib / row.best[1].cpu_s_per_gib);
      }
      if (sides == 3 && failure[0].empty() && failure[2].empty()) {
        std::printf("%-10s %-10s ours/before: throughput %.2fx, CPU per GiB %.2fx\n", row.chain.c_str(),
                    row.direction.c_str(), row.best[0].mib_per_s / row.best[2].mib_per_s,
                    row.best[0].cpu_s_per_gib / row.best[2].cpu_s_per_gib);
      }
      std::fflush(stdout);
      // Stored even after a failure, so the table has a line for every chain and direction that
      // was tried.
      rows.push_back(row);
    }
  }
  std::printf("\nload average at the end: %s\n", load_average().c_str());
  std::printf("| chain | direction | ours MiB/s | v2ray MiB/s | ratio | ours CPU s/GiB | v2ray CPU s/GiB | ratio |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  for (const auto& r : rows) {
    const auto& o = r.best[0];
    const auto& p = r.best[1];
    // A ratio is printed as 0 when v2ray has no figure, which avoids dividing by the zeros of a
    // failed row. The older core appears only in the lines above, not in this table.
    std::printf("| %s | %s | %.1f | %.1f | %.2fx | %.2f | %.2f | %.2fx |\n", r.chain.c_str(), r.direction.c_str(),
                o.mib_per_s, p.mib_per_s, p.mib_per_s > 0 ? o.mib_per_s / p.mib_per_s : 0, o.cpu_s_per_gib,
                p.cpu_s_per_gib, p.cpu_s_per_gib > 0 ? o.cpu_s_per_gib / p.cpu_s_per_gib : 0);
  }
  // Only a failure of ours or v2ray gets here, so the logs shown are those of the two clients and
  // the server they share.
  if (failed) {
    std::printf("\nours (end of log):\n%s\n", tail(log("ours")).c_str());
    std::printf("v2ray client (end of log):\n%s\n", tail(log("peer")).c_str());
    std::printf("v2ray server (end of log):\n%s\n", tail(log("server")).c_str());
  }
  // Missing the printed targets does not affect the exit status; only a failed run of ours or
  // v2ray does.
  return failed ? 1 : 0;
}
