// Throughput and client CPU per GiB of the TLS-disguised protocols (anytls, shadowtls version 3 carrying
// shadowsocks, vless with REALITY) and of WireGuard next to trojan over TLS on the same path, in one run:
// mixed -> protocol -> server -> local sink, one stream each way. trojan's server is Debian's `trojan`,
// shadowsocks behind shadowtls is Debian's `ss-server`; the anytls, shadowtls and REALITY servers are the
// interop tests' own (tests/interop/disguise_servers) and the WireGuard peer answers with the tests'
// responder handshake, its tunnel ending in the kernel's TCP inside a network namespace of its own (so
// root only); each runs in a process of its own (this program started again with --serve) so that its
// CPU can be read apart. Each of these servers carries one
// stream on one thread, so a server near a whole core caps the figure at the server rather than the
// client: every server process's CPU over the run is printed beside each figure for that reason, and
// the client's busiest thread beside it.
// Usage: disguise_bench [MiB per direction] [rounds] [only the protocols whose name holds this]
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <openssl/evp.h>

#include <map>
#include <sstream>

#include "common/encoding.hpp"
#include "common/files.hpp"
#include "disguise_servers.hpp"
#include "engine/outbound/wireguard.hpp"
#include "relay_bench.hpp"
#include "wireguard_responder.hpp"

using namespace bench;

namespace {

constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// CPU seconds of each thread of `pid`, by thread id.
std::map<int, double> thread_cpu(pid_t pid) {
  std::map<int, double> out;
  std::string dir = fmt::format("/proc/{}/task", pid);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    // Not a stream: a thread ending during the read fails it with ESRCH, which a stream throws.
    auto read = zv::read_file_limited(dir + "/" + e->d_name + "/stat", 1 << 16);
    if (!read) continue;
    const std::string& s = *read;
    size_t pos = s.rfind(')');
    if (pos == std::string::npos) continue;
    std::istringstream rest(s.substr(pos + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 0; i < 13 && rest >> field; ++i) {
      if (i == 11) utime = std::stod(field);
      if (i == 12) stime = std::stod(field);
    }
    out[std::atoi(e->d_name)] = (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  ::closedir(d);
  return out;
}

// The share of one core the busiest thread of `pid` used between two readings over `seconds`.
double busiest(const std::map<int, double>& before, const std::map<int, double>& after, double seconds) {
  double top = 0;
  for (const auto& [tid, cpu] : after) {
    auto it = before.find(tid);
    top = std::max(top, cpu - (it == before.end() ? 0 : it->second));
  }
  return seconds > 0 ? top / seconds : 0;
}

struct ServerProcess {
  std::string name;
  pid_t pid = 0;
};

struct Node {
  Node(std::string n, std::string o, std::vector<ServerProcess> s, std::array<uint8_t, 4> t = {127, 0, 0, 1})
      : name(std::move(n)), outbounds(std::move(o)), servers(std::move(s)), target(t) {}
  std::string name;
  std::string outbounds;
  std::vector<ServerProcess> servers;
  std::array<uint8_t, 4> target;  // where the ends are reached through this node
  uint16_t port = 0;
  zv::Child core;
};

namespace wg = zv::engine::wireguard;

wg::Key key_of(std::string_view hex) {
  wg::Key k{};
  auto raw = zv::hex_decode(hex);
  if (raw && raw->size() == 32) std::memcpy(k.data(), raw->data(), 32);
  return k;
}

// Copies one way until the end, then passes the end on.
void pump(int from, int to) {
  std::vector<char> buf(256 * 1024);
  for (ssize_t n; (n = ::read(from, buf.data(), buf.size())) > 0;) {
    if (!write_all(to, buf.data(), static_cast<size_t>(n))) break;
  }
  ::shutdown(to, SHUT_WR);
}

// Our WireGuard peer: the responder's handshake on a loopback UDP port, and the tunnel ended in a TUN
// device of a network namespace of its own, so the kernel's TCP carries the connections inside. The
// ends' ports are relayed from the tunnel address 10.9.0.1 to the ends on the host's loopback.
int serve_wireguard(const wg::Key& private_key, const wg::Key& client_public, std::vector<uint16_t> ports,
                    const std::string& port_file) {
  int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  if (::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(udp, reinterpret_cast<sockaddr*>(&a), &alen) != 0) {
    std::perror("udp");
    return 1;
  }
  int host_ns = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (host_ns < 0 || ::unshare(CLONE_NEWNET) != 0) {
    std::perror("a network namespace of its own (root needed)");
    return 1;
  }
  int own_ns = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, "zvwg0", IFNAMSIZ - 1);
  if (tun < 0 || ::ioctl(tun, TUNSETIFF, &ifr) != 0) {
    std::perror("tun");
    return 1;
  }
  for (const auto& step : std::vector<std::vector<std::string>>{{"ip", "link", "set", "lo", "up"},
                                                                {"ip", "link", "set", "zvwg0", "mtu", "1420", "up"},
                                                                {"ip", "addr", "add", "10.9.0.1/24", "dev", "zvwg0"}}) {
    auto r = zv::run_command(step, std::chrono::seconds(10));
    if (!r || !r->status.success()) {
      std::fprintf(stderr, "could not set up the tunnel's namespace\n");
      return 1;
    }
  }
  // Inside the tunnel, each end's port leads to the same port on the host's loopback.
  for (uint16_t port : ports) {
    int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(0x0A090001);
    in.sin_port = htons(port);
    if (::bind(l, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 || ::listen(l, 64) != 0) {
      std::perror("listen in the tunnel");
      return 1;
    }
    std::thread([l, port, host_ns, own_ns] {
      for (;;) {
        int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        // A socket belongs to the namespace it was made in.
        ::setns(host_ns, CLONE_NEWNET);
        int h = connect_to(port);
        ::setns(own_ns, CLONE_NEWNET);
        if (h < 0) {
          ::close(c);
          continue;
        }
        std::thread([c, h] {
          std::thread back([c, h] { pump(h, c); });
          pump(c, h);
          back.join();
          ::close(c);
          ::close(h);
        }).detach();
      }
    }).detach();
  }

  struct State {
    std::mutex mu;
    bool ready = false;
    wg::Key send_key{}, receive_key{};
    uint32_t local = 0x5eed0001, remote = 0;
    sockaddr_in client{};
    std::atomic<uint64_t> counter{0};
  } st;
  wg::Key public_key = wg::public_key(private_key);
  // From the tunnel to the client.
  std::thread([&st, tun, udp] {
    std::vector<char> buf(65536);
    for (ssize_t n; (n = ::read(tun, buf.data(), buf.size())) > 0;) {
      wg::Key key;
      uint32_t remote = 0;
      sockaddr_in to{};
      {
        std::lock_guard lock(st.mu);
        if (!st.ready) continue;
        key = st.send_key;
        remote = st.remote;
        to = st.client;
      }
      auto len = static_cast<size_t>(n);
      size_t padded = (len + 15) / 16 * 16;
      std::memset(buf.data() + len, 0, padded - len);
      uint64_t counter = st.counter++;
      std::string msg(16, '\0');
      msg[0] = 4;
      std::memcpy(msg.data() + 4, &remote, 4);
      std::memcpy(msg.data() + 8, &counter, 8);
      msg += wg::seal(key, counter, std::span(reinterpret_cast<const uint8_t*>(buf.data()), padded), {});
      ::sendto(udp, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }).detach();

  {
    std::ofstream(port_file + ".tmp") << ntohs(a.sin_port);
  }
  std::filesystem::rename(port_file + ".tmp", port_file);

  // From the client: handshakes and data. The MACs of an initiation are checked before it is answered.
  std::vector<uint8_t> buf(65536);
  wg::Key mac1_key = wg::hash({std::span(reinterpret_cast<const uint8_t*>(wg::kLabelMac1), 8), public_key});
  for (;;) {
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t n = ::recvfrom(udp, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n < 0) return 1;
    std::span<const uint8_t> b(buf.data(), static_cast<size_t>(n));
    if (n == static_cast<ssize_t>(wg::kInitiationSize) && b[0] == 1) {
      auto m1 = wg::mac(mac1_key, b.first(116));
      if (std::memcmp(m1.data(), b.data() + 116, 16) != 0) continue;
      auto s = zv::engine::wireguard_responder::answer(b, private_key, public_key, client_public, wg::Key{}, st.local + 1);
      if (!s) continue;
      {
        std::lock_guard lock(st.mu);
        st.local += 1;
        st.send_key = s->send_key;
        st.receive_key = s->receive_key;
        st.remote = s->remote_index;
        st.client = from;
        st.counter = 0;
        st.ready = true;
      }
      ::sendto(udp, s->response.data(), s->response.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    } else if (n >= 32 && b[0] == 4) {
      uint32_t receiver = 0;
      uint64_t counter = 0;
      std::memcpy(&receiver, b.data() + 4, 4);
      std::memcpy(&counter, b.data() + 8, 8);
      wg::Key key;
      {
        std::lock_guard lock(st.mu);
        if (receiver != st.local) continue;
        key = st.receive_key;
      }
      auto plain = wg::open(key, counter, b.subspan(16), {});
      if (plain && !plain->empty()) (void)!::write(tun, plain->data(), plain->size());
    }
  }
}

// The --serve side: one of our servers, its port written to `port_file`, until killed.
int serve(int argc, char** argv) {
  std::string kind = argv[2];
  if (kind == "wireguard" && argc == 8) {
    return serve_wireguard(key_of(argv[3]), key_of(argv[4]),
                           {static_cast<uint16_t>(std::stoi(argv[5])), static_cast<uint16_t>(std::stoi(argv[6]))}, argv[7]);
  }
  std::string cert = argv[3], key = argv[4], port_file = argv[argc - 1];
  std::unique_ptr<zv::test::interop::ThreadedServer> server;
  std::unique_ptr<zv::test::interop::TlsSite> site;
  if (kind == "anytls" && argc == 7) {
    zv::test::interop::AnytlsServerOptions o;
    o.password = argv[5];
    server = std::make_unique<zv::test::interop::AnytlsServer>(cert, key, o);
  } else if (kind == "shadowtls" && argc == 8) {
    site = std::make_unique<zv::test::interop::TlsSite>(cert, key);
    server = std::make_unique<zv::test::interop::ShadowTlsServer>(3, argv[5], site->port(),
                                                                  static_cast<uint16_t>(std::stoi(argv[6])));
  } else if (kind == "reality" && argc == 9) {
    server = std::make_unique<zv::test::interop::RealityServer>(cert, key, *zv::hex_decode(argv[5]),
                                                                *zv::hex_decode(argv[6]), *zv::hex_decode(argv[7]));
  } else {
    std::fprintf(stderr, "unknown server %s\n", kind.c_str());
    return 2;
  }
  {
    std::ofstream(port_file + ".tmp") << server->port();
  }
  std::filesystem::rename(port_file + ".tmp", port_file);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string_view(argv[1]) == "--serve") return serve(argc, argv);
  Guard guard;
  uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 256;
  int rounds = argc > 2 ? std::max(1, std::stoi(argv[2])) : 2;
  std::string only = argc > 3 ? argv[3] : "";
  uint64_t bytes = mib << 20;
  Ends ends;
  if (!ends.start()) return 1;

  zv::TempDir dir("zv-disguise-bench");
  guard.remove_on_signal(dir.path());
  auto p = [&](const std::string& n) { return (dir.path() / n).string(); };
  if (!make_certificates(dir.path())) return 1;

  std::vector<zv::Child> servers;
  auto start = [&](const std::string& name, std::vector<std::string> argv, uint16_t port) -> pid_t {
    auto c = guard.spawn(std::move(argv));
    if (!c || !wait_listening(port)) {
      std::fprintf(stderr, "could not start %s\n", name.c_str());
      return 0;
    }
    pid_t pid = c->pid();
    servers.push_back(std::move(*c));
    return pid;
  };
  // One of ours, in this program started again; its port comes back through a file.
  auto start_ours = [&](const std::string& kind, std::vector<std::string> args, uint16_t& port, bool tcp = true) -> pid_t {
    std::string port_file = p(kind + ".port");
    std::vector<std::string> argv = {"/proc/self/exe", "--serve", kind};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(port_file);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    argv[0] = self;
    auto c = guard.spawn(argv);
    if (!c) return 0;
    for (int i = 0; i < 200 && !std::filesystem::exists(port_file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::ifstream(port_file) >> port;
    if (port == 0 || (tcp && !wait_listening(port))) {
      std::fprintf(stderr, "could not start our %s server\n", kind.c_str());
      return 0;
    }
    pid_t pid = c->pid();
    servers.push_back(std::move(*c));
    return pid;
  };

  std::vector<Node> nodes;
  const std::string tls = R"("tls": {"enabled": true, "server_name": "proxy.test"})";

  // trojan over TLS, the peer every figure is set against.
  {
    uint16_t port = free_port();
    std::ofstream(p("trojan.json")) << fmt::format(
        R"({{"run_type": "server", "local_addr": "127.0.0.1", "local_port": {}, "remote_addr": "127.0.0.1",
            "remote_port": 9, "password": ["bench-pass"], "log_level": 3,
            "ssl": {{"cert": "{}", "key": "{}", "alpn": ["http/1.1"]}}}})",
        port, p("srv.pem"), p("srv.key"));
    pid_t pid = start("trojan", {"trojan", "-c", p("trojan.json")}, port);
    if (pid == 0) return 1;
    nodes.emplace_back("trojan/TLS",
                     fmt::format(R"({{"type": "trojan", "server": "127.0.0.1", "server_port": {}, "password": "bench-pass",
                                     {}}})",
                                 port, tls),
                     std::vector<ServerProcess>{{"trojan", pid}});
  }
  // anytls.
  {
    uint16_t port = 0;
    pid_t pid = start_ours("anytls", {p("srv.pem"), p("srv.key"), "bench-pass"}, port);
    if (pid == 0) return 1;
    nodes.emplace_back("anytls",
                     fmt::format(R"({{"type": "anytls", "server": "127.0.0.1", "server_port": {}, "password": "bench-pass",
                                     {}}})",
                                 port, tls),
                     std::vector<ServerProcess>{{"anytls server", pid}});
  }
  // shadowtls version 3 in front of a TLS site and Debian's ss-server, paired as the converter pairs them.
  {
    uint16_t ss_port = free_port();
    pid_t ss = start("ss-server",
                     {"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-k", "ss-pw", "-m", "aes-128-gcm"},
                     ss_port);
    if (ss == 0) return 1;
    uint16_t port = 0;
    pid_t pid = start_ours("shadowtls", {p("srv.pem"), p("srv.key"), "bench-pass", std::to_string(ss_port)}, port);
    if (pid == 0) return 1;
    nodes.emplace_back(
        "shadowtls3+ss",
         fmt::format(R"({{"type": "shadowsocks", "method": "aes-128-gcm", "password": "ss-pw", "detour": "stls"}},
                        {{"type": "shadowtls", "tag": "stls", "server": "127.0.0.1", "server_port": {}, "version": 3,
                          "password": "bench-pass", {}}})",
                     port, tls),
         std::vector<ServerProcess>{{"shadowtls server", pid}, {"ss-server", ss}});
  }
  // vless with REALITY.
  {
    std::string private_key(32, '\0');
    for (size_t i = 0; i < 32; ++i) private_key[i] = static_cast<char>(0x40 + i);  // any 32 bytes will do
    std::string uuid(kUuid);
    std::erase(uuid, '-');
    uint16_t port = 0;
    pid_t pid = start_ours("reality", {p("srv.pem"), p("srv.key"), zv::hex_encode(private_key), "0123abcd", uuid}, port);
    if (pid == 0) return 1;
    // The public key of that private key, in the base64url form nodes carry.
    std::string pub(32, '\0');
    size_t pub_len = pub.size();
    EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(private_key.data()), 32);
    EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(pub.data()), &pub_len);
    EVP_PKEY_free(k);
    std::string public_key = zv::base64_encode(pub, zv::Base64Alphabet::UrlSafe, false);
    nodes.emplace_back("vless+REALITY",
                     fmt::format(R"({{"type": "vless", "server": "127.0.0.1", "server_port": {}, "uuid": "{}",
                                     "tls": {{"enabled": true, "server_name": "proxy.test",
                                              "reality": {{"enabled": true, "public_key": "{}", "short_id": "0123abcd"}}}}}})",
                                 port, kUuid, public_key),
                     std::vector<ServerProcess>{{"reality server", pid}});
  }

  // WireGuard, to our peer whose tunnel ends in a namespace of its own (root only).
  if (::geteuid() == 0) {
    wg::Key server_private = wg::random_private_key(), client_private = wg::random_private_key();
    auto b64 = [](const wg::Key& k) { return zv::base64_encode(std::string_view(reinterpret_cast<const char*>(k.data()), 32)); };
    auto hex = [](const wg::Key& k) { return zv::hex_encode(std::string_view(reinterpret_cast<const char*>(k.data()), 32)); };
    uint16_t port = 0;
    pid_t pid = start_ours("wireguard",
                           {hex(server_private), hex(wg::public_key(client_private)), std::to_string(ends.sink_port),
                            std::to_string(ends.source_port)},
                           port, false);
    if (pid == 0) return 1;
    nodes.emplace_back("wireguard",
                       fmt::format(R"({{"type": "wireguard", "private_key": "{}", "address": ["10.9.0.2/32"], "mtu": 1420,
                                       "peers": [{{"address": "127.0.0.1", "port": {}, "public_key": "{}",
                                                   "allowed_ips": ["10.9.0.0/24"]}}]}})",
                                   b64(client_private), port, b64(wg::public_key(server_private))),
                       std::vector<ServerProcess>{{"wireguard peer", pid}}, std::array<uint8_t, 4>{10, 9, 0, 1});
  } else {
    std::printf("wireguard: skipped (its peer needs root for a network namespace of its own)\n");
  }

  const char* core = std::getenv("VESMARK_CORE");
  // The engine trusts the system roots; this run's CA stands in for them.
  ::setenv("SSL_CERT_FILE", p("ca.pem").c_str(), 1);
  for (auto& n : nodes) {
    n.port = free_port();
    std::string config = p("core-" + std::to_string(n.port) + ".json");
    std::ofstream(config) << fmt::format(
        R"({{"log": {{"level": "error"}},
            "inbounds": [{{"type": "mixed", "listen": "127.0.0.1", "listen_port": {}}}],
            "outbounds": [{}]}})",
        n.port, n.outbounds);
    auto c = guard.spawn({core != nullptr && *core != '\0' ? core : VESMARK_CORE, "run", "-c", config},
                         p("core-" + n.name + ".log"));
    if (!c || !wait_listening(n.port)) {
      std::fprintf(stderr, "could not start vesmark-core for %s\n", n.name.c_str());
      return 1;
    }
    n.core = std::move(*c);
  }

  std::printf("mixed -> {trojan over TLS (Debian trojan), anytls, shadowtls v3 + shadowsocks (Debian ss-server), "
              "vless+REALITY, WireGuard (our servers)} -> local sink; one stream, %llu MiB each way\n",
              static_cast<unsigned long long>(mib));
  std::printf("%-9s %-5s %-14s %9s %17s %14s   %s\n", "direction", "round", "protocol", "MiB/s", "client CPU s/GiB",
              "client thread", "server CPU (share of one core)");
  for (bool upload : {true, false}) {
    std::vector<Figure> sum(nodes.size());
    Figure trojan_round;
    for (int round = 0; round < rounds; ++round) {
      for (size_t i = 0; i < nodes.size(); ++i) {
        Node& n = nodes[i];
        if (i > 0 && n.name.find(only) == std::string::npos) continue;
        std::vector<double> before;
        for (const auto& s : n.servers) before.push_back(cpu_seconds(s.pid));
        auto client_before = thread_cpu(n.core.pid());
        auto t0 = Clock::now();
        ends.address = n.target;
        Figure f = run(n.port, n.core.pid(), ends, upload, 1, bytes);
        double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!f.failure.empty()) {
          std::printf("%-9s %-5d %-14s FAILED: %s (log: %s)\n", upload ? "upload" : "download", round, n.name.c_str(),
                      f.failure.c_str(), p("core-" + n.name + ".log").c_str());
          return 1;
        }
        std::string load;
        for (size_t k = 0; k < n.servers.size(); ++k) {
          load += fmt::format("{}{} {:.0f}%", k == 0 ? "" : ", ", n.servers[k].name,
                              100 * (cpu_seconds(n.servers[k].pid) - before[k]) / secs);
        }
        double client = busiest(client_before, thread_cpu(n.core.pid()), secs);
        std::printf("%-9s %-5d %-14s %9.1f %17.2f %13.0f%%   %s\n", upload ? "upload" : "download", round,
                    n.name.c_str(), f.mib_per_s, f.cpu_s_per_gib, 100 * client, load.c_str());
        std::fflush(stdout);
        sum[i].mib_per_s += f.mib_per_s / rounds;
        sum[i].cpu_s_per_gib += f.cpu_s_per_gib / rounds;
        // Each protocol beside trojan over TLS, which is measured first in every round.
        const std::string dir = upload ? "upload" : "download";
        if (i == 0) trojan_round = f;
        if (i > 0) {
          report(n.name + " beside trojan/TLS, " + dir, "ours", f);
          report(n.name + " beside trojan/TLS, " + dir, "peer trojan/TLS", trojan_round);
        }
      }
    }
    for (size_t i = 1; i < nodes.size(); ++i) {
      report_goals(nodes[i].name + " beside trojan/TLS, " + (upload ? "upload" : "download"), "reported", "reported");
    }
    for (size_t i = 1; i < nodes.size(); ++i) {
      if (sum[i].mib_per_s == 0) continue;
      std::printf("%-9s %s / trojan over TLS: throughput %.2fx, client CPU per GiB %.2fx\n",
                  upload ? "upload" : "download", nodes[i].name.c_str(), sum[i].mib_per_s / sum[0].mib_per_s,
                  sum[i].cpu_s_per_gib / sum[0].cpu_s_per_gib);
    }
  }
  return 0;
}
