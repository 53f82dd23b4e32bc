// Throughput of the QUIC protocols (hysteria2, with and without its fixed rate, tuic, hysteria) over a
// link that drops a share of the packets and delays each by 50 ms each way, next to trojan over TLS
// (Debian's trojan, over TCP) on the same link, in one run: mixed -> protocol -> server -> far end. The
// link is the tests' own (tests/interop/lossy_link.hpp: no netem; root only); the servers and the far end
// run in its far namespace, vesmark-core in the near one. Each transfer carries a pattern that is
// checked byte by byte where it arrives. An upload is paced by the engine's congestion control; a
// download by the server's (for the QUIC protocols, our test servers'), so the two are shown apart.
// Usage: quic_lossy_bench [KiB per transfer] [rounds] [loss percentages, comma-separated]
#include <algorithm>
#include <cstring>
#include <optional>
#include <sstream>

#include "common/files.hpp"
#include "lossy_link.hpp"
#include "quic_servers/quic_server.hpp"
#include "relay_bench.hpp"

using namespace bench;

namespace {

constexpr const char* kUuid = "2dd61d93-75d8-4da4-ac0e-6aece7eac365";

// The pattern every transfer carries, so that each byte is checked where it arrives.
char pattern(uint64_t i) { return static_cast<char>(i * 131 + i / 7); }

bool read_checked(int fd, uint64_t n) {
  std::vector<char> buf(64 * 1024);
  for (uint64_t at = 0; at < n;) {
    ssize_t r = ::read(fd, buf.data(), std::min<uint64_t>(buf.size(), n - at));
    if (r <= 0) return false;
    for (ssize_t k = 0; k < r; ++k) {
      if (buf[static_cast<size_t>(k)] != pattern(at + static_cast<uint64_t>(k))) return false;
    }
    at += static_cast<uint64_t>(r);
  }
  return true;
}

bool write_pattern(int fd, uint64_t n) {
  std::vector<char> buf(64 * 1024);
  for (uint64_t at = 0; at < n;) {
    size_t k = std::min<uint64_t>(buf.size(), n - at);
    for (size_t j = 0; j < k; ++j) buf[j] = pattern(at + j);
    if (!write_all(fd, buf.data(), k)) return false;
    at += k;
  }
  return true;
}

// The far end, on loopback of the namespace it is made in. Each connection starts with a direction byte
// and an 8-byte length: 'u' reads that many bytes of the pattern and answers "y" when every one was
// right ("n" otherwise); 'd' sends that many.
struct Far {
  uint16_t port = 0;
  bool start() {
    int fd = listen_on(port);
    if (fd < 0) return false;
    std::thread([fd] {
      for (;;) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::thread([c] {
          char head[9];
          if (read_exact(c, head, sizeof head)) {
            uint64_t n = 0;
            std::memcpy(&n, head + 1, 8);
            if (head[0] == 'u') {
              (void)write_all(c, read_checked(c, n) ? "y" : "n", 1);
            } else {
              (void)write_pattern(c, n);
            }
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

// `bytes` of the pattern through the proxy to the far end (upload) or from it (download), every byte
// checked where it arrives; the time runs from the request to the last byte (upload: to the verdict).
Figure transfer(uint16_t proxy, uint16_t far, bool upload, uint64_t bytes, std::chrono::seconds limit) {
  int fd = connect_to(proxy);
  if (fd < 0 || !socks_connect(fd, far)) {
    if (fd >= 0) ::close(fd);
    return {0, 0, "SOCKS5 connect through the client failed"};
  }
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char head[9] = {upload ? 'u' : 'd'};
  std::memcpy(head + 1, &bytes, 8);
  auto t0 = Clock::now();
  bool whole = false;
  if (upload) {
    char verdict = 0;
    whole = write_all(fd, head, sizeof head) && write_pattern(fd, bytes) && read_exact(fd, &verdict, 1) &&
            verdict == 'y';
  } else {
    whole = write_all(fd, head, sizeof head) && read_checked(fd, bytes);
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(fd);
  if (!whole) return {0, 0, fmt::format("not every byte arrived right within {} s", limit.count())};
  return {static_cast<double>(bytes) / (1 << 20) / secs, 0, {}};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  Guard guard;
  uint64_t kib = argc > 1 ? std::stoull(argv[1]) : 1024;
  int rounds = argc > 2 ? std::max(1, std::stoi(argv[2])) : 3;
  std::vector<int> losses;
  {
    std::stringstream list(argc > 3 ? argv[3] : "2,10");
    for (std::string item; std::getline(list, item, ',');) losses.push_back(std::stoi(item));
  }
  const int delay_ms = 50;
  std::string why;
  auto link = zv::test::LossyLink::make(losses.front(), delay_ms, why);
  if (!link) {
    std::fprintf(stderr, "cannot make the lossy link: %s\n", why.c_str());
    return 1;
  }

  zv::TempDir dir("zv-quic-lossy-bench");
  guard.remove_on_signal(dir.path());
  auto p = [&](const char* n) { return (dir.path() / n).string(); };
  if (!make_certificates(dir.path())) return 1;

  // The far side: the far end, our QUIC servers and Debian's trojan, all on the far address.
  zv::test::quic::QuicServerOptions h2;
  h2.password = "bench-pass";
  h2.cert = p("srv.pem");
  h2.key = p("srv.key");
  h2.listen = zv::test::LossyLink::kFar;
  auto tu = h2;
  tu.protocol = "tuic";
  tu.uuid = kUuid;
  auto hy = h2;
  hy.protocol = "hysteria";
  Far ends;
  std::unique_ptr<zv::test::quic::QuicServer> hysteria2, tuic, hysteria;
  bool ends_ok = false;
  link->in_far([&] {
    ends_ok = ends.start();
    hysteria2 = std::make_unique<zv::test::quic::QuicServer>(h2);
    tuic = std::make_unique<zv::test::quic::QuicServer>(tu);
    hysteria = std::make_unique<zv::test::quic::QuicServer>(hy);
  });
  if (!ends_ok) return 1;
  const uint16_t trojan_port = 8443;
  std::ofstream(p("trojan.json")) << fmt::format(
      R"({{"run_type": "server", "local_addr": "{}", "local_port": {}, "remote_addr": "127.0.0.1",
          "remote_port": 9, "password": ["bench-pass"], "log_level": 3,
          "ssl": {{"cert": "{}", "key": "{}", "alpn": ["http/1.1"]}}}})",
      "0.0.0.0", trojan_port, p("srv.pem"), p("srv.key"));
  std::optional<zv::Child> trojan;
  link->in_far([&] {
    auto t = guard.spawn({"trojan", "-c", p("trojan.json")});
    if (t && wait_listening(trojan_port)) trojan = std::move(*t);
  });
  if (!trojan) {
    std::fprintf(stderr, "could not start trojan\n");
    return 1;
  }

  const std::string far = zv::test::LossyLink::kFar;
  const std::string tls = R"("tls": {"enabled": true, "server_name": "proxy.test"})";
  std::vector<CoreNode> nodes;
  nodes.push_back({"trojan/TLS", fmt::format(R"({{"type": "trojan", "server": "{}", "server_port": {},
      "password": "bench-pass", {}}})", far, trojan_port, tls)});
  nodes.push_back({"hysteria2", fmt::format(R"({{"type": "hysteria2", "server": "{}", "server_port": {},
      "password": "bench-pass", {}}})", far, hysteria2->ports().front(), tls)});
  nodes.push_back({"hysteria2 50 Mbps", fmt::format(R"({{"type": "hysteria2", "server": "{}", "server_port": {},
      "password": "bench-pass", "up_mbps": 50, "down_mbps": 50, {}}})", far, hysteria2->ports().front(), tls)});
  nodes.push_back({"tuic", fmt::format(R"({{"type": "tuic", "server": "{}", "server_port": {}, "uuid": "{}",
      "password": "bench-pass", {}}})", far, tuic->ports().front(), kUuid, tls)});
  nodes.push_back({"hysteria 50 Mbps", fmt::format(R"({{"type": "hysteria", "server": "{}", "server_port": {},
      "auth_str": "bench-pass", "up_mbps": 50, "down_mbps": 50, {}}})", far, hysteria->ports().front(), tls)});

  // The engine trusts the system roots; this run's CA stands in for them.
  ::setenv("SSL_CERT_FILE", p("ca.pem").c_str(), 1);
  if (!start_nodes(guard, dir.path(), VESMARK_CORE, nodes)) return 1;

  std::printf("mixed -> {trojan over TLS (Debian trojan), hysteria2, tuic, hysteria (our servers)} -> far end, over "
              "a link with %d ms delay each way and the loss below each way; %llu KiB per transfer, every byte "
              "checked where it arrives\n",
              delay_ms, static_cast<unsigned long long>(kib));
  std::printf("%-6s %-9s %-6s %-18s %10s\n", "loss", "direction", "round", "protocol", "MiB/s");
  bool failed = false;
  for (int loss : losses) {
    if (!link->set_loss(loss)) {
      std::fprintf(stderr, "nft failed\n");
      return 1;
    }
    for (bool upload : {true, false}) {
      const char* direction = upload ? "upload" : "download";
      std::vector<std::vector<double>> figures(nodes.size());
      for (int round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < nodes.size(); ++i) {
          auto r = transfer(nodes[i].port, ends.port, upload, kib << 10, std::chrono::seconds(120));
          if (!r.failure.empty()) {
            std::printf("%-5d%% %-9s %-6d %-18s FAILED: %s\n", loss, direction, round, nodes[i].name.c_str(),
                        r.failure.c_str());
            failed = true;
            continue;
          }
          std::printf("%-5d%% %-9s %-6d %-18s %10.3f\n", loss, direction, round, nodes[i].name.c_str(), r.mib_per_s);
          std::fflush(stdout);
          figures[i].push_back(r.mib_per_s);
        }
      }
      // For bench/report.py: each QUIC protocol beside trojan over TLS on the same link.
      for (size_t i = 1; i < nodes.size(); ++i) {
        std::string figure = fmt::format("lossy link {}%, 50 ms: {} {} MiB/s", loss, nodes[i].name, direction);
        for (double v : figures[i]) report(figure, "ours", v);
        for (double v : figures[0]) report(figure, "peer trojan/TLS", v);
        report_goal(figure, "every byte arrives");
      }
      for (size_t i = 1; i < nodes.size(); ++i) {
        std::printf("loss %d%% %s: %s / trojan over TLS: %.2fx\n", loss, direction, nodes[i].name.c_str(),
                    median(figures[i]) / median(figures[0]));
      }
    }
    std::printf("loss %d%%: the link dropped %llu packets\n", loss, static_cast<unsigned long long>(link->dropped()));
    std::printf("@check lossy link %d%% drops packets | %s\n", loss, link->dropped() > 0 || loss == 0 ? "pass" : "FAILED");
  }
  return failed ? 1 : 0;
}
