// The hysteria2 outbound against our own hysteria2 server (quic_servers/): TCP (plain HTTP, HTTPS, a
// large exact echo both ways), UDP with and without fragments, salamander, port hopping, refusals with
// their own log lines, the options `check` takes from the subscription converter, and the faults of a
// broken server it must survive as tuic must (a server leaving mid-transfer, bad datagrams).
#include <gtest/gtest.h>

#include "interop_support.hpp"
#include "lossy_link.hpp"
#include "quic_servers/quic_server.hpp"

namespace zv::test::interop {
namespace {

using quic::QuicServer;
using quic::QuicServerOptions;

QuicServerOptions server_options(std::string password = "pass-word") {
  const auto& certs = certificates();
  QuicServerOptions o;
  o.password = std::move(password);
  o.cert = certs.cert.string();
  o.key = certs.key.string();
  return o;
}

std::string outbound(const QuicServer& server, const std::string& extra = {},
                     const std::string& password = "pass-word") {
  return fmt::format(R"({{"type": "hysteria2", "tag": "hy2", "server": "127.0.0.1", "server_port": {},
      "password": "{}", "tls": {{"enabled": true, "server_name": "proxy.test", "alpn": ["h3"]}}{}}})",
                     server.ports().front(), password, extra);
}

TEST(Hysteria2, CarriesHttpHttpsAndUdpThroughOurServer) {
  Peers peers;
  HttpsPeer https;
  struct Case {
    const char* name;
    QuicServerOptions server;
    std::string extra;
  };
  auto obfs = server_options();
  obfs.obfs_password = "salt-pass";
  auto limited = server_options();
  limited.cc_rx = "auto";
  std::vector<Case> cases = {
      {"plain", server_options(), ""},
      {"salamander", obfs, R"(, "obfs": {"type": "salamander", "password": "salt-pass"})"},
      {"rates", server_options(), R"(, "up_mbps": 200, "down_mbps": 400)"},
      {"rates, server picks", limited, R"(, "up_mbps": 200, "down_mbps": 400)"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    QuicServer server(k.server);
    Client c(outbound(server, k.extra));
    ASSERT_TRUE(c.ok());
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
  }
}

TEST(Hysteria2, LargeTransferArrivesExactBothWays) {
  Peers peers;
  QuicServer server(server_options());
  Client c(outbound(server));
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(echo_round_trip(c.engine->port(), peers.echo_port(), 64U << 20)) << c.log();
}

TEST(Hysteria2, ManyConnectionsAtOnceShareOneLogin) {
  Peers peers;
  QuicServer server(server_options());
  Client c(outbound(server));
  ASSERT_TRUE(c.ok());
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([&] {
      if (echo_round_trip(c.engine->port(), peers.echo_port(), 256U << 10)) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 12) << c.log();
  EXPECT_EQ(server.accepted_logins(), 1);
}

TEST(Hysteria2, RefusalsSayWhy) {
  Peers peers;
  {
    QuicServer server(server_options());
    Client c(outbound(server, "", "not-the-password"));
    ASSERT_TRUE(c.ok());
    EXPECT_NE(c.get(peers, "/hello").out, "GET /hello");
    EXPECT_TRUE(log_shows(c, "authentication refused by the server (HTTP status 404): wrong password?")) << c.log();
    EXPECT_GE(server.refused_logins(), 1);
  }
  {
    auto o = server_options();
    o.obfs_password = "right";
    QuicServer server(o);
    Client c(outbound(server, R"(, "obfs": {"type": "salamander", "password": "wrong"})"));
    ASSERT_TRUE(c.ok());
    EXPECT_NE(c.get(peers, "/hello").out, "GET /hello");
    EXPECT_TRUE(log_shows(c, "a wrong obfs password looks the same")) << c.log();
    EXPECT_EQ(server.accepted_logins(), 0);
    EXPECT_GE(server.dropped_packets(), 1);
  }
  {
    // A certificate that does not name the server.
    QuicServer server(server_options());
    Client c(fmt::format(R"({{"type": "hysteria2", "tag": "hy2", "server": "127.0.0.1", "server_port": {},
        "password": "pass-word", "tls": {{"enabled": true, "server_name": "other.test"}}}})",
                         server.ports().front()));
    ASSERT_TRUE(c.ok());
    EXPECT_NE(c.get(peers, "/hello").out, "GET /hello");
    EXPECT_TRUE(log_shows(c, "certificate verify failed")) << c.log();
  }
  {
    // A destination the server cannot reach: its own answer, not a login problem.
    QuicServer server(server_options());
    Client c(outbound(server));
    ASSERT_TRUE(c.ok());
    auto r = curl({"-x", c.proxy(), fmt::format("http://127.0.0.1:{}/", free_port())});
    EXPECT_NE(r.status.code, 0);
    EXPECT_TRUE(log_shows(c, "the server could not connect to")) << c.log();
  }
}

TEST(Hysteria2, HopsOverTheServerPorts) {
  Peers peers;
  auto o = server_options();
  o.ports = 4;
  QuicServer server(o);
  const auto& p = server.ports();
  // Our server's ports are whatever the system gave; list each as its own range.
  std::string ranges;
  for (auto port : p) ranges += fmt::format("{}\"{}\"", ranges.empty() ? "" : ", ", port);
  Client c(outbound(server, fmt::format(R"(, "server_ports": [{}], "hop_interval": "1s")", ranges)));
  ASSERT_TRUE(c.ok());
  for (int i = 0; i < 100 && server.ports_seen() < 2; ++i) {
    EXPECT_EQ(c.get(peers, "/hello").out, "GET /hello") << c.log();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(server.ports_seen(), 2U);
  EXPECT_EQ(server.accepted_logins(), 1);  // hopping keeps the connection
}

TEST(Hysteria2, CheckTakesTheConverterFieldsAndNamesBadOnes) {
  // What the subscription converter writes for a hysteria2 entry, link or INI line.
  std::string converted = R"({"type": "hysteria2", "tag": "n", "server": "h.example", "server_port": 443,
      "password": "p", "up_mbps": 10, "down_mbps": 100, "server_ports": ["20000:30000"],
      "obfs": {"type": "salamander", "password": "o"},
      "tls": {"enabled": true, "insecure": false, "server_name": "s", "alpn": ["h3"],
              "utls": {"enabled": true, "fingerprint": "chrome"}}})";
  auto good = build_engine(fmt::format(R"({{"outbounds": [{}]}})", converted));
  EXPECT_TRUE(good) << (good ? "" : good.error());
  struct Bad {
    std::string outbound;
    std::string error;
  };
  std::vector<Bad> bad = {
      {R"({"type": "hysteria2", "server": "h", "server_port": 1, "password": "p", "obfs": {"type": "xor", "password": "o"}})",
       "outbounds[0].obfs.type: unknown obfuscation \"xor\""},
      {R"({"type": "hysteria2", "server": "h", "server_port": 1, "password": "p", "obfs": {"type": "salamander"}})",
       "outbounds[0].obfs.password: missing obfs password"},
      {R"({"type": "hysteria2", "server": "h", "server_port": 1, "password": "p", "server_ports": ["30000:20000"]})",
       "outbounds[0].server_ports[0]: not a port range"},
      {R"({"type": "hysteria2", "server": "h", "server_port": 1, "password": "p", "up_mbps": "fast"})",
       "outbounds[0].up_mbps"},
      {R"({"type": "hysteria2", "server": "h", "server_port": 1, "password": "p", "obfs": {"type": "salamander", "password": "o", "x": 1}})",
       "outbounds[0].obfs: unknown field \"x\""},
      {R"({"type": "hysteria2", "server": "h", "server_port": 1})", "missing password"},
      {R"({"type": "hysteria2", "server": "h", "server_port": 1, "password": "p", "tls": {"enabled": true, "reality": {"enabled": true, "public_key": "k"}}})",
       "tls.reality: not supported over QUIC"},
  };
  for (const auto& b : bad) {
    auto r = build_engine(fmt::format(R"({{"outbounds": [{}]}})", b.outbound));
    ASSERT_FALSE(r) << b.outbound;
    EXPECT_NE(r.error().find(b.error), std::string::npos) << r.error();
  }
}

}  // namespace
}  // namespace zv::test::interop

namespace zv::test::interop {
namespace {

// The servers in a namespace of their own behind a link that drops 2% of the packets each way and
// delays each by 50 ms; the engine in another namespace. Both namespaces are made here and removed
// afterwards. (bench/quic_lossy_bench carries more, at 2% and 10%, hysteria too.)
TEST(Hysteria2, TransferCompletesOverALossyDelayedLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  std::string why;
  auto link = LossyLink::make(2, 50, why);
  ASSERT_TRUE(link) << why;
  // Sockets belong to the namespace of the thread that makes them: the servers and the peers are made
  // in the far namespace.
  std::unique_ptr<Peers> peers;
  std::unique_ptr<QuicServer> hysteria2, tuic;
  link->in_far([&] {
    peers = std::make_unique<Peers>();
    auto o = server_options();
    o.listen = LossyLink::kFar;
    hysteria2 = std::make_unique<QuicServer>(o);
    o.protocol = "tuic";
    o.uuid = "2dd61d93-75d8-4da4-ac0e-6aece7eac365";
    tuic = std::make_unique<QuicServer>(o);
  });
  const std::string tls = R"("tls": {"enabled": true, "server_name": "proxy.test", "alpn": ["h3"]})";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"hysteria2", fmt::format(R"({{"type": "hysteria2", "tag": "q", "server": "{}", "server_port": {},
          "password": "pass-word", {}}})", LossyLink::kFar, hysteria2->ports().front(), tls)},
      {"hysteria2 at a fixed rate", fmt::format(R"({{"type": "hysteria2", "tag": "q", "server": "{}",
          "server_port": {}, "password": "pass-word", "up_mbps": 50, "down_mbps": 50, {}}})", LossyLink::kFar,
          hysteria2->ports().front(), tls)},
      {"tuic", fmt::format(R"({{"type": "tuic", "tag": "q", "server": "{}", "server_port": {},
          "uuid": "2dd61d93-75d8-4da4-ac0e-6aece7eac365", "password": "pass-word", {}}})", LossyLink::kFar,
          tuic->ports().front(), tls)},
  };
  for (const auto& [name, outbound] : cases) {
    SCOPED_TRACE(name);
    Client c(outbound, 0, {}, [](engine::EngineTuning& t) { t.connect_timeout = 20s; });
    ASSERT_TRUE(c.ok());
    EXPECT_TRUE(echo_round_trip(c.engine->port(), peers->echo_port(), 256U << 10)) << c.log();
  }
  EXPECT_GT(link->dropped(), 0U);  // the link did lose packets on the way
  hysteria2.reset();
  tuic.reset();
  peers.reset();
}

}  // namespace
}  // namespace zv::test::interop

namespace zv::test::interop {
namespace {

// hysteria2 and tuic against our server, for the faults both must survive alike.
struct Protocol {
  const char* name;
  QuicServerOptions server;
  std::string outbound;  // {} is the server's port
};

std::vector<Protocol> both_protocols() {
  auto tuic = server_options("tuic-pass");
  tuic.protocol = "tuic";
  tuic.uuid = "2dd61d93-75d8-4da4-ac0e-6aece7eac365";
  return {
      {"hysteria2", server_options(), R"({{"type": "hysteria2", "tag": "q", "server": "127.0.0.1", "server_port": {},
          "password": "pass-word", "tls": {{"enabled": true, "server_name": "proxy.test"}}}})"},
      {"tuic", tuic, R"({{"type": "tuic", "tag": "q", "server": "127.0.0.1", "server_port": {},
          "uuid": "2dd61d93-75d8-4da4-ac0e-6aece7eac365", "password": "tuic-pass",
          "tls": {{"enabled": true, "server_name": "proxy.test", "alpn": ["h3"]}}}})"},
  };
}

// A server that breaks the protocol or goes away mid-transfer: the connection ends with a clear error,
// and the next one works again on a new QUIC connection.
TEST(Hysteria2, BrokenAnswersAndServersThatLeaveEndCleanly) {
  Peers peers;
  {
    auto o = server_options();
    o.misbehave = "oversized-answer";
    QuicServer server(o);
    Client c(outbound(server));
    ASSERT_TRUE(c.ok());
    EXPECT_NE(c.get(peers, "/hello").out, "GET /hello");
    EXPECT_TRUE(log_shows(c, "a malformed answer")) << c.log();
  }
  // The server closes the whole connection once 64 KiB went to the client; tuic, whose login has no
  // answer, must notice as hysteria2 does.
  for (auto& k : both_protocols()) {
    SCOPED_TRACE(k.name);
    k.server.misbehave = "close-mid-stream";
    QuicServer server(k.server);
    Client c(fmt::format(fmt::runtime(k.outbound), server.ports().front()));
    ASSERT_TRUE(c.ok());
    EXPECT_FALSE(echo_round_trip(c.engine->port(), peers.echo_port(), 1U << 20));
    // The engine logs in again for the next connection.
    EXPECT_EQ(c.get(peers, "/again").out, "GET /again") << c.log();
    EXPECT_EQ(server.accepted_logins(), 2);
  }
}

// UDP datagrams of the association that are malformed, or whose fragments add up to more than a UDP
// packet holds, arrive before each answer: they are dropped, and the answers still come through.
TEST(Hysteria2, BadDatagramsAreDroppedAndTheAssociationGoesOn) {
  Peers peers;
  for (auto& k : both_protocols()) {
    SCOPED_TRACE(k.name);
    k.server.misbehave = "bad-datagrams";
    QuicServer server(k.server);
    Client c(fmt::format(fmt::runtime(k.outbound), server.ports().front()));
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.udp_echo(peers, "ping"), "ping") << c.log();
    std::string big(1800, 'x');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(c.udp_echo(peers, big), big) << c.log();
    // Nothing of it cost the connection.
    EXPECT_EQ(c.get(peers, "/hello").out, "GET /hello") << c.log();
    EXPECT_EQ(server.accepted_logins(), 1);
  }
}

}  // namespace
}  // namespace zv::test::interop
