// WireGuard throughput and CPU per GiB, download and upload: our endpoint against wireguard-go's own
// client on the same path. Two network namespaces of the bench's own joined by a veth pair; in the far one Debian's
// wireguard-go ends the tunnel and an HTTP server (a child process) serves the bytes; in the near one
// either our engine's endpoint (its user-space TCP stack, read and written in the process) or a second
// wireguard-go with the kernel's TCP (a socket of this process) fetches them or sends them back. Rounds alternate between the two.
//
// CPU of a side is what its processes used during the transfer: for ours, this process (engine and
// reader); for the peer's client, this process (the reader, with the kernel's TCP work charged to it)
// and its wireguard-go. The far side's CPU (wireguard-go and the HTTP server) is printed too.
//
//   wireguard_bench [MiB per round, default 1024] [rounds, default 5] [ours|peer: one side only]   (as root)
#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <future>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/encoding.hpp"
#include "engine/config/options.hpp"
#include "engine/engine.hpp"
#include "engine/outbound/wireguard.hpp"
#include "report_lines.hpp"
#include "wireguard_go.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zv::test::wg_peer;
namespace wg = zv::engine::wireguard;
namespace asio = boost::asio;

constexpr uint16_t kPeerPort = 51820;
constexpr uint16_t kHttpPort = 8080;

std::string b64(const wg::Key& k) {
  return zv::base64_encode(std::string_view(reinterpret_cast<const char*>(k.data()), 32));
}

double process_cpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// The counters of /proc/net/snmp or /proc/net/netstat text (pairs of a line of names and a line of
// values), as "Group:Name".
std::map<std::string, long> counters_of(const std::string& text) {
  std::map<std::string, long> out;
  std::istringstream in(text);
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    std::istringstream n(names), v(values);
    std::string group, name, value;
    n >> group;
    v >> value;
    while (n >> name && v >> value) out[group + name] = std::atol(value.c_str());
  }
  return out;
}

// The UDP receive-buffer drops of the calling thread's namespace so far.
long udp_drops() {
  std::ifstream f("/proc/net/snmp");
  return counters_of(std::string((std::istreambuf_iterator<char>(f)), {}))["Udp:RcvbufErrors"];
}

// The far side's counters that tell how the transfer went: datagrams its socket dropped, segments it
// sent (acknowledgements, on an upload), segments that came out of order or twice.
struct FarCounters {
  long udp_drops = 0, tcp_out = 0, out_of_order = 0, duplicates = 0;
};
FarCounters far_counters(const std::string& ns) {
  std::string text;
  for (const char* file : {"/proc/net/snmp", "/proc/net/netstat"}) {
    auto r = zv::run_command({"ip", "netns", "exec", ns, "cat", file}, std::chrono::seconds(10));
    if (r && r->status.success()) text += r->out;
  }
  auto c = counters_of(text);
  return {c["Udp:RcvbufErrors"], c["Tcp:OutSegs"], c["TcpExt:TCPOFOQueue"],
          c["TcpExt:TCPDSACKOldSent"] + c["TcpExt:TCPDSACKOfoSent"]};
}

// Packets the near side has sent towards the far one (acknowledgements, mostly) so far.
long packets_back() {
  std::ifstream f("/proc/net/dev");
  std::string line;
  while (std::getline(f, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos || line.substr(0, colon).find("zvwa") == std::string::npos) continue;
    std::istringstream v(line.substr(colon + 1));
    long x = 0, tx_packets = 0;
    for (int i = 0; i < 10 && v >> x; ++i) tx_packets = x;  // the tenth number
    return tx_packets;
  }
  return 0;
}

// A download of n bytes, or the head of an upload of n bytes.
std::string request(size_t n, bool upload) {
  if (upload) return fmt::format("PUT /sink/{} HTTP/1.1\r\nHost: bench\r\nContent-Length: {}\r\n\r\n", n, n);
  return fmt::format("GET /bytes/{} HTTP/1.1\r\nHost: bench\r\n\r\n", n);
}

// What an upload sends: a block repeated.
const std::vector<char>& upload_block() {
  static const std::vector<char> block = [] {
    std::vector<char> b(256 << 10);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 7 + (i >> 11));
    return b;
  }();
  return block;
}

// What comes back for `request(n, ...)`, fed as it arrives.
class Answer {
 public:
  explicit Answer(size_t n) : n_(n) {}
  void add(const char* p, size_t got) {
    if (head_.find("\r\n\r\n") == std::string::npos) {
      head_.append(p, got);
      auto end = head_.find("\r\n\r\n");
      if (end != std::string::npos) body_ = head_.size() - end - 4;
    } else {
      body_ += got;
    }
  }
  // The head said 200 and all n bytes came.
  [[nodiscard]] bool complete() const { return head_.rfind("HTTP/1.1 200", 0) == 0 && body_ == n_; }

 private:
  size_t n_, body_ = 0;
  std::string head_;
};

// Through our endpoint, on one of the engine's loops.
bool transfer_ours(zv::engine::Engine& e, size_t n, bool upload) {
  using zv::engine::task;
  // On a loop other than the device's, as the connections of an inbound mostly are.
  asio::io_context* loop = &e.context().next_io();
  if (loop == &e.context().io()) loop = &e.context().next_io();
  auto f = asio::co_spawn(
      *loop,
      [&e, n, upload]() -> task<bool> {
        zv::engine::Metadata m;
        m.network = zv::engine::Network::tcp;
        m.destination = zv::engine::Destination::parse_host(kServer4, kHttpPort);
        auto s = co_await e.outbounds().find("wg")->dial(m);
        if (!s) {
          std::fprintf(stderr, "dial: %s\n", s.error().c_str());
          co_return false;
        }
        std::string req = request(n, upload);
        co_await (*s)->write_all(asio::buffer(req));
        for (size_t sent = 0; upload && sent < n;) {
          size_t k = std::min(upload_block().size(), n - sent);
          co_await (*s)->write_all(asio::buffer(upload_block().data(), k));
          sent += k;
        }
        std::vector<char> buf(256 << 10);
        Answer answer(upload ? 0 : n);
        for (;;) {
          size_t got = 0;
          try {
            got = co_await (*s)->read_some(asio::buffer(buf));
          } catch (const std::exception&) {
            break;
          }
          if (got == 0) break;
          answer.add(buf.data(), got);
        }
        co_return answer.complete();
      },
      asio::use_future);
  return f.get();
}

// Through the kernel's TCP over wireguard-go's tunnel.
bool transfer_peer(size_t n, bool upload) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kHttpPort);
  ::inet_pton(AF_INET, kServer4, &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    ::close(fd);
    return false;
  }
  std::string req = request(n, upload);
  bool sent_all = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  for (size_t sent = 0; upload && sent_all && sent < n;) {
    ssize_t w = ::send(fd, upload_block().data(), std::min(upload_block().size(), n - sent), MSG_NOSIGNAL);
    if (w <= 0) sent_all = false;
    sent += w > 0 ? static_cast<size_t>(w) : 0;
  }
  std::vector<char> buf(256 << 10);
  Answer answer(upload ? 0 : n);
  for (;;) {
    ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
    if (r <= 0) break;
    answer.add(buf.data(), static_cast<size_t>(r));
  }
  bool ok = sent_all && answer.complete();
  ::close(fd);
  return ok;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

std::string list(const std::vector<double>& v, int precision) {
  std::string out;
  for (double x : v) out += fmt::format("{}{:.{}f}", out.empty() ? "" : " ", x, precision);
  return out;
}

struct Side {
  std::vector<double> mibps, cpu_per_gib, far_cpu_per_gib;
  long drops = 0, back = 0;
  FarCounters far;
};

int serve(const std::string& ns) {
  int f = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (f < 0 || ::setns(f, CLONE_NEWNET) != 0) return 1;
  std::string blob(1000003, '\0');
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 131 + (i >> 9));
  BytesServer server(blob);
  if (!server.open(kHttpPort)) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  server.serve();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "serve") return serve(argv[2]);
  size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
  int rounds = argc > 2 ? std::stoi(argv[2]) : 5;
  const std::string only = argc > 3 ? argv[3] : "";  // for profiling one side
  const size_t bytes = mib << 20;

  Namespaces ns;
  if (ns.skip() || ns.error()) {
    std::printf("wireguard: skipped (%s)\n", ns.skip() ? ns.skip()->c_str() : ns.error()->c_str());
    return ns.skip() ? 0 : 1;
  }
  wg::Key server_key = wg::random_private_key(), ours_key = wg::random_private_key(),
          client_key = wg::random_private_key();
  WireGuardGo server(ns.peer(), fmt::format("zvwgs{}", ::getpid()), b64(server_key), kPeerPort,
                     {std::string(kServer4) + "/24", std::string(kServer6) + "/64"},
                     {{b64(wg::public_key(ours_key)), {std::string(kClient4) + "/32"}, ""},
                      {b64(wg::public_key(client_key)), {std::string(kPeerClient4) + "/32"}, ""}});
  WireGuardGo client("", fmt::format("zvwgc{}", ::getpid()), b64(client_key), 0,
                     {std::string(kPeerClient4) + "/24"},
                     {{b64(wg::public_key(server_key)), {std::string(kServer4) + "/32"},
                       fmt::format("{}:{}", kThere, kPeerPort)}});
  if (!server.start() || !client.start()) {
    std::printf("wireguard: could not start wireguard-go: %s%s\n", server.error().c_str(), client.error().c_str());
    return 1;
  }
  zv::SpawnOptions so;
  so.capture_stdout = true;
  auto http = zv::spawn({"/proc/self/exe", "serve", ns.peer()}, so);
  if (!http) return 1;
  {
    char c[8] = {};
    if (::read(http->stdout_fd(), c, sizeof c) <= 0) {
      std::printf("wireguard: the HTTP server did not start\n");
      return 1;
    }
  }

  std::string config = fmt::format(R"({{
      "log": {{"level": "warn"}},
      "endpoints": [{{"type": "wireguard", "tag": "wg", "private_key": "{}", "address": ["{}/32"], "mtu": 1420,
        "peers": [{{"address": "{}", "port": {}, "public_key": "{}", "allowed_ips": ["{}/32"]}}]}}],
      "outbounds": [{{"type": "direct", "tag": "direct"}}]
    }})",
                                   b64(ours_key), kClient4, kThere, kPeerPort, b64(wg::public_key(server_key)), kServer4);
  auto registries = std::make_shared<zv::engine::Registries>(zv::engine::standard_registries());
  zv::engine::Options options = zv::engine::decode_options(config, *registries);
  zv::engine::CreateContext cc;
  cc.registries = registries;
  auto engine = zv::engine::Engine::create(std::move(cc), std::move(options));
  if (!engine || !(*engine)->start()) {
    std::printf("wireguard: the engine did not start\n");
    return 1;
  }

  // A first small fetch each way makes the handshakes outside the measured rounds.
  if (!transfer_ours(**engine, 1 << 20, false) || !transfer_peer(1 << 20, false)) {
    std::printf("wireguard: a first fetch failed\n%s\n", server.log().c_str());
    return 1;
  }
  const double gib = static_cast<double>(bytes) / (1u << 30);
  for (bool upload : {false, true}) {
    Side ours, peer;
    for (int r = 0; r < rounds; ++r) {
      for (int which = 0; which < 2; ++which) {
        if ((only == "ours" && which == 1) || (only == "peer" && which == 0)) continue;
        Side& side = which == 0 ? ours : peer;
        double cpu0 = process_cpu() + (which == 1 ? client.cpu_seconds() : 0);
        double far0 = server.cpu_seconds() + process_cpu_seconds(http->pid());
        long drops0 = udp_drops(), back0 = packets_back();
        const FarCounters far_before = far_counters(ns.peer());
        auto t0 = std::chrono::steady_clock::now();
        bool ok = which == 0 ? transfer_ours(**engine, bytes, upload) : transfer_peer(bytes, upload);
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double cpu = process_cpu() + (which == 1 ? client.cpu_seconds() : 0) - cpu0;
        double far = server.cpu_seconds() + process_cpu_seconds(http->pid()) - far0;
        if (!ok) {
          std::printf("wireguard: a transfer of %s was cut short\n", which == 0 ? "ours" : "the peer's client");
          return 1;
        }
        side.drops += udp_drops() - drops0;
        side.back += packets_back() - back0;
        const FarCounters far_after = far_counters(ns.peer());
        side.far.udp_drops += far_after.udp_drops - far_before.udp_drops;
        side.far.tcp_out += far_after.tcp_out - far_before.tcp_out;
        side.far.out_of_order += far_after.out_of_order - far_before.out_of_order;
        side.far.duplicates += far_after.duplicates - far_before.duplicates;
        side.mibps.push_back(static_cast<double>(mib) / secs);
        side.cpu_per_gib.push_back(cpu / gib);
        side.far_cpu_per_gib.push_back(far / gib);
      }
    }
    double t_ours = median(ours.mibps), t_peer = median(peer.mibps);
    double c_ours = median(ours.cpu_per_gib), c_peer = median(peer.cpu_per_gib);
    auto per_100 = [&](long n) { return static_cast<double>(n) * 100 / static_cast<double>(mib * static_cast<size_t>(rounds)); };
    std::printf("wireguard %s, %zu MiB x %d rounds, medians (rounds in brackets):\n", upload ? "upload" : "download",
                mib, rounds);
    std::printf("  ours  (endpoint, user-space TCP): %7.1f MiB/s  %5.2f s CPU/GiB  [%s] [%s]\n", t_ours, c_ours,
                list(ours.mibps, 1).c_str(), list(ours.cpu_per_gib, 2).c_str());
    std::printf("  peer  (wireguard-go client, kernel TCP): %7.1f MiB/s  %5.2f s CPU/GiB  [%s] [%s]\n", t_peer, c_peer,
                list(peer.mibps, 1).c_str(), list(peer.cpu_per_gib, 2).c_str());
    std::printf("  ratio (ours/peer): throughput %.2fx, CPU per GiB %.2fx\n", t_ours / t_peer, c_ours / c_peer);
    std::printf("  far side (wireguard-go server + HTTP server) CPU/GiB: ours %.2f s, peer %.2f s\n",
                median(ours.far_cpu_per_gib), median(peer.far_cpu_per_gib));
    std::printf("  packets from the near side per 100 MiB: ours %.0f, peer %.0f\n", per_100(ours.back), per_100(peer.back));
    std::printf("  datagrams dropped for a full receive buffer on the near side: ours %ld, peer %ld\n", ours.drops,
                peer.drops);
    std::printf("  far side: datagrams dropped %ld / %ld, segments sent per 100 MiB %.0f / %.0f, out of order %ld / %ld, "
                "duplicates %ld / %ld (ours / peer)\n",
                ours.far.udp_drops, peer.far.udp_drops, per_100(ours.far.tcp_out), per_100(peer.far.tcp_out),
                ours.far.out_of_order, peer.far.out_of_order, ours.far.duplicates, peer.far.duplicates);
    const std::string way = upload ? "upload" : "download";
    const std::string speed = "wireguard " + way + " MiB/s", cpu = "wireguard " + way + " client CPU s/GiB";
    for (double x : ours.mibps) bench::report(speed, "ours", x);
    for (double x : peer.mibps) bench::report(speed, "peer wireguard-go", x);
    for (double x : ours.cpu_per_gib) bench::report(cpu, "ours", x);
    for (double x : peer.cpu_per_gib) bench::report(cpu, "peer wireguard-go", x);
    bench::report_goal(speed, "ratio >= 1.0");
    bench::report_goal(cpu, "ratio <= 1.0");
    std::fflush(stdout);
  }
  (void)(*engine)->close();
  http->terminate();
  return 0;
}
