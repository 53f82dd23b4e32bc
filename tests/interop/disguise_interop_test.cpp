// anytls and shadowtls against servers of ours written apart from the engine's clients: curl and raw
// TCP go through our mixed inbound and the outbound under test; shadowtls borrows a TLS site's handshake
// and carries shadowsocks to Debian's ss-server, paired the way the subscription converter pairs them.
// Wrong passwords and broken server frames must end only the connection they touch, with a clear log line.
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "disguise_servers.hpp"
#include "engine/engine.hpp"
#include "engine_fixture.hpp"
#include "interop_support.hpp"
#include "peers.hpp"

using namespace zv;
using namespace zv::test;
using namespace zv::test::interop;
using namespace std::chrono_literals;

namespace {

// The pair the converter writes for a shadowsocks node with the shadow-tls plugin.
std::string shadowtls_pair(int version, uint16_t port, const std::string& password) {
  return fmt::format(R"({{"type": "shadowsocks", "tag": "A", "method": "aes-128-gcm", "password": "ss-pw",
                          "detour": "A_shadowtls"}},
                        {{"type": "shadowtls", "tag": "A_shadowtls", "server": "127.0.0.1", "server_port": {},
                          "version": {}, "password": "{}",
                          "tls": {{"enabled": true, "server_name": "proxy.test"}}}})",
                     port, version, password);
}

std::string anytls_outbound(uint16_t port, const std::string& password, const std::string& extra = "") {
  return fmt::format(R"({{"type": "anytls", "tag": "any", "server": "127.0.0.1", "server_port": {},
                          "password": "{}", "tls": {{"enabled": true, "server_name": "proxy.test"}}{}}})",
                     port, password, extra);
}

struct SsServer {
  uint16_t port = free_port();
  Server server;
  SsServer() {
    server = Server::start({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "ss-pw", "-m",
                            "aes-128-gcm"},
                           port);
  }
};

// Until `cond` holds or a generous while passes.
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 200 && !cond(); ++i) std::this_thread::sleep_for(50ms);
  return cond();
}

}  // namespace

TEST(ShadowTls, VersionsOneAndTwoCarryShadowsocksBehindASitesHandshake) {
  if (!have("ss-server")) GTEST_SKIP() << "ss-server (shadowsocks-libev) is not installed";
  const auto& certs = certificates();
  Peers peers;
  SsServer ss;
  // Version 1 needs a handshake the server can see end (TLS 1.2); versions 2 and 3 work over TLS 1.3.
  for (auto [version, site_max] : {std::pair{1, TLS1_2_VERSION}, std::pair{2, 0}, std::pair{3, 0}}) {
    SCOPED_TRACE(version);
    TlsSite site(certs.cert.string(), certs.key.string(), site_max);
    ShadowTlsServer server(version, "stls-pw", site.port(), ss.port);
    Client c(shadowtls_pair(version, server.port(), "stls-pw"));
    ASSERT_TRUE(c.ok());
    for (int i = 0; i < 2; ++i) {
      auto r = c.get(peers, "/hello");
      EXPECT_EQ(r.out, "GET /hello") << r.err << c.log();
    }
    EXPECT_EQ(server.authenticated.load(), 2);
    // The site finishes its side of the handshake on its own thread.
    EXPECT_TRUE(eventually([&] { return site.handshakes.load() == 2; })) << site.handshakes.load();

    // A larger upload and answer through the echo peer arrive exact.
    asio::io_context io;
    auto s = socks_to(io, c.engine->port(), peers.echo_port());
    std::string blob(300000, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(blob.data()), static_cast<int>(blob.size()));
    std::thread writer([&] { asio::write(s, asio::buffer(blob)); });
    std::string back(blob.size(), '\0');
    boost::system::error_code ec;
    asio::read(s, asio::buffer(back), ec);
    writer.join();
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(back == blob);
  }
}

// With a wrong password the shadowtls server takes us for a browser and keeps relaying to the site, whose
// TLS cannot read our data: the request fails, and the log says where.
// Version 2 cannot tell: the site's TLS fails to read our data, which the log shows on the shadowsocks
// node. Version 3 knows at the handshake that the server did not prove the password, and says so.
TEST(ShadowTls, AWrongPasswordNeverReachesTheDataServer) {
  if (!have("ss-server")) GTEST_SKIP() << "ss-server (shadowsocks-libev) is not installed";
  const auto& certs = certificates();
  Peers peers;
  SsServer ss;
  struct Case {
    int version;
    std::string error;
  } cases[] = {
      {2, "outbound/shadowsocks[A]"},
      {3, "outbound/shadowtls[A_shadowtls]: the server did not prove it knows the password (wrong password"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.version);
    TlsSite site(certs.cert.string(), certs.key.string());
    ShadowTlsServer server(k.version, "right", site.port(), ss.port);
    Client c(shadowtls_pair(k.version, server.port(), "wrong"));
    ASSERT_TRUE(c.ok());
    auto r = c.get(peers, "/hello");
    EXPECT_NE(r.out, "GET /hello");
    EXPECT_EQ(server.authenticated.load(), 0);
    EXPECT_TRUE(eventually([&] { return c.log().find(k.error) != std::string::npos; })) << c.log();
  }
}

TEST(Anytls, SequentialConnectionsShareASessionWhoseFirstPacketsArePadded) {
  const auto& certs = certificates();
  Peers peers;
  AnytlsServer server(certs.cert.string(), certs.key.string(), {.password = "any-pw"});
  // Sessions are kept per event loop: one loop, so every connection may take the idle one.
  Client c(anytls_outbound(server.port(), "any-pw"), 1);
  ASSERT_TRUE(c.ok());
  for (int i = 0; i < 3; ++i) {
    auto r = c.get(peers, "/hello");
    EXPECT_EQ(r.out, "GET /hello") << r.err << c.log();
    // The stream's end reaches the server before the next one starts, so the session is idle again.
    EXPECT_TRUE(eventually([&] { return server.finished.load() == i + 1; }));
  }
  EXPECT_EQ(server.streams.load(), 3);
  EXPECT_EQ(server.sessions.load(), 1);

  // The default scheme: a login padded by 30 bytes, then a first packet of 100 to 400 bytes (settings,
  // the stream's opening and its destination, padded with a waste frame).
  EXPECT_EQ(server.login_paddings(), std::vector<size_t>{30});
  auto records = server.first_session_records();
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0], 32u + 2 + 30);
  EXPECT_GE(records[1], 100u);
  EXPECT_LE(records[1], 400u);
}

TEST(Anytls, ThePaddingSchemeTheServerSendsShapesTheNextSession) {
  const auto& certs = certificates();
  Peers peers;
  AnytlsServer server(certs.cert.string(), certs.key.string(),
                      {.password = "pw", .padding_scheme = "stop=3\n0=10-10\n1=700-700\n2=50-50",
                       .one_stream_per_session = true});
  Client c(anytls_outbound(server.port(), "pw"));
  ASSERT_TRUE(c.ok());
  for (int i = 0; i < 2; ++i) {
    auto r = c.get(peers, "/hello");
    EXPECT_EQ(r.out, "GET /hello") << r.err << c.log();
    EXPECT_TRUE(eventually([&] { return server.finished.load() == i + 1; }));
  }
  EXPECT_EQ(server.sessions.load(), 2);
  EXPECT_EQ(server.login_paddings(), (std::vector<size_t>{30, 10}));
}

TEST(Anytls, BulkTransferBothWaysArrivesExact) {
  const auto& certs = certificates();
  Peers peers;
  AnytlsServer server(certs.cert.string(), certs.key.string(), {.password = "pw"});
  Client c(anytls_outbound(server.port(), "pw"));
  ASSERT_TRUE(c.ok());
  asio::io_context io;
  auto s = socks_to(io, c.engine->port(), peers.echo_port());
  std::string blob(2 << 20, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(blob.data()), static_cast<int>(blob.size()));
  std::thread writer([&] { asio::write(s, asio::buffer(blob)); });
  std::string back(blob.size(), '\0');
  boost::system::error_code ec;
  asio::read(s, asio::buffer(back), ec);
  writer.join();
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(back == blob);
}

TEST(Anytls, AWrongPasswordOrABrokenFrameEndsTheConnectionWithAClearLine) {
  const auto& certs = certificates();
  Peers peers;
  struct Case {
    AnytlsServerOptions server;
    std::string error;
  } cases[] = {
      {{.password = "right"}, "the server closed the connection without answering (wrong password"},
      {{.password = "wrong", .spoil_first_answer = true}, "unknown command 99"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.error);
    AnytlsServer server(certs.cert.string(), certs.key.string(), k.server);
    Client c(anytls_outbound(server.port(), "wrong"));
    ASSERT_TRUE(c.ok());
    auto r = c.get(peers, "/hello");
    EXPECT_NE(r.out, "GET /hello");
    EXPECT_TRUE(eventually([&] { return c.log().find(k.error) != std::string::npos; })) << c.log() << r.err << r.out;
    // The engine still serves: the next request fails the same way and nothing hangs.
    auto again = c.get(peers, "/hello");
    EXPECT_NE(again.out, "GET /hello");
  }
}

namespace {

constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

std::string uuid_bytes() {
  std::string hex(kUuid);
  std::erase(hex, '-');
  return *zv::hex_decode(hex);
}

std::string reality_vless(uint16_t port, const std::string& public_key, const std::string& short_id) {
  return fmt::format(R"({{"type": "vless", "tag": "r", "server": "127.0.0.1", "server_port": {}, "uuid": "{}",
                          "tls": {{"enabled": true, "insecure": false, "server_name": "proxy.test",
                                   "utls": {{"enabled": true, "fingerprint": "chrome"}},
                                   "reality": {{"enabled": true, "public_key": "{}", "short_id": "{}"}}}}}})",
                     port, kUuid, public_key, short_id);
}

std::string x25519_private_key() {
  std::string k(32, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(k.data()), 32);
  return k;
}

}  // namespace

TEST(Reality, VlessReachesTheServerThatProvesTheSharedKey) {
  const auto& certs = certificates();
  Peers peers;
  RealityServer server(certs.cert.string(), certs.key.string(), x25519_private_key(), *zv::hex_decode("0123abcd"),
                       uuid_bytes());
  Client c(reality_vless(server.port(), server.public_key(), "0123abcd"));
  ASSERT_TRUE(c.ok());
  for (int i = 0; i < 2; ++i) {
    auto r = c.get(peers, "/hello");
    EXPECT_EQ(r.out, "GET /hello") << r.err << c.log();
  }
  EXPECT_EQ(server.authenticated.load(), 2);
  EXPECT_EQ(server.fallbacks.load(), 0);

  asio::io_context io;
  auto s = socks_to(io, c.engine->port(), peers.echo_port());
  std::string blob(1 << 20, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(blob.data()), static_cast<int>(blob.size()));
  std::thread writer([&] { asio::write(s, asio::buffer(blob)); });
  std::string back(blob.size(), '\0');
  boost::system::error_code ec;
  asio::read(s, asio::buffer(back), ec);
  writer.join();
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(back == blob);
}

// The server cannot open our session id (another key) or does not know our short id: it answers as the
// ordinary site, whose certificate carries no proof of the shared key, and the client refuses it.
TEST(Reality, AWrongPublicKeyOrShortIdIsRefusedAtTheCertificate) {
  const auto& certs = certificates();
  Peers peers;
  RealityServer server(certs.cert.string(), certs.key.string(), x25519_private_key(), *zv::hex_decode("0123abcd"),
                       uuid_bytes());
  RealityServer other(certs.cert.string(), certs.key.string(), x25519_private_key(), "", uuid_bytes());
  struct Case {
    std::string public_key, short_id;
  } cases[] = {{other.public_key(), "0123abcd"}, {server.public_key(), "0123abce"}};
  int fallbacks = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.short_id);
    Client c(reality_vless(server.port(), k.public_key, k.short_id));
    ASSERT_TRUE(c.ok());
    auto r = c.get(peers, "/hello");
    EXPECT_NE(r.out, "GET /hello");
    EXPECT_TRUE(eventually([&] { return c.log().find("reality: the server's certificate is not signed with the shared key") != std::string::npos; }))
        << c.log();
    EXPECT_EQ(server.fallbacks.load(), ++fallbacks);
  }
  EXPECT_EQ(server.authenticated.load(), 0);
}

TEST(DisguisedProtocols, CheckAcceptsTheConvertersFieldsAndRefusesMalformedOnesWithAPath) {
  // What the converter writes for these nodes.
  std::vector<std::string> accepted = {
      shadowtls_pair(1, 443, ""),
      shadowtls_pair(2, 443, "pw"),
      shadowtls_pair(3, 443, "pw"),
      R"({"type": "anytls", "tag": "a", "server": "h", "server_port": 443, "password": "p",
          "idle_session_check_interval": "30s", "idle_session_timeout": "1m", "min_idle_session": 2,
          "tls": {"enabled": true, "insecure": false, "server_name": "h", "alpn": ["h2"]}})",
      reality_vless(443, "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0", ""),
  };
  for (const auto& o : accepted) {
    auto e = build_engine(fmt::format(R"({{"outbounds": [{}]}})", o));
    EXPECT_TRUE(e) << (e ? "" : e.error()) << o;
  }
  struct Case {
    std::string outbound, error;
  } refused[] = {
      {R"({"type": "shadowtls", "tag": "s", "server": "h", "server_port": 1, "version": 4, "tls": {"enabled": true}})",
       "outbounds[0].version"},
      {R"({"type": "shadowtls", "tag": "s", "server": "h", "server_port": 1, "version": 2, "password": "p"})",
       "needs tls enabled"},
      {R"({"type": "shadowtls", "tag": "s", "server": "h", "server_port": 1, "version": 2, "tls": {"enabled": true}})",
       "needs a password"},
      {R"({"type": "shadowsocks", "tag": "s", "method": "aes-128-gcm", "password": "p"})", "missing server address"},
      {R"({"type": "anytls", "tag": "a", "server": "h", "server_port": 1, "tls": {"enabled": true}})",
       "missing password"},
      {R"({"type": "anytls", "tag": "a", "server": "h", "server_port": 1, "password": "p", "tls": {"enabled": true},
          "idle_session_timeout": "soon"})",
       "outbounds[0].idle_session_timeout"},
      {R"({"type": "vless", "tag": "v", "server": "h", "server_port": 1, "uuid": "b831381d-6324-4d53-ad4f-8cda48b30811",
          "tls": {"enabled": true, "reality": {"enabled": true, "public_key": "short", "short_id": "01"}}})",
       "tls.reality.public_key"},
      {R"({"type": "vless", "tag": "v", "server": "h", "server_port": 1, "uuid": "b831381d-6324-4d53-ad4f-8cda48b30811",
          "tls": {"enabled": true, "reality": {"enabled": true, "public_key": "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0",
          "short_id": "xyz"}}})",
       "tls.reality.short_id"},
      {R"({"type": "anytls", "tag": "a", "server": "h", "server_port": 1, "password": "p", "tls": {"enabled": true},
          "udp": true})",
       "unknown field \"udp\""},
  };
  for (const auto& k : refused) {
    SCOPED_TRACE(k.outbound);
    auto e = build_engine(fmt::format(R"({{"outbounds": [{}]}})", k.outbound));
    ASSERT_FALSE(e);
    EXPECT_NE(e.error().find(k.error), std::string::npos) << e.error();
  }

  // A shadowsocks node without a server must ride a shadowtls detour; any other detour is refused at start.
  auto e = build_engine(R"({"outbounds": [
      {"type": "shadowsocks", "tag": "s", "method": "aes-128-gcm", "password": "p", "detour": "t"},
      {"type": "trojan", "tag": "t", "server": "127.0.0.1", "server_port": 1, "password": "p"}]})");
  ASSERT_TRUE(e) << e.error();
  auto started = (*e)->start();
  EXPECT_FALSE(started);
  if (!started) {
    EXPECT_NE(started.error().find("only a shadowtls detour carries the server"), std::string::npos) << started.error();
  }
  (void)(*e)->close();
}
