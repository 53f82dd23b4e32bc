// The hysteria (v1) outbound in the vesmark-core program against our own hysteria server
// (quic_servers/): TCP (plain HTTP, HTTPS, a large exact echo both ways), UDP with and without fragments,
// the XOR obfuscation, authentication as text or base64 bytes, refusals with their own log lines, broken
// servers, and the options `check` takes from the subscription converter.
#include <gtest/gtest.h>

#include "interop_support.hpp"
#include "quic_servers/quic_server.hpp"

namespace zv::test::interop {
namespace {

using quic::QuicServer;
using quic::QuicServerOptions;

QuicServerOptions server_options(std::string password = "pass-word") {
  const auto& certs = certificates();
  QuicServerOptions o;
  o.protocol = "hysteria";
  o.password = std::move(password);
  o.cert = certs.cert.string();
  o.key = certs.key.string();
  return o;
}

// What the converter writes for a Clash entry (no alpn: the protocol's own applies), plus `extra`.
std::string outbound(const QuicServer& server, const std::string& extra = R"(, "auth_str": "pass-word")") {
  return fmt::format(R"({{"type": "hysteria", "tag": "hy", "server": "127.0.0.1", "server_port": {},
      "tls": {{"enabled": true, "insecure": false, "server_name": "proxy.test"}}{}}})",
                     server.ports().front(), extra);
}

struct Core : CoreProcess {
  explicit Core(const std::string& outbound) : CoreProcess(VESMARK_CORE, outbound) {}
};

TEST(Hysteria, CarriesHttpHttpsAndUdpThroughOurServer) {
  Peers peers;
  HttpsPeer https;
  struct Case {
    const char* name;
    QuicServerOptions server;
    std::string extra;
  };
  auto obfs = server_options();
  obfs.obfs_password = "xor-pass";
  // "pass-word" as base64 bytes.
  std::vector<Case> cases = {
      {"auth_str", server_options(), R"(, "auth_str": "pass-word")"},
      {"auth as base64, rates", server_options(), R"(, "auth": "cGFzcy13b3Jk", "up_mbps": 200, "down_mbps": 400)"},
      {"obfs", obfs, R"(, "auth_str": "pass-word", "obfs": "xor-pass")"},
      {"empty auth", server_options(""), R"(, "auth_str": "")"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    QuicServer server(k.server);
    Core c(outbound(server, k.extra));
    ASSERT_TRUE(c.ok()) << c.terminal();
    auto r = c.get(peers, "/hello");
    EXPECT_EQ(r.out, "GET /hello") << r.err << c.log();
    auto s = curl({"-k", "-x", c.proxy(), fmt::format("https://127.0.0.1:{}/", https.port)});
    EXPECT_NE(s.out.find("s_server"), std::string::npos) << s.err << c.log();
    EXPECT_EQ(c.udp_echo(peers, "ping"), "ping") << c.log();
    // Larger than one datagram (and within what the SOCKS helper reads): fragments both ways.
    std::string big(1800, 'x');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(c.udp_echo(peers, big), big) << c.log();
    EXPECT_EQ(server.accepted_logins(), 1);  // one connection serves every request
    expect_clean_exit(c);
  }
}

TEST(Hysteria, LargeTransferArrivesExactBothWays) {
  Peers peers;
  QuicServer server(server_options());
  Core c(outbound(server, R"(, "auth_str": "pass-word", "up_mbps": 1000, "down_mbps": 1000)"));
  ASSERT_TRUE(c.ok()) << c.terminal();
  EXPECT_TRUE(echo_round_trip(c.port, peers.echo_port(), 64U << 20)) << c.log();
  expect_clean_exit(c);
}

TEST(Hysteria, RefusalsSayWhy) {
  Peers peers;
  {
    QuicServer server(server_options());
    Core c(outbound(server, R"(, "auth_str": "not-the-password")"));
    ASSERT_TRUE(c.ok()) << c.terminal();
    EXPECT_NE(c.get(peers, "/hello").out, "GET /hello");
    EXPECT_TRUE(log_shows(c, "authentication refused by the server: wrong password")) << c.log();
    EXPECT_GE(server.refused_logins(), 1);
    EXPECT_EQ(server.accepted_logins(), 0);
    expect_clean_exit(c);
  }
  {
    auto o = server_options();
    o.obfs_password = "right";
    QuicServer server(o);
    Core c(outbound(server, R"(, "auth_str": "pass-word", "obfs": "wrong")"));
    ASSERT_TRUE(c.ok()) << c.terminal();
    EXPECT_NE(c.get(peers, "/hello").out, "GET /hello");
    EXPECT_TRUE(log_shows(c, "a wrong obfs password looks the same")) << c.log();
    EXPECT_EQ(server.accepted_logins(), 0);
    EXPECT_GE(server.dropped_packets(), 1);
    expect_clean_exit(c);
  }
  {
    // A destination the server cannot reach: its own answer, not a login problem.
    QuicServer server(server_options());
    Core c(outbound(server));
    ASSERT_TRUE(c.ok()) << c.terminal();
    auto r = curl({"-x", c.proxy(), fmt::format("http://127.0.0.1:{}/", free_port())});
    EXPECT_NE(r.status.code, 0);
    EXPECT_TRUE(log_shows(c, "the server could not connect to")) << c.log();
    EXPECT_EQ(server.accepted_logins(), 1);
    expect_clean_exit(c);
  }
}

// A server that breaks the protocol or goes away mid-transfer: the connection ends with a clear error,
// the next one works again on a new QUIC connection, and the program ends with nothing leaked.
TEST(Hysteria, BrokenAnswersAndServersThatLeaveEndCleanly) {
  Peers peers;
  {
    auto o = server_options();
    o.misbehave = "oversized-answer";
    QuicServer server(o);
    Core c(outbound(server));
    ASSERT_TRUE(c.ok()) << c.terminal();
    EXPECT_NE(c.get(peers, "/hello").out, "GET /hello");
    EXPECT_TRUE(log_shows(c, "a malformed answer")) << c.log();
    expect_clean_exit(c);
  }
  {
    auto o = server_options();
    o.misbehave = "close-mid-stream";
    QuicServer server(o);
    Core c(outbound(server));
    ASSERT_TRUE(c.ok()) << c.terminal();
    EXPECT_FALSE(echo_round_trip(c.port, peers.echo_port(), 1U << 20));
    EXPECT_TRUE(log_shows(c, "going away")) << c.log();
    // The program logs in again for the next connection.
    EXPECT_EQ(c.get(peers, "/again").out, "GET /again") << c.log();
    EXPECT_EQ(server.accepted_logins(), 2);
    expect_clean_exit(c);
  }
  {
    // Malformed datagrams of the UDP session, and fragments adding up to more than a UDP packet holds,
    // before each answer: dropped, and the answers still come through.
    auto o = server_options();
    o.misbehave = "bad-datagrams";
    QuicServer server(o);
    Core c(outbound(server));
    ASSERT_TRUE(c.ok()) << c.terminal();
    EXPECT_EQ(c.udp_echo(peers, "ping"), "ping") << c.log();
    std::string big(1800, 'x');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(c.udp_echo(peers, big), big) << c.log();
    EXPECT_EQ(c.get(peers, "/hello").out, "GET /hello") << c.log();
    EXPECT_EQ(server.accepted_logins(), 1);
    expect_clean_exit(c);
  }
}

TEST(Hysteria, CheckTakesTheConverterFieldsAndNamesBadOnes) {
  TempDir dir;
  auto check = [&](const std::string& outbound) {
    auto path = dir.path() / "c.json";
    write_text(path, fmt::format(R"({{"outbounds": [{}]}})", outbound));
    auto r = run_command({VESMARK_CORE, "check", "-c", path.string()}, 120s);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : CommandOutput{};
  };
  // What the converter writes for a Clash entry and for a share link.
  std::vector<std::string> converted = {
      R"({"type": "hysteria", "tag": "a", "server": "h.example", "server_port": 443, "auth_str": "p",
          "up_mbps": 30, "down_mbps": 200, "obfs": "o",
          "tls": {"enabled": true, "insecure": true, "server_name": "s", "alpn": ["h3"],
                  "utls": {"enabled": true, "fingerprint": "chrome"}}})",
      R"({"type": "hysteria", "tag": "b", "server": "h.example", "server_port": 443,
          "tls": {"enabled": true, "insecure": false}})",
      R"({"type": "hysteria", "tag": "c", "server": "h.example", "server_port": 443, "up_mbps": 10,
          "down_mbps": 100, "auth_str": "", "tls": {"enabled": true, "insecure": false, "alpn": ["hysteria"]}})",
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
      {R"({"type": "hysteria", "server": "h", "server_port": 1, "auth": "not base64!"})", "outbounds[0].auth: not base64"},
      {R"({"type": "hysteria", "server": "h", "server_port": 1, "auth": "cA==", "auth_str": "p"})",
       "outbounds[0].auth: give either auth_str or auth"},
      {R"({"type": "hysteria", "server": "h", "server_port": 1, "up_mbps": "fast"})", "outbounds[0].up_mbps"},
      {R"({"type": "hysteria", "server": "h", "server_port": 1, "down_mbps": 0})", "outbounds[0].down_mbps"},
      {R"({"type": "hysteria", "server": "h", "server_port": 1, "obfs": {"type": "salamander"}})", "outbounds[0].obfs"},
      {R"({"type": "hysteria", "server": "h", "server_port": 1, "recv_window": 1})",
       "outbounds[0]: unknown field \"recv_window\""},
      {R"({"type": "hysteria", "server": "h"})", "missing server_port"},
      {R"({"type": "hysteria", "server": "h", "server_port": 1, "tls": {"enabled": true, "reality": {"enabled": true, "public_key": "k"}}})",
       "tls.reality: not supported over QUIC"},
  };
  for (const auto& b : bad) {
    auto r = check(b.outbound);
    EXPECT_EQ(r.status.code, 1) << b.outbound;
    EXPECT_NE(r.err.find(b.error), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace zv::test::interop
