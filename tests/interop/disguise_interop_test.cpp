// anytls and shadowtls against servers of ours written apart from the engine's clients: curl and raw
// TCP go through our mixed inbound and the outbound under test; shadowtls borrows a TLS site's handshake
// and carries shadowsocks to Debian's ss-server, paired the way the subscription converter pairs them.
// Wrong passwords and broken server frames must end only the connection they touch, with a clear log line.
// Last, a subscription of every disguised protocol goes through the real converter and core programs.
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "disguise_servers.hpp"
#include "engine/engine.hpp"
#include "engine_fixture.hpp"
#include "interop_support.hpp"
#include "peers.hpp"
#include "wireguard_responder.hpp"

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
// A version 3 server that knows the password but sends a record whose tag does not follow the chain, or
// ends the connection inside a record, ends only that connection: the next request goes through.
TEST(ShadowTls, AWrongPasswordOrABrokenServerRecordEndsTheConnectionWithAClearLine) {
  if (!have("ss-server")) GTEST_SKIP() << "ss-server (shadowsocks-libev) is not installed";
  const auto& certs = certificates();
  Peers peers;
  SsServer ss;
  struct Case {
    int version;
    std::string password;
    ShadowTlsSpoil spoil;
    std::string error;
  } cases[] = {
      {2, "wrong", ShadowTlsSpoil::none, "outbound/shadowsocks[A]"},
      {3, "wrong", ShadowTlsSpoil::none,
       "outbound/shadowtls[A_shadowtls]: the server did not prove it knows the password (wrong password"},
      {3, "right", ShadowTlsSpoil::bad_mac, "shadowtls: a record from the server does not authenticate (bad record MAC)"},
      {3, "right", ShadowTlsSpoil::truncated, "shadowtls: the connection ended inside a record"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.error);
    TlsSite site(certs.cert.string(), certs.key.string());
    ShadowTlsServer server(k.version, "right", site.port(), ss.port, k.spoil);
    Client c(shadowtls_pair(k.version, server.port(), k.password));
    ASSERT_TRUE(c.ok());
    auto r = c.get(peers, "/hello");
    EXPECT_NE(r.out, "GET /hello");
    EXPECT_TRUE(eventually([&] { return c.log().find(k.error) != std::string::npos; })) << c.log();
    if (k.spoil == ShadowTlsSpoil::none) {
      EXPECT_EQ(server.authenticated.load(), 0);
    } else {
      auto again = c.get(peers, "/again");
      EXPECT_EQ(again.out, "GET /again") << again.err << c.log();
      EXPECT_EQ(server.authenticated.load(), 2);
    }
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

// A subscription in the Clash form providers ship, mixing the disguised protocols (shadowsocks over
// shadowtls 3 and 2, vless with REALITY, anytls, WireGuard, trojan with a browser's hello) with plain
// shadowsocks and vmess: the real converter reads it as the client runs it, `vesmark-core check` takes
// the nodes, and the core then carries a request through each node, picked by the inbound it arrives
// on, to the loopback HTTP server behind each protocol's server (Debian's ss-server and trojan, our
// shadowtls, REALITY, anytls and WireGuard peers). Every TLS server's certificate is checked against
// the test CA.
TEST(DisguisedProtocols, AConvertedSubscriptionCarriesARequestThroughEachNodeOfTheRealCore) {
  if (!have("ss-server") || !have("trojan")) GTEST_SKIP() << "ss-server or trojan is not installed";
  namespace wg = zv::engine::wireguard;
  const auto& certs = certificates();
  Peers peers;
  SsServer ss;
  TlsSite site(certs.cert.string(), certs.key.string());
  ShadowTlsServer stls3(3, "stls-pw", site.port(), ss.port), stls2(2, "stls-pw", site.port(), ss.port);
  const std::string reality_key = x25519_private_key();
  RealityServer reality(certs.cert.string(), certs.key.string(), reality_key, *zv::hex_decode("0123abcd"),
                        uuid_bytes());
  AnytlsServer anytls(certs.cert.string(), certs.key.string(), {.password = "apw"});
  TrojanServer trojan;
  // The WireGuard peer ends the tunnel at 10.7.0.1 and takes its port 80 on to the HTTP server.
  const wg::Key wg_private = wg::random_private_key(), psk = wg::random_private_key();
  zv::engine::wireguard_responder::Responder wg_peer({"10.7.0.1/24"}, 80, wg::public_key(wg_private), psk, false,
                                                    peers.http_port());
  auto b64 = [](const wg::Key& k) { return base64_encode(std::string_view(reinterpret_cast<const char*>(k.data()), 32)); };

  TempDir dir("zv-subscription");
  write_text(dir.path() / "subscription.yaml",
             fmt::format(R"(proxies:
  - {{name: stls, type: ss, server: 127.0.0.1, port: {stls3}, cipher: aes-128-gcm, password: ss-pw, plugin: shadow-tls,
     client-fingerprint: chrome, plugin-opts: {{host: proxy.test, password: stls-pw, version: 3}}}}
  - {{name: stls2, type: ss, server: 127.0.0.1, port: {stls2}, cipher: aes-128-gcm, password: ss-pw, plugin: shadow-tls,
     plugin-opts: {{host: proxy.test, password: stls-pw, version: 2}}}}
  - {{name: vm, type: vmess, server: 127.0.0.1, port: 10086, uuid: {uuid}, alterId: 0, cipher: auto}}
  - {{name: real, type: vless, server: 127.0.0.1, port: {reality}, uuid: {uuid}, tls: true, servername: proxy.test,
     client-fingerprint: chrome, reality-opts: {{public-key: {public_key}, short-id: 0123abcd}}}}
  - {{name: any, type: anytls, server: 127.0.0.1, port: {anytls}, password: apw, sni: proxy.test,
     idle-session-timeout: 30, min-idle-session: 1}}
  - {{name: wg, type: wireguard, server: 127.0.0.1, port: {wg}, ip: 10.7.0.2, private-key: "{wg_private}",
     public-key: "{wg_public}", pre-shared-key: "{psk}", mtu: 1420, udp: true}}
  - {{name: tro, type: trojan, server: 127.0.0.1, port: {trojan}, password: tr0jan, sni: proxy.test,
     client-fingerprint: firefox}}
  - {{name: plain, type: ss, server: 127.0.0.1, port: {ss}, cipher: aes-128-gcm, password: ss-pw}}
)",
                         fmt::arg("stls3", stls3.port()), fmt::arg("stls2", stls2.port()), fmt::arg("uuid", kUuid),
                         fmt::arg("reality", reality.port()), fmt::arg("public_key", reality.public_key()),
                         fmt::arg("anytls", anytls.port()), fmt::arg("wg", wg_peer.port()),
                         fmt::arg("wg_private", b64(wg_private)), fmt::arg("wg_public", b64(wg_peer.public_key())),
                         fmt::arg("psk", b64(psk)), fmt::arg("trojan", trojan.port), fmt::arg("ss", ss.port)));
  // As the client runs them: the converter writes the nodes alone, the core's check takes them.
  auto converted = run_command({CORVELAY_SUB, (dir.path() / "subscription.yaml").string(), "--only-nodes", "--out", "-"}, 60s);
  ASSERT_TRUE(converted && converted->status.success()) << (converted ? converted->err : converted.error());
  auto outbounds = json::parse(converted->out);
  std::vector<std::string> types;
  for (const auto& o : outbounds) types.push_back(o["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"shadowsocks", "shadowtls", "shadowsocks", "shadowtls", "vmess", "vless",
                                             "anytls", "wireguard", "trojan", "shadowsocks"}))
      << converted->out;
  write_text(dir.path() / "nodes.json", json{{"outbounds", outbounds}}.dump());
  auto checked = run_command({VESMARK_CORE, "check", "-c", (dir.path() / "nodes.json").string()}, 60s);
  ASSERT_TRUE(checked && checked->status.success()) << (checked ? checked->out + checked->err : checked.error());

  // One inbound per node, and a request through each (the WireGuard peer forwards its own).
  struct Node {
    std::string tag, url;
    uint16_t port = free_port();
  };
  const std::string http = fmt::format("http://127.0.0.1:{}", peers.http_port());
  std::vector<Node> nodes = {{"stls", http + "/stls"}, {"stls2", http + "/stls2"}, {"real", http + "/real"},
                             {"any", http + "/any"},   {"wg", "http://10.7.0.1/wg"}, {"tro", http + "/tro"},
                             {"plain", http + "/plain"}};
  CoreProcess core(VESMARK_CORE, [&](const std::string& log, uint16_t first_port) {
    nodes[0].port = first_port;
    json config = {{"log", {{"level", "warn"}, {"output", log}}}, {"outbounds", outbounds}};
    for (const auto& n : nodes) {
      config["inbounds"].push_back({{"type", "mixed"}, {"tag", "in-" + n.tag}, {"listen", "127.0.0.1"}, {"listen_port", n.port}});
      config["route"]["rules"].push_back({{"inbound", json::array({"in-" + n.tag})}, {"outbound", n.tag}});
    }
    return config.dump();
  });
  ASSERT_TRUE(core.ok()) << core.log();
  for (const auto& n : nodes) {
    ASSERT_TRUE(wait_listening(n.port)) << n.tag;
    auto r = curl({"-x", fmt::format("socks5h://127.0.0.1:{}", n.port), n.url});
    EXPECT_EQ(r.out, "GET /" + n.tag) << n.tag << ": " << r.err << core.log();
  }
  EXPECT_EQ(peers.http_requests(), static_cast<int>(nodes.size()));
  EXPECT_EQ(stls3.authenticated.load(), 1);
  EXPECT_EQ(stls2.authenticated.load(), 1);
  EXPECT_EQ(reality.authenticated.load(), 1);
  EXPECT_EQ(anytls.streams.load(), 1);
  EXPECT_EQ(wg_peer.handshakes.load(), 1);
  expect_clean_exit(core);
}
