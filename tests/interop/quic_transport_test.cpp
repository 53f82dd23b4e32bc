// The `quic` transport in the vesmark-core program: vmess and vless over one shared QUIC connection, a
// stream per proxied connection. Our QUIC front (quic_servers/, "quic-relay") takes each stream to
// Debian's v2ray, which speaks the protocol itself on a plain TCP inbound, so the bytes on a stream are
// exactly the protocol's. Also: a front that goes away mid-transfer, a front that speaks another
// application protocol, and the transport options `check` takes.
#include <gtest/gtest.h>

#include "interop_support.hpp"
#include "quic_servers/quic_server.hpp"

namespace zv::test::interop {
namespace {

using quic::QuicServer;
using quic::QuicServerOptions;

constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

struct Core : CoreProcess {
  explicit Core(const std::string& outbound) : CoreProcess(VESMARK_CORE, outbound) {}
};

// v2ray with a plain vmess and a plain vless inbound.
struct V2ray {
  TempDir dir{"zv-v2ray-quic"};
  Server server;
  uint16_t vmess = free_port(), vless = free_port();
  V2ray() {
    write_text(dir.path() / "v2ray.json",
               fmt::format(R"({{"log": {{"loglevel": "warning"}}, "inbounds": [
      {{"listen": "127.0.0.1", "port": {}, "protocol": "vmess", "settings": {{"clients": [{{"id": "{}", "alterId": 0}}]}}}},
      {{"listen": "127.0.0.1", "port": {}, "protocol": "vless",
        "settings": {{"clients": [{{"id": "{}"}}], "decryption": "none"}}}}],
      "outbounds": [{{"protocol": "freedom"}}]}})",
                           vmess, kUuid, vless, kUuid));
    server = Server::start({"v2ray", "-config", (dir.path() / "v2ray.json").string()}, vmess);
    EXPECT_TRUE(wait_listening(vless));
  }
};

QuicServerOptions front(uint16_t relay_to) {
  const auto& certs = certificates();
  QuicServerOptions o;
  o.protocol = "quic-relay";
  o.relay_to = relay_to;
  o.cert = certs.cert.string();
  o.key = certs.key.string();
  return o;
}

// What the converter writes for a Clash vmess or vless entry with `network: quic` and `tls: true`.
std::string outbound(const std::string& type, const QuicServer& server, const std::string& extra = {}) {
  return fmt::format(R"({{"type": "{}", "tag": "q", "server": "127.0.0.1", "server_port": {}, "uuid": "{}",
      "packet_encoding": "", "tls": {{"enabled": true, "insecure": false, "server_name": "proxy.test"}},
      "transport": {{"type": "quic"}}{}}})",
                     type, server.ports().front(), kUuid, extra);
}

TEST(QuicTransport, CarriesVmessAndVlessOverOneConnection) {
  if (!have("v2ray")) GTEST_SKIP() << "v2ray is not installed";
  Peers peers;
  HttpsPeer https;
  V2ray v2;
  struct Case {
    const char* type;
    uint16_t port;
    std::string extra;
  };
  for (const auto& k : std::vector<Case>{{"vmess", v2.vmess, R"(, "security": "aes-128-gcm")"},
                                         {"vmess", v2.vmess, R"(, "security": "none")"},
                                         {"vless", v2.vless, ""}}) {
    SCOPED_TRACE(fmt::format("{}{}", k.type, k.extra));
    QuicServer server(front(k.port));
    Core c(outbound(k.type, server, k.extra));
    ASSERT_TRUE(c.ok()) << c.terminal();
    EXPECT_EQ(c.get(peers, "/hello").out, "GET /hello") << c.log();
    std::string path = "/" + std::string(40000, 'p');
    EXPECT_EQ(c.get(peers, path).out, "GET " + path) << c.log();
    auto s = curl({"-k", "-x", c.proxy(), fmt::format("https://127.0.0.1:{}/", https.port)});
    EXPECT_NE(s.out.find("s_server"), std::string::npos) << s.err << c.log();
    EXPECT_EQ(c.udp_echo(peers, "datagram"), "datagram") << c.log();
    EXPECT_EQ(server.accepted_logins(), 1);  // every connection was a stream of one QUIC connection
    expect_clean_exit(c);
  }
}

TEST(QuicTransport, LargeTransferArrivesExactBothWays) {
  if (!have("v2ray")) GTEST_SKIP() << "v2ray is not installed";
  Peers peers;
  V2ray v2;
  QuicServer server(front(v2.vmess));
  Core c(outbound("vmess", server, R"(, "security": "none")"));
  ASSERT_TRUE(c.ok()) << c.terminal();
  EXPECT_TRUE(echo_round_trip(c.port, peers.echo_port(), 64U << 20)) << c.log();
  expect_clean_exit(c);
}

TEST(QuicTransport, FrontsThatLeaveOrSpeakAnotherProtocolEndCleanly) {
  if (!have("v2ray")) GTEST_SKIP() << "v2ray is not installed";
  Peers peers;
  V2ray v2;
  {
    auto o = front(v2.vmess);
    o.misbehave = "close-mid-stream";
    QuicServer server(o);
    Core c(outbound("vmess", server, R"(, "security": "none")"));
    ASSERT_TRUE(c.ok()) << c.terminal();
    EXPECT_FALSE(echo_round_trip(c.port, peers.echo_port(), 1U << 20));
    EXPECT_TRUE(log_shows(c, "outbound/vmess[q]: the connection ended: quic: the server closed the connection"))
        << c.log();
    // The next connection makes a new QUIC connection.
    EXPECT_EQ(c.get(peers, "/again").out, "GET /again") << c.log();
    EXPECT_EQ(server.accepted_logins(), 2);
    expect_clean_exit(c);
  }
  {
    // The front offers only h2: the handshake fails and says so.
    auto o = front(v2.vmess);
    o.alpn = "h2";
    QuicServer server(o);
    Core c(outbound("vmess", server));
    ASSERT_TRUE(c.ok()) << c.terminal();
    EXPECT_NE(c.get(peers, "/hello").out, "GET /hello");
    EXPECT_TRUE(log_shows(c, "outbound/vmess[q]: quic: ")) << c.log();
    expect_clean_exit(c);
  }
}

TEST(QuicTransport, CheckTakesTheConverterFieldsAndNamesBadOnes) {
  TempDir dir;
  auto check = [&](const std::string& outbound) {
    auto path = dir.path() / "c.json";
    write_text(path, fmt::format(R"({{"outbounds": [{}]}})", outbound));
    auto r = run_command({VESMARK_CORE, "check", "-c", path.string()}, 120s);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : CommandOutput{};
  };
  const std::string head = R"("server": "h.example", "server_port": 443)";
  std::vector<std::string> converted = {
      // Clash vmess and vless entries with network quic, with and without tls; a trojan entry.
      R"({"type": "vmess", "tag": "a", )" + head + R"(, "uuid": ")" + kUuid +
          R"(", "security": "auto", "alter_id": 0, "packet_encoding": "xudp",
          "tls": {"enabled": true, "insecure": false, "server_name": "s"}, "transport": {"type": "quic"}})",
      R"({"type": "vmess", "tag": "b", )" + head + R"(, "uuid": ")" + kUuid +
          R"(", "security": "auto", "alter_id": 0, "packet_encoding": "xudp", "transport": {"type": "quic"}})",
      R"({"type": "vless", "tag": "c", )" + head + R"(, "uuid": ")" + kUuid +
          R"(", "packet_encoding": "xudp", "tls": {"enabled": true, "insecure": true, "alpn": ["h3"],
          "utls": {"enabled": true, "fingerprint": "chrome"}}, "transport": {"type": "quic"}})",
      R"({"type": "trojan", "tag": "d", )" + head +
          R"(, "password": "p", "tls": {"enabled": true, "insecure": false}, "transport": {"type": "quic"}})",
  };
  for (const auto& o : converted) {
    auto r = check(o);
    EXPECT_EQ(r.status.code, 0) << o << r.err;
  }
  struct Bad {
    std::string outbound;
    std::string error;
  };
  std::vector<Bad> bad = {
      {R"({"type": "vless", )" + head + R"(, "uuid": ")" + kUuid +
           R"(", "tls": {"enabled": true, "reality": {"enabled": true, "public_key": "k"}}, "transport": {"type": "quic"}})",
       "transport quic: tls.reality: not supported over QUIC"},
      {R"({"type": "vmess", )" + head + R"(, "uuid": ")" + kUuid +
           R"(", "tls": {"enabled": true, "max_version": "1.2"}, "transport": {"type": "quic"}})",
       "transport quic: tls.max_version: QUIC needs TLS 1.3"},
      {R"({"type": "vmess", )" + head + R"(, "uuid": ")" + kUuid + R"(", "transport": {"type": "quic", "path": "/"}})",
       "outbounds[0].transport: unknown field \"path\""},
  };
  for (const auto& b : bad) {
    auto r = check(b.outbound);
    EXPECT_EQ(r.status.code, 1) << b.outbound;
    EXPECT_NE(r.err.find(b.error), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace zv::test::interop
