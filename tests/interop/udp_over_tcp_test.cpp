// UDP over TCP through the socks and shadowsocks outbounds: SOCKS5 UDP ASSOCIATE on our mixed inbound,
// the outbound frames the datagrams into a stream to the UDP-over-TCP magic address, our small server
// answers that address and relays to the UDP echo. The socks and shadowsocks "none" cases reach our
// server directly; the classic AEAD methods go through Debian's ss-server, which resolves the magic name
// like any other host and connects to it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/bpf.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "interop_support.hpp"
#include "uot_server.hpp"

using namespace zv;
using namespace zv::test;
using namespace zv::test::interop;

namespace {

std::string socks(uint16_t port, const std::string& udp_over_tcp) {
  return fmt::format(R"({{"type": "socks", "tag": "out", "server": "127.0.0.1", "server_port": {},
                          "udp_over_tcp": {}}})",
                     port, udp_over_tcp);
}

std::string shadowsocks(uint16_t port, const std::string& udp_over_tcp, const std::string& method = "none",
                        const std::string& password = "") {
  return fmt::format(R"({{"type": "shadowsocks", "tag": "out", "server": "127.0.0.1", "server_port": {},
                          "method": "{}", "password": "{}", "udp_over_tcp": {}}})",
                     port, method, password, udp_over_tcp);
}

}  // namespace

TEST(UdpOverTcp, SocksAndShadowsocksVersionsOneAndTwo) {
  Peers peers;
  UdpOverTcpServer server;
  std::string v2 = fmt::format("v2 connect=0 127.0.0.1:{}", peers.udp_port());
  struct Case {
    std::string outbound;
    std::string request;  // what our server saw
  } cases[] = {
      {socks(server.port(), "true"), v2},
      {socks(server.port(), R"({"enabled": true, "version": 2})"), v2},
      {socks(server.port(), R"({"enabled": true, "version": 1})"), "v1"},
      {shadowsocks(server.port(), R"({"enabled": true})"), v2},
      {shadowsocks(server.port(), R"({"enabled": true, "version": 1})"), "v1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outbound);
    Client client(c.outbound);
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(client.udp_echo(peers, "datagram in a stream"), "datagram in a stream") << client.log();
    // Every association opens one stream of its own.
    auto before = server.requests().size();
    EXPECT_EQ(client.udp_echo(peers, "and another"), "and another") << client.log();
    auto seen = server.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), c.request);
    EXPECT_EQ(seen.size(), before + 1);
  }
}

// Switched off (a plain false, or an object with enabled false and a version), the outbounds keep their
// native UDP: the socks outbound asks for UDP ASSOCIATE (which our server refuses), the shadowsocks one
// sends datagrams to the server's UDP port (which our server relays). No magic stream is opened.
TEST(UdpOverTcp, DisabledOrOffKeepsNativeUdp) {
  Peers peers;
  UdpOverTcpServer server;
  std::string native = fmt::format("udp 127.0.0.1:{}", peers.udp_port());
  struct Case {
    std::string outbound;
    std::string echo;     // the answer through the proxy
    std::string request;  // what our server saw
  } cases[] = {
      {socks(server.port(), "false"), "", "socks command 3"},
      {socks(server.port(), R"({"enabled": false, "version": 1})"), "", "socks command 3"},
      {shadowsocks(server.port(), "false"), "native", native},
      {shadowsocks(server.port(), R"({"enabled": false, "version": 2})"), "native", native},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outbound);
    auto before = server.requests().size();
    Client client(c.outbound);
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(client.udp_echo(peers, "native"), c.echo) << client.log();
    auto seen = server.requests();
    ASSERT_GT(seen.size(), before);
    EXPECT_EQ(seen.back(), c.request);
    for (size_t i = before; i < seen.size(); ++i) {
      EXPECT_TRUE(seen[i] == c.request) << "unexpected request: " << seen[i];
    }
  }
}

namespace {

// A Debian server whose output goes to `log`, for the failure messages.
Server logged_server(const std::vector<std::string>& argv, uint16_t port, const fs::path& log) {
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  SpawnOptions o;
  o.output_fd = fd;
  auto c = spawn(argv, o);
  if (fd >= 0) ::close(fd);
  EXPECT_TRUE(c) << (c ? "" : c.error());
  Server s;
  if (c) s.child = std::move(*c);
  EXPECT_TRUE(wait_listening(port)) << argv[0] << " does not listen on " << port << ": " << read_text(log);
  return s;
}

bpf_insn instruction(uint8_t code, uint8_t dst, uint8_t src, int16_t off, int32_t imm) {
  bpf_insn i{};
  i.code = code;
  i.dst_reg = dst & 0xF;
  i.src_reg = src & 0xF;
  i.off = off;
  i.imm = imm;
  return i;
}

// The unified cgroup hierarchy's folder of this process, or empty.
fs::path own_cgroup() {
  fs::path mount;
  std::ifstream mounts("/proc/self/mounts");
  for (std::string dev, dir, type, rest; mounts >> dev >> dir >> type && std::getline(mounts, rest);) {
    if (type == "cgroup2") mount = dir;
  }
  std::ifstream own("/proc/self/cgroup");
  for (std::string line; std::getline(own, line);) {
    if (!mount.empty() && line.starts_with("0::")) return mount / fs::path(line.substr(3)).relative_path();
  }
  return {};
}

// A cgroup of the test whose processes' connections to port 0 of 127.0.0.1 and 127.0.0.2 go to `to1` and
// `to2` of 127.0.0.1 instead. A BPF program on the cgroup's connect hook rewrites the address before the
// socket connects, so the process sees an ordinary connected socket (a NAT rule would leave it connected
// to port 0, which Linux reports as not connected). Nothing outside the cgroup is affected; closing the
// link detaches the program and the empty cgroup is removed.
class PortZeroRedirect {
 public:
  PortZeroRedirect(uint16_t to1, uint16_t to2) {
    fs::path parent = own_cgroup();
    if (parent.empty()) {
      error = "no unified cgroup hierarchy";
      return;
    }
    dir_ = parent / fmt::format("zv-uot-{}", ::getpid());
    std::error_code ec;
    if (!fs::create_directory(dir_, ec)) {
      error = fmt::format("cannot make the cgroup {}: {}", dir_.string(), ec ? ec.message() : "it exists");
      dir_.clear();
      return;
    }
    const int16_t port = offsetof(bpf_sock_addr, user_port), ip = offsetof(bpf_sock_addr, user_ip4);
    const auto lo = [](uint32_t last) { return static_cast<int32_t>(htonl(0x7F000000 | last)); };
    const bpf_insn program[] = {
        instruction(BPF_LDX | BPF_MEM | BPF_W, 2, 1, port, 0),
        instruction(BPF_JMP | BPF_JNE | BPF_K, 2, 0, 9, 0),  // any other port: left alone
        instruction(BPF_LDX | BPF_MEM | BPF_W, 2, 1, ip, 0),
        instruction(BPF_JMP | BPF_JNE | BPF_K, 2, 0, 2, lo(1)),
        instruction(BPF_ALU64 | BPF_MOV | BPF_K, 3, 0, 0, htons(to1)),
        instruction(BPF_JMP | BPF_JA, 0, 0, 2, 0),
        instruction(BPF_JMP | BPF_JNE | BPF_K, 2, 0, 4, lo(2)),  // any other address: left alone
        instruction(BPF_ALU64 | BPF_MOV | BPF_K, 3, 0, 0, htons(to2)),
        instruction(BPF_STX | BPF_MEM | BPF_W, 1, 3, port, 0),
        instruction(BPF_ALU64 | BPF_MOV | BPF_K, 4, 0, 0, lo(1)),
        instruction(BPF_STX | BPF_MEM | BPF_W, 1, 4, ip, 0),
        instruction(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 1),  // allow the connection
        instruction(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),
    };
    static const char license[] = "GPL";
    std::string log(4096, '\0');
    bpf_attr load{};
    load.prog_type = BPF_PROG_TYPE_CGROUP_SOCK_ADDR;
    load.expected_attach_type = BPF_CGROUP_INET4_CONNECT;
    load.insns = reinterpret_cast<uint64_t>(program);
    load.insn_cnt = std::size(program);
    load.license = reinterpret_cast<uint64_t>(license);
    load.log_buf = reinterpret_cast<uint64_t>(log.data());
    load.log_size = static_cast<uint32_t>(log.size());
    load.log_level = 1;
    prog_ = static_cast<int>(::syscall(SYS_bpf, BPF_PROG_LOAD, &load, sizeof load));
    if (prog_ < 0) {
      error = fmt::format("cannot load the BPF program: {} {}", std::strerror(errno), log.c_str());
      return;
    }
    cgroup_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bpf_attr link{};
    link.link_create.prog_fd = static_cast<uint32_t>(prog_);
    link.link_create.target_fd = static_cast<uint32_t>(cgroup_);
    link.link_create.attach_type = BPF_CGROUP_INET4_CONNECT;
    link_ = static_cast<int>(::syscall(SYS_bpf, BPF_LINK_CREATE, &link, sizeof link));
    if (link_ < 0) error = fmt::format("cannot attach the BPF program: {}", std::strerror(errno));
  }
  ~PortZeroRedirect() {
    for (int fd : {link_, prog_, cgroup_}) {
      if (fd >= 0) ::close(fd);
    }
    // The servers in it have been killed and reaped; the kernel may take a moment to let it go.
    for (int i = 0; !dir_.empty() && i < 100 && ::rmdir(dir_.c_str()) != 0 && errno == EBUSY; ++i) {
      std::this_thread::sleep_for(50ms);
    }
  }
  PortZeroRedirect(const PortZeroRedirect&) = delete;
  PortZeroRedirect& operator=(const PortZeroRedirect&) = delete;

  // argv run inside the cgroup: a shell joins it, then becomes the program.
  [[nodiscard]] std::vector<std::string> inside(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"sh", "-c", "echo $$ > \"$0\" && exec \"$@\"", (dir_ / "cgroup.procs").string()});
    return argv;
  }

  std::string error;

 private:
  fs::path dir_;
  int prog_ = -1, cgroup_ = -1, link_ = -1;
};

}  // namespace

// The full chain with classic AEAD methods: SOCKS5 UDP ASSOCIATE on our mixed inbound -> shadowsocks
// outbound with UDP over TCP -> Debian's ss-server -> our server -> UDP echo. ss-server resolves the magic
// name through a dnsmasq of the test (version 1's name is 127.0.0.1, version 2's 127.0.0.2, so the
// address tells which name was resolved) and connects to the port of the request, which is 0: nothing can
// listen there, so ss-server runs in a cgroup whose connections to port 0 go on to our server's port for
// that version. The host's resolver settings are not touched.
TEST(UdpOverTcp, ClassicAeadThroughDebianSsServer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a cgroup with a BPF connect hook";
  if (!have("ss-server") || !have("dnsmasq")) GTEST_SKIP() << "ss-server or dnsmasq is not installed";
  Peers peers;
  UdpOverTcpServer server;
  PortZeroRedirect redirect(server.stream_port(1), server.stream_port(2));
  if (!redirect.error.empty()) GTEST_SKIP() << redirect.error;
  TempDir dir("zv-uot-ss");

  uint16_t dns_port = free_port();
  auto dns = logged_server({"/usr/sbin/dnsmasq", "-k", "--no-resolv", "--no-hosts", "--conf-file=/dev/null",
                            "--pid-file=", "--user=root", "--group=root", "--listen-address=127.0.0.1",
                            "--bind-interfaces", fmt::format("--port={}", dns_port), "--log-queries",
                            "--log-facility=-", fmt::format("--host-record={},127.0.0.1", engine::kUdpOverTcpMagicV1),
                            fmt::format("--host-record={},127.0.0.2", engine::kUdpOverTcpMagicV2)},
                           dns_port, dir.path() / "dnsmasq.log");
  std::string nameserver = fmt::format("127.0.0.1:{}", dns_port);

  std::string v2 = fmt::format("v2 connect=0 127.0.0.1:{}", peers.udp_port());
  struct Case {
    std::string method;
    int version;
    std::string request;  // what our server saw in the stream, on the port for that version
  } cases[] = {
      {"aes-256-gcm", 1, "v1"},
      {"aes-256-gcm", 2, v2},
      {"chacha20-ietf-poly1305", 1, "v1"},
      {"chacha20-ietf-poly1305", 2, v2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} version {}", c.method, c.version));
    uint16_t port = free_port();
    auto log = dir.path() / fmt::format("ss-server-{}.log", port);
    // Without -u: the server relays TCP only, so every answer that comes back went through a stream.
    auto ss = logged_server(redirect.inside({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k",
                                             "uot pass", "-m", c.method, "-d", nameserver, "-v"}),
                            port, log);
    Client client(shadowsocks(port, fmt::format(R"({{"enabled": true, "version": {}}})", c.version), c.method,
                              "uot pass"));
    ASSERT_TRUE(client.ok());
    auto before = server.requests().size();
    EXPECT_EQ(client.udp_echo(peers, "through ss-server"), "through ss-server")
        << client.log() << read_text(log) << read_text(dir.path() / "dnsmasq.log");
    EXPECT_EQ(client.udp_echo(peers, "a second association"), "a second association") << client.log();
    // One stream per association, each with the request of its version.
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), before + 2);
    EXPECT_EQ(seen[before], c.request);
    EXPECT_EQ(seen[before + 1], c.request);
  }
  // The names were resolved by our dnsmasq.
  auto queries = read_text(dir.path() / "dnsmasq.log");
  for (auto name : {engine::kUdpOverTcpMagicV1, engine::kUdpOverTcpMagicV2}) {
    EXPECT_NE(queries.find(fmt::format("query[A] {}", name)), std::string::npos) << queries;
  }

  // A wrong password: ss-server drops the stream, the datagram gets no answer, the log says why and our
  // server sees nothing.
  uint16_t port = free_port();
  auto ss = logged_server(redirect.inside({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "right",
                                           "-m", "aes-256-gcm", "-d", nameserver}),
                          port, dir.path() / "ss-server-wrong.log");
  // ss-server stays silent rather than closing, so the hint comes when the idle flow ends.
  Client wrong(shadowsocks(port, "true", "aes-256-gcm", "wrong"), 0, {}, [](engine::EngineTuning& t) {
    t.udp_timeout = 2s;
    t.connect_timeout = 1s;
  });
  ASSERT_TRUE(wrong.ok());
  auto before = server.requests().size();
  EXPECT_EQ(wrong.udp_echo(peers, "never"), "");
  EXPECT_TRUE(log_shows(wrong, "wrong password or method")) << wrong.log();
  EXPECT_EQ(server.requests().size(), before);
}
