// The tuic (v5) outbound against our own tuic server (quic_servers/): TCP (plain HTTP, HTTPS, a large
// exact echo both ways), UDP in both relay modes with and without fragments, heartbeat and dissociate,
// a refused login with its own log line, 0-RTT resumption (taken and refused), and the options `check`
// takes from the subscription converter.
#include <gtest/gtest.h>

#include "interop_support.hpp"
#include "quic_servers/quic_server.hpp"

namespace zv::test::interop {
namespace {

using quic::QuicServer;
using quic::QuicServerOptions;

constexpr const char* kUuid = "2dd61d93-75d8-4da4-ac0e-6aece7eac365";

QuicServerOptions tuic_server() {
  const auto& certs = certificates();
  QuicServerOptions o;
  o.protocol = "tuic";
  o.uuid = kUuid;
  o.password = "tuic-pass";
  o.cert = certs.cert.string();
  o.key = certs.key.string();
  return o;
}

std::string outbound(const QuicServer& server, const std::string& extra = {}, const std::string& password = "tuic-pass") {
  return fmt::format(R"({{"type": "tuic", "tag": "tuic", "server": "127.0.0.1", "server_port": {}, "uuid": "{}",
      "password": "{}", "tls": {{"enabled": true, "server_name": "proxy.test", "alpn": ["h3"]}}{}}})",
                     server.ports().front(), kUuid, password, extra);
}

TEST(Tuic, CarriesHttpHttpsAndUdpInBothRelayModes) {
  Peers peers;
  uint16_t https_port = free_port();
  const auto& certs = certificates();
  auto https = Server::start({"openssl", "s_server", "-quiet", "-www", "-accept", std::to_string(https_port), "-cert",
                              certs.cert.string(), "-key", certs.key.string()},
                             https_port);
  struct Case {
    const char* name;
    std::string extra;
  };
  std::vector<Case> cases = {
      {"native, bbr", R"(, "udp_relay_mode": "native", "congestion_control": "bbr", "heartbeat": "200ms")"},
      {"quic, cubic", R"(, "udp_relay_mode": "quic", "congestion_control": "cubic", "heartbeat": "200ms")"},
      {"default mode, new_reno", R"(, "udp_relay_mode": "", "congestion_control": "new_reno", "heartbeat": "200ms")"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    QuicServer server(tuic_server());
    Client c(outbound(server, k.extra));
    ASSERT_TRUE(c.ok());
    auto r = c.get(peers, "/hello");
    EXPECT_EQ(r.out, "GET /hello") << r.err << c.log();
    auto s = curl({"-k", "-x", c.proxy(), fmt::format("https://127.0.0.1:{}/", https_port)});
    EXPECT_NE(s.out.find("s_server"), std::string::npos) << s.err << c.log();
    EXPECT_EQ(c.udp_echo(peers, "ping"), "ping") << c.log();
    std::string big(1800, 'x');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(c.udp_echo(peers, big), big) << c.log();
    EXPECT_EQ(server.accepted_logins(), 1);
    // The association ended with its SOCKS control connection: the server heard Dissociate; and the
    // heartbeat runs while the connection lives.
    for (int i = 0; i < 250 && (server.dissociations() < 1 || server.heartbeats() < 1); ++i) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(server.dissociations(), 1);
    EXPECT_GE(server.heartbeats(), 1);
  }
}

TEST(Tuic, LargeTransferArrivesExactBothWays) {
  Peers peers;
  QuicServer server(tuic_server());
  Client c(outbound(server));
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(echo_round_trip(c.engine->port(), peers.echo_port(), 64U << 20)) << c.log();
}

TEST(Tuic, AWrongPasswordIsRefusedAndSaysSo) {
  Peers peers;
  QuicServer server(tuic_server());
  Client c(outbound(server, "", "wrong"));
  ASSERT_TRUE(c.ok());
  EXPECT_NE(c.get(peers, "/hello").out, "GET /hello");
  EXPECT_TRUE(log_shows(c, "authentication failed")) << c.log();
  EXPECT_EQ(server.accepted_logins(), 0);
  EXPECT_GE(server.refused_logins(), 1);
}

// A second connection to a server resumes with the ticket the first one left and sends its Connect
// (and the bytes behind it) in 0-RTT; a server that refuses the early data still gets everything, sent
// again after the handshake; without the option nothing goes early.
TEST(Tuic, ZeroRttSendsTheFirstStreamEarlyAndFallsBackWhenRefused) {
  Peers peers;
  struct Case {
    const char* name;
    const char* misbehave;
    bool zero_rtt;
    bool early;  // the server took the resumed connection's early data
  };
  std::vector<Case> cases = {
      {"off", "", false, false},
      {"accepted", "", true, true},
      {"refused", "refuse-early-data", true, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto o = tuic_server();
    o.misbehave = k.misbehave;
    QuicServer server(o);
    std::string extra = fmt::format(R"(, "zero_rtt_handshake": {})", k.zero_rtt);
    {
      // No ticket yet: a full handshake, which leaves one.
      Client c(outbound(server, extra));
      ASSERT_TRUE(c.ok());
      EXPECT_EQ(c.get(peers, "/first").out, "GET /first") << c.log();
    }
    EXPECT_EQ(server.early_data_bytes(), 0);
    Client c(outbound(server, extra));
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.get(peers, "/second").out, "GET /second") << c.log();
    EXPECT_TRUE(echo_round_trip(c.engine->port(), peers.echo_port(), 1U << 20)) << c.log();
    EXPECT_EQ(c.udp_echo(peers, "ping"), "ping") << c.log();
    // Whether the stream's bytes also left before the handshake ended depends on how fast loopback
    // answers; the server taking the early data is what the option decides.
    EXPECT_EQ(server.early_data_accepted() > 0, k.early);
    if (!k.early) {
      EXPECT_EQ(server.early_data_bytes(), 0);
    }
    // Refused means it was tried: the client did resume and send early.
    EXPECT_EQ(server.early_data_refused() > 0, std::string(k.misbehave) == "refuse-early-data");
    EXPECT_EQ(server.accepted_logins(), 2);
  }
}

TEST(Tuic, CheckTakesTheConverterFieldsAndNamesBadOnes) {
  std::string converted = fmt::format(R"({{"type": "tuic", "tag": "n", "server": "h.example", "server_port": 443,
      "uuid": "{}", "password": "p", "congestion_control": "bbr", "udp_relay_mode": "native",
      "zero_rtt_handshake": false, "heartbeat": "10s",
      "tls": {{"enabled": true, "insecure": true, "server_name": "s", "alpn": ["h3"],
               "utls": {{"enabled": true, "fingerprint": "chrome"}}}}}})",
                                      kUuid);
  auto good = build_engine(fmt::format(R"({{"outbounds": [{}]}})", converted));
  EXPECT_TRUE(good) << (good ? "" : good.error());
  std::string early = converted;
  early.replace(early.find("\"zero_rtt_handshake\": false"), 27, "\"zero_rtt_handshake\": true");
  auto zero_rtt = build_engine(fmt::format(R"({{"outbounds": [{}]}})", early));
  EXPECT_TRUE(zero_rtt) << (zero_rtt ? "" : zero_rtt.error());
  std::string head = fmt::format(R"("type": "tuic", "server": "h", "server_port": 1, "uuid": "{}", "password": "p")", kUuid);
  struct Bad {
    std::string fields;
    std::string error;
  };
  std::vector<Bad> bad = {
      {R"(, "congestion_control": "vegas")", "outbounds[0].congestion_control: unknown congestion control \"vegas\""},
      {R"(, "udp_relay_mode": "tcp")", "outbounds[0].udp_relay_mode: unknown relay mode \"tcp\""},
      {R"(, "heartbeat": "often")", "outbounds[0].heartbeat"},
      {R"(, "zero_rtt_handshake": "yes")", "outbounds[0].zero_rtt_handshake"},
      {R"(, "tls": {"enabled": true, "bogus": 1})", "outbounds[0].tls: unknown field \"bogus\""},
  };
  for (const auto& b : bad) {
    auto r = build_engine(fmt::format(R"({{"outbounds": [{{{}{}}}]}})", head, b.fields));
    ASSERT_FALSE(r) << b.fields;
    EXPECT_NE(r.error().find(b.error), std::string::npos) << r.error();
  }
  auto no_uuid = build_engine(R"({"outbounds": [{"type": "tuic", "server": "h", "server_port": 1, "uuid": "x", "password": "p"}]})");
  ASSERT_FALSE(no_uuid);
  EXPECT_NE(no_uuid.error().find("outbounds[0].uuid: not a UUID"), std::string::npos) << no_uuid.error();
}

}  // namespace
}  // namespace zv::test::interop
