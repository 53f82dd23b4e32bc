// trojan over a browser-shaped hello (our own TLS 1.3 client, `tls.utls` chrome) next to trojan over
// OpenSSL in the same core build, and Debian's trojan client as the peer, in one run over one chain:
//   SOCKS5 client -> (vesmark-core mixed -> trojan+tls[+utls] | trojan client) -> trojan server -> sink/source
// Prints throughput and the client process's CPU time per GiB moved (from /proc), for uploads and
// downloads, every round of each client. One trojan server process per client, so no client waits on
// another's server.
// Usage: utls_bench [MiB per stream] [streams] [rounds]
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/process.hpp"
#include "relay_bench.hpp"

using namespace bench;

namespace {

// Discards the command's output and reports only whether it worked: a command that cannot be
// started fails the first test, so wait() is called only on a real child, and a non-zero exit
// counts as failure too.
bool run_quiet(const std::vector<std::string>& argv) {
  zv::SpawnOptions o;
  o.null_output = true;
  auto c = zv::spawn(argv, o);
  return c && c->wait().success();
}

}  // namespace

int main(int argc, char** argv) {
  Guard guard;
  uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 512;
  int streams = argc > 2 ? std::stoi(argv[2]) : 2;
  // Clamped to at least 1 because each figure is divided by rounds when the means are built; an
  // argument of 0 still gives one round.
  int rounds = argc > 3 ? std::max(1, std::stoi(argv[3])) : 3;
  // MiB to bytes, per stream: the default 512 becomes 512 << 20 = 536870912.
  uint64_t bytes = mib << 20;
  Ends ends;
  if (!ends.start()) return 1;

  zv::TempDir dir("zv-utls-bench");
  guard.remove_on_signal(dir.path());
  auto p = [&](const char* n) { return (dir.path() / n).string(); };
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before openssl reads it.
  std::ofstream(p("ext.cnf")) << "subjectAltName=DNS:proxy.test\n";
  // Order matters, and && stops at the first failure: a self-signed CA, then a server key and
  // signing request, then the CA's signature over that request. The host name clients check,
  // proxy.test, enters as a subjectAltName in the last step, through ext.cnf.
  bool certs =
      run_quiet({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", p("ca.key"), "-out", p("ca.pem"), "-days", "2", "-subj", "/CN=bench ca"}) &&
      run_quiet({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 p("srv.key"), "-out", p("srv.csr"), "-subj", "/CN=proxy.test"}) &&
      run_quiet({"openssl", "x509", "-req", "-in", p("srv.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
                 "-CAcreateserial", "-out", p("srv.pem"), "-days", "2", "-extfile", p("ext.cnf")});
  if (!certs) {
    std::fprintf(stderr, "could not make the test certificates with openssl\n");
    return 1;
  }
  ::setenv("SSL_CERT_FILE", p("ca.pem").c_str(), 1);

  // The default initialisers run once for each element built from just a name, so each client gets
  // its own pair of ports, which later copies keep.
  struct Client {
    std::string name;
    uint16_t server_port = free_port(), port = free_port();
    pid_t pid = 0;
  };
  // The positions carry meaning below: 0 and 1 run the vesmark core with and without utls, 2 runs
  // the trojan program, and the reports and ratios pick clients by these indexes.
  std::vector<Client> clients = {{"vesmark utls"}, {"vesmark openssl"}, {"trojan client"}};
  std::vector<zv::Child> children;
  for (auto& c : clients) {
    // The port in the file name keeps the three server configs apart in the one directory. Doubled
    // braces in the format string come out as single JSON braces.
    std::string conf = p(("server-" + std::to_string(c.server_port) + ".json").c_str());
    std::ofstream(conf) << fmt::format(
        R"({{"run_type": "server", "local_addr": "127.0.0.1", "local_port": {}, "remote_addr": "127.0.0.1",
            "remote_port": {}, "password": ["bench-pass"], "log_level": 3,
            "ssl": {{"cert": "{}", "key": "{}"}}}})",
        c.server_port, ends.sink_port, p("srv.pem"), p("srv.key"));
    auto server = guard.spawn({"trojan", "-c", conf});
    if (!server) return 1;
    children.push_back(std::move(*server));
  }
  // An empty VESMARK_CORE counts as unset and falls back to the built-in path.
  const char* core = std::getenv("VESMARK_CORE");
  for (size_t i = 0; i < clients.size(); ++i) {
    auto& c = clients[i];
    std::string conf = p(("client-" + std::to_string(c.port) + ".json").c_str());
    // Begins as an error so that the variable exists before the branch; both branches overwrite it
    // with their spawn result.
    zv::Result<zv::Child> child = zv::fail("not started");
    if (i < 2) {
      // The fragment brings its own leading comma, so the empty one for client 1 still leaves
      // valid JSON after the alpn list. It is the only difference between the two core configs
      // apart from their ports.
      std::string utls = i == 0 ? R"(, "utls": {"enabled": true, "fingerprint": "chrome"})" : "";
      std::ofstream(conf) << fmt::format(
          R"({{"log": {{"level": "error"}},
              "inbounds": [{{"type": "mixed", "listen": "127.0.0.1", "listen_port": {}}}],
              "outbounds": [{{"type": "trojan", "server": "127.0.0.1", "server_port": {}, "password": "bench-pass",
                              "tls": {{"enabled": true, "server_name": "proxy.test", "alpn": ["http/1.1"] {}}}}}]}})",
          c.port, c.server_port, utls);
      child = guard.spawn({core != nullptr && *core != '\0' ? core : VESMARK_CORE, "run", "-c", conf});
    } else {
      std::ofstream(conf) << fmt::format(
          R"({{"run_type": "client", "local_addr": "127.0.0.1", "local_port": {}, "remote_addr": "127.0.0.1",
              "remote_port": {}, "password": ["bench-pass"], "log_level": 3,
              "ssl": {{"verify": true, "cert": "{}", "sni": "proxy.test", "alpn": ["http/1.1"]}}}})",
          c.port, c.server_port, p("ca.pem"));
      child = guard.spawn({"trojan", "-c", conf});
    }
    // The child is tested first, so a failed spawn does not wait on ports. The server from the
    // loop above must listen as well, or the first measured connection could fail.
    if (!child || !wait_listening(c.server_port) || !wait_listening(c.port)) {
      std::fprintf(stderr, "could not start %s or its trojan server\n", c.name.c_str());
      return 1;
    }
    // Read before the move on the next line. run() gets this pid along with the port, so the CPU
    // figure belongs to this client and not to its server.
    c.pid = child->pid();
    children.push_back(std::move(*child));
  }

  std::printf("mixed -> trojan over TLS 1.3 (utls chrome | OpenSSL | Debian's trojan client) -> trojan server -> "
              "local sink; %d streams x %llu MiB each way; every round, the clients alternating\n",
              streams, static_cast<unsigned long long>(mib));
  std::printf("%-10s %-6s %-16s %14s %18s\n", "direction", "round", "client", "MiB/s", "client CPU s/GiB");
  for (bool upload : {true, false}) {
    // Inside this loop dir is the direction's name and hides the temporary directory of the same
    // name.
    const std::string dir = upload ? "upload" : "download";
    // These titles must stay identical to the ones given to report() below, which tie a figure to
    // its comparison.
    report_goals("trojan/TLS utls chrome beside OpenSSL hello, " + dir, "reported", "reported");
    report_goals("trojan/TLS utls chrome beside trojan client, " + dir, "reported", "reported");
    std::vector<Figure> sum(clients.size());
    for (int round = 0; round < rounds; ++round) {
      for (size_t who = 0; who < clients.size(); ++who) {
        Figure f = run(clients[who].port, clients[who].pid, ends, upload, streams, bytes);
        const char* name = clients[who].name.c_str();
        // One failure ends the whole run, since a mean with a missing round would come out too
        // low.
        if (!f.failure.empty()) {
          std::printf("%-10s %-6d %-16s FAILED: %s\n", upload ? "upload" : "download", round, name, f.failure.c_str());
          return 1;
        }
        std::printf("%-10s %-6d %-16s %14.1f %18.2f\n", upload ? "upload" : "download", round, name, f.mib_per_s,
                    f.cpu_s_per_gib);
        // utls beside our own OpenSSL hello, and beside Debian's trojan client.
        const std::string dir = upload ? "upload" : "download";
        // The utls figure is one side of both comparisons, so the same measurement is reported
        // twice and not run again.
        if (who == 0) {
          report("trojan/TLS utls chrome beside OpenSSL hello, " + dir, "ours", f);
          report("trojan/TLS utls chrome beside trojan client, " + dir, "ours", f);
        }
        if (who == 1) report("trojan/TLS utls chrome beside OpenSSL hello, " + dir, "peer our OpenSSL hello", f);
        if (who == 2) report("trojan/TLS utls chrome beside trojan client, " + dir, "peer " + clients[who].name, f);
        std::fflush(stdout);
        // Adding a rounds-th part each time leaves the mean in sum: 900, 1000 and 1100 MiB/s over
        // 3 rounds add 300, 333.3 and 366.7, giving 1000.
        sum[who].mib_per_s += f.mib_per_s / rounds;
        sum[who].cpu_s_per_gib += f.cpu_s_per_gib / rounds;
      }
    }
    // Above 1 is better for utls in the throughput ratios, below 1 in the CPU ratios.
    std::printf("%-10s mean of the rounds: utls/openssl throughput %.2fx, CPU per GiB %.2fx; utls/trojan client "
                "throughput %.2fx, CPU per GiB %.2fx\n",
                upload ? "upload" : "download", sum[0].mib_per_s / sum[1].mib_per_s,
                sum[0].cpu_s_per_gib / sum[1].cpu_s_per_gib, sum[0].mib_per_s / sum[2].mib_per_s,
                sum[0].cpu_s_per_gib / sum[2].cpu_s_per_gib);
  }
  return 0;
}
