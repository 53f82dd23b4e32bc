// The proxy outbounds against Debian's servers on loopback: curl goes through our mixed inbound, the
// outbound under test and the real server to a local HTTP server; UDP goes through SOCKS5 UDP ASSOCIATE
// to a local echo. Wrong credentials, and peers that close, babble or stall, must end in a clear error
// within the dial timeout.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/files.hpp"
#include "common/process.hpp"
#include "engine_fixture.hpp"
#include "interop_support.hpp"
#include "peers.hpp"

using namespace zv;
using namespace zv::test;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
namespace fs = std::filesystem;

using namespace zv::test::interop;

namespace {

std::string ss_outbound(uint16_t port, const std::string& method, const std::string& password,
                        const std::string& extra = "") {
  return fmt::format(R"({{"type": "shadowsocks", "tag": "out", "server": "127.0.0.1", "server_port": {},
                          "method": "{}", "password": "{}" {}}})",
                     port, method, password, extra);
}

TEST(Shadowsocks, EveryAeadMethodCarriesTcpAndUdpThroughSsServer) {
  if (!have("ss-server")) GTEST_SKIP() << "ss-server (shadowsocks-libev) is not installed";
  Peers peers;
  for (const char* method : {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305"}) {
    SCOPED_TRACE(method);
    uint16_t port = free_port();
    auto server = Server::start({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "s3cret pass", "-m",
                                 method, "-u"},
                                port);
    Client c(ss_outbound(port, method, "s3cret pass"));
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.get(peers, "/ss").out, "GET /ss");
    // A body larger than one chunk crosses chunk boundaries both ways.
    std::string path = "/" + std::string(20000, 'p');
    EXPECT_EQ(c.get(peers, path).out, "GET " + path);
    EXPECT_EQ(c.udp_echo(peers, "datagram"), "datagram");
  }
}

TEST(Shadowsocks, WrongPasswordFailsWithinTheDialTimeoutAndSaysSo) {
  if (!have("ss-server")) GTEST_SKIP() << "ss-server (shadowsocks-libev) is not installed";
  Peers peers;
  uint16_t port = free_port();
  auto server = Server::start({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "right", "-m",
                               "aes-256-gcm"},
                              port);
  Client c(ss_outbound(port, "aes-256-gcm", "wrong"));
  ASSERT_TRUE(c.ok());
  auto start = std::chrono::steady_clock::now();
  auto r = c.get(peers, "/x");
  EXPECT_FALSE(r.status.success());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s) << "the failure must not wait for curl's own limit";
  EXPECT_NE(c.log().find("wrong password or method"), std::string::npos) << c.log();
}

// A destination that reads one request and answers only after `delay`, longer than the dial timeout.
struct SlowDestination {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;
  explicit SlowDestination(std::chrono::milliseconds delay) {
    thread = std::thread([this, delay] {
      boost::system::error_code ec;
      tcp::socket s(io);
      acceptor.accept(s, ec);
      if (ec) return;
      char buf[64];
      s.read_some(asio::buffer(buf), ec);
      std::this_thread::sleep_for(delay);
      asio::write(s, asio::buffer(std::string("late answer")), ec);
    });
  }
  ~SlowDestination() {
    acceptor.close();
    thread.join();
  }
  [[nodiscard]] uint16_t port() const { return acceptor.local_endpoint().port(); }
};

// Through the client's SOCKS5 port to 127.0.0.1:`port`: sends `request`, returns what comes back.
std::string socks_exchange(const Client& c, uint16_t port, const std::string& request) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), c.engine->port()));
  ::timeval tv{15, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char reply[16];
  asio::write(s, asio::buffer(std::string("\x05\x01\x00", 3)));
  asio::read(s, asio::buffer(reply, 2));
  std::string req("\x05\x01\x00\x01\x7f\0\0\x01", 8);
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xFF);
  asio::write(s, asio::buffer(req));
  asio::read(s, asio::buffer(reply, 10));
  asio::write(s, asio::buffer(request));
  std::string got;
  boost::system::error_code ec;
  char buf[64];
  while (true) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    got.append(buf, n);
  }
  return got;
}

// Once the server has answered, its credentials are known good: a destination that takes longer than
// the dial timeout to speak is a slow destination, not a refused login, and keeps its connection.
TEST(Shadowsocks, AProvenServerKeepsADestinationThatIsSlowToAnswer) {
  if (!have("ss-server")) GTEST_SKIP() << "ss-server (shadowsocks-libev) is not installed";
  Peers peers;
  uint16_t port = free_port();
  auto server = Server::start({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "pw", "-m",
                               "aes-128-gcm"},
                              port);
  Client c(ss_outbound(port, "aes-128-gcm", "pw"));
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c.get(peers, "/first").out, "GET /first");
  SlowDestination slow(4500ms);  // the client's dial timeout is 3 s
  EXPECT_EQ(socks_exchange(c, slow.port(), "hello"), "late answer") << c.log();
}

TEST(Shadowsocks, ObfsHttpPluginAgainstObfsServer) {
  if (!have("ss-server") || !have("obfs-server")) GTEST_SKIP() << "ss-server or obfs-server is not installed";
  Peers peers;
  uint16_t port = free_port();
  auto server = Server::start({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "pw", "-m",
                               "chacha20-ietf-poly1305", "--plugin", "obfs-server", "--plugin-opts", "obfs=http"},
                              port);
  Client c(ss_outbound(port, "chacha20-ietf-poly1305", "pw",
                       R"(, "plugin": "obfs-local", "plugin_opts": "obfs=http;obfs-host=www.example.com;")"));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.get(peers, "/obfs").out, "GET /obfs");
}

TEST(Shadowsocks, V2rayPluginWebSocketWithAndWithoutTls) {
  if (!have("ss-server") || !have("ss-v2ray-plugin")) GTEST_SKIP() << "ss-server or ss-v2ray-plugin is not installed";
  const auto& certs = certificates();
  Peers peers;
  struct Case {
    std::string server_opts, client_opts;
  } cases[] = {
      {"server;path=/v2", "mode=websocket;path=/v2;"},
      {"server;tls;host=proxy.test;path=/v2;cert=" + certs.cert.string() + ";key=" + certs.key.string(),
       "mode=websocket;host=proxy.test;path=/v2;mux=true;tls;"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.client_opts);
    uint16_t port = free_port();
    auto server = Server::start({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "pw", "-m",
                                 "aes-128-gcm", "--plugin", "ss-v2ray-plugin", "--plugin-opts", k.server_opts},
                                port);
    Client c(ss_outbound(port, "aes-128-gcm", "pw",
                         fmt::format(R"(, "plugin": "v2ray-plugin", "plugin_opts": "{}")", k.client_opts)));
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.get(peers, "/v2").out, "GET /v2") << c.log();
    std::string path = "/" + std::string(30000, 'q');
    EXPECT_EQ(c.get(peers, path).out, "GET " + path);
  }
}

TEST(Shadowsocks, CheckRefusesForeignPluginsAndSplicedOptions) {
  struct Case {
    std::string extra, error;
  } cases[] = {
      {R"(, "plugin": "/bin/sh", "plugin_opts": "-c id")", "not supported"},
      {R"(, "plugin": "kcptun")", "not supported"},
      {R"(, "plugin": "obfs-local", "plugin_opts": "obfs=http;obfs-host=a=b;")", "holds \"=\""},
      {R"(, "plugin": "obfs-local", "plugin_opts": "obfs=http;exec=x;")", "unknown obfs-local option"},
      {R"(, "plugin": "v2ray-plugin", "plugin_opts": "mode=quic;")", "mode quic"},
      {R"(, "method": "rc4-md5")", "unknown shadowsocks method"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    std::string outbound = ss_outbound(1, "aes-256-gcm", "pw", c.extra);
    if (c.extra.find("\"method\"") != std::string::npos) {
      outbound = R"({"type": "shadowsocks", "tag": "out", "server": "127.0.0.1", "server_port": 1, "password": "pw")" +
                 c.extra + "}";
    }
    auto e = build_engine(fmt::format(R"({{"outbounds": [{}]}})", outbound));
    ASSERT_FALSE(e);
    EXPECT_NE(e.error().find(c.error), std::string::npos) << e.error();
  }
}

std::string trojan_outbound(uint16_t port, const std::string& password, const std::string& tls,
                            const std::string& extra = "") {
  return fmt::format(R"({{"type": "trojan", "tag": "out", "server": "127.0.0.1", "server_port": {},
                          "password": "{}", "tls": {} {}}})",
                     port, password, tls, extra);
}

TEST(Trojan, OverTlsAgainstTrojanServer) {
  if (!have("trojan")) GTEST_SKIP() << "trojan is not installed";
  const auto& certs = certificates();
  Peers peers;
  TempDir dir("zv-trojan");
  uint16_t port = free_port();
  uint16_t fallback = free_port();  // nothing listens: a refused login ends the connection
  write_text(dir.path() / "server.json",
             fmt::format(R"({{"run_type": "server", "local_addr": "127.0.0.1", "local_port": {},
                             "remote_addr": "127.0.0.1", "remote_port": {}, "password": ["tr0jan"], "log_level": 1,
                             "ssl": {{"cert": "{}", "key": "{}"}}}})",
                         port, fallback, certs.cert.string(), certs.key.string()));
  auto server = Server::start({"trojan", "-c", (dir.path() / "server.json").string()}, port);
  struct Case {
    std::string name, password, tls;
    bool works;
    std::string error;
  } cases[] = {
      {"verified by name", "tr0jan", R"({"enabled": true, "server_name": "proxy.test"})", true, ""},
      {"pinned key", "tr0jan",
       fmt::format(R"({{"enabled": true, "server_name": "other.name", "certificate_public_key_sha256": ["{}"]}})",
                   certs.pin()),
       true, ""},
      {"insecure", "tr0jan", R"({"enabled": true, "insecure": true})", true, ""},
      {"name mismatch", "tr0jan", R"({"enabled": true, "server_name": "other.name"})", false, "certificate"},
      {"wrong pin", "tr0jan",
       R"({"enabled": true, "insecure": true, "certificate_public_key_sha256": ["AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="]})",
       false, "matches no pinned key"},
      {"wrong password", "nope", R"({"enabled": true, "server_name": "proxy.test"})", false, "wrong password"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Client c(trojan_outbound(port, k.password, k.tls));
    ASSERT_TRUE(c.ok());
    auto r = c.get(peers, "/trojan");
    expect_outcome(c, r, "GET /trojan", k.works, k.error);
  }
  // As with shadowsocks, a proven server keeps a destination that is slow to answer.
  Client c(trojan_outbound(port, "tr0jan", R"({"enabled": true, "server_name": "proxy.test"})"));
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c.get(peers, "/first").out, "GET /first");
  SlowDestination slow(4500ms);
  EXPECT_EQ(socks_exchange(c, slow.port(), "hello"), "late answer") << c.log();
}

TEST(Trojan, OverWebSocketAgainstV2rayTrojanInbound) {
  if (!have("v2ray")) GTEST_SKIP() << "v2ray is not installed";
  Peers peers;
  TempDir dir("zv-v2ray");
  uint16_t port = free_port();
  write_text(dir.path() / "v2ray.json",
             fmt::format(R"({{"log": {{"loglevel": "warning"}},
                "inbounds": [{{"listen": "127.0.0.1", "port": {}, "protocol": "trojan",
                  "settings": {{"clients": [{{"password": "tr0jan"}}]}},
                  "streamSettings": {{"network": "ws", "wsSettings": {{"path": "/tj"}}}}}}],
                "outbounds": [{{"protocol": "freedom"}}]}})",
                         port));
  auto server = Server::start({"v2ray", "-config", (dir.path() / "v2ray.json").string()}, port);
  Client c(trojan_outbound(port, "tr0jan", "null", R"(, "transport": {"type": "ws", "path": "/tj"})"));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.get(peers, "/ws").out, "GET /ws");
  EXPECT_EQ(c.udp_echo(peers, "over trojan"), "over trojan");
  Client wrong_path(trojan_outbound(port, "tr0jan", "null", R"(, "transport": {"type": "ws", "path": "/nope"})"));
  ASSERT_TRUE(wrong_path.ok());
  EXPECT_NE(wrong_path.get(peers, "/ws").out, "GET /ws");
  EXPECT_NE(wrong_path.log().find("upgrade refused"), std::string::npos) << wrong_path.log();
}

std::string socks_outbound(uint16_t port, const std::string& user = "", const std::string& pass = "") {
  std::string auth = user.empty() ? "" : fmt::format(R"(, "username": "{}", "password": "{}")", user, pass);
  return fmt::format(R"({{"type": "socks", "tag": "out", "server": "127.0.0.1", "server_port": {}, "version": "5" {}}})",
                     port, auth);
}

TEST(Socks, AgainstDanteTcpAndUdp) {
  if (!have("danted")) GTEST_SKIP() << "dante-server is not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "danted needs root to switch users";
  Peers peers;
  TempDir dir("zv-dante");
  uint16_t port = free_port();
  write_text(dir.path() / "danted.conf", fmt::format(R"(logoutput: stderr
internal: 127.0.0.1 port = {}
external: 127.0.0.1
socksmethod: none
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}
socks pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect udpassociate udpreply }}
)",
                                                         port));
  auto server = Server::start({"danted", "-f", (dir.path() / "danted.conf").string()}, port);
  Client c(socks_outbound(port));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.get(peers, "/dante").out, "GET /dante");
  EXPECT_EQ(c.udp_echo(peers, "via dante"), "via dante");
}

TEST(Socks, AgainstMicrosocksWithAndWithoutUser) {
  if (!have("microsocks")) GTEST_SKIP() << "microsocks is not installed";
  Peers peers;
  uint16_t open_port = free_port();
  auto open = Server::start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(open_port)}, open_port);
  uint16_t auth_port = free_port();
  auto authed = Server::start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(auth_port), "-u", "usr", "-P", "pwd"},
                              auth_port);
  struct Case {
    uint16_t port;
    std::string user, pass;
    bool works;
    std::string error;
  } cases[] = {
      {open_port, "", "", true, ""},
      {auth_port, "usr", "pwd", true, ""},
      {auth_port, "usr", "bad", false, "wrong username or password"},
      {auth_port, "", "", false, "accepts none of our authentication methods"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.user + ":" + k.pass);
    Client c(socks_outbound(k.port, k.user, k.pass));
    ASSERT_TRUE(c.ok());
    auto r = c.get(peers, "/ms");
    expect_outcome(c, r, "GET /ms", k.works, k.error);
  }
}

TEST(Http, ConnectThroughTinyproxyWithBasicAuth) {
  if (!have("tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed";
  Peers peers;
  TempDir dir("zv-tinyproxy");
  uint16_t port = free_port();
  write_text(dir.path() / "tinyproxy.conf",
             fmt::format("Port {}\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\nBasicAuth usr pwd\nAllow 127.0.0.1\n", port));
  auto server = Server::start({"tinyproxy", "-d", "-c", (dir.path() / "tinyproxy.conf").string()}, port);
  struct Case {
    std::string auth;
    bool works;
  } cases[] = {{R"(, "username": "usr", "password": "pwd")", true}, {R"(, "username": "usr", "password": "no")", false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.auth);
    Client c(fmt::format(R"({{"type": "http", "tag": "out", "server": "127.0.0.1", "server_port": {} {}}})", port, k.auth));
    ASSERT_TRUE(c.ok());
    auto r = c.get(peers, "/tiny");
    expect_outcome(c, r, "GET /tiny", k.works, "wrong username or password");
  }
}

TEST(Http, ConnectOverTlsThroughV2rayHttpInbound) {
  if (!have("v2ray")) GTEST_SKIP() << "v2ray is not installed";
  const auto& certs = certificates();
  Peers peers;
  TempDir dir("zv-v2ray-http");
  uint16_t port = free_port();
  write_text(dir.path() / "v2ray.json",
             fmt::format(R"({{"log": {{"loglevel": "warning"}},
                "inbounds": [{{"listen": "127.0.0.1", "port": {}, "protocol": "http",
                  "settings": {{"accounts": [{{"user": "usr", "pass": "pwd"}}]}},
                  "streamSettings": {{"security": "tls", "tlsSettings": {{"certificates": [
                    {{"certificateFile": "{}", "keyFile": "{}"}}]}}}}}}],
                "outbounds": [{{"protocol": "freedom"}}]}})",
                         port, certs.cert.string(), certs.key.string()));
  auto server = Server::start({"v2ray", "-config", (dir.path() / "v2ray.json").string()}, port);
  Client c(fmt::format(R"({{"type": "http", "tag": "out", "server": "127.0.0.1", "server_port": {},
                          "username": "usr", "password": "pwd",
                          "tls": {{"enabled": true, "server_name": "proxy.test", "alpn": ["http/1.1"]}}}})",
                       port));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.get(peers, "/https-proxy").out, "GET /https-proxy") << c.log();
}

// Peers that misbehave during the handshake: closing at once, answering garbage, or never answering.
TEST(Handshake, MisbehavingPeersGiveAClearErrorWithinTheDialTimeoutAndLeakNothing) {
  certificates();
  Peers peers;
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  uint16_t port = acceptor.local_endpoint().port();
  enum class Mode { close, garbage, stall } mode = Mode::close;
  std::vector<tcp::socket> held;
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    while (!stop) {
      tcp::socket s(io);
      boost::system::error_code ec;
      acceptor.accept(s, ec);
      if (ec || stop) break;
      char buf[512];
      s.read_some(asio::buffer(buf), ec);
      if (mode == Mode::garbage) asio::write(s, asio::buffer(std::string(600, '\x17')), ec);
      if (mode == Mode::stall) {
        held.push_back(std::move(s));
        continue;
      }
    }
  });
  const std::string outbounds[] = {
      trojan_outbound(port, "pw", R"({"enabled": true, "server_name": "proxy.test"})"),
      trojan_outbound(port, "pw", "null", R"(, "transport": {"type": "ws", "path": "/"})"),
      socks_outbound(port),
      fmt::format(R"({{"type": "http", "tag": "out", "server": "127.0.0.1", "server_port": {}}})", port),
      ss_outbound(port, "aes-128-gcm", "pw"),
  };
  int fds_before = open_fds();
  for (Mode m : {Mode::close, Mode::garbage, Mode::stall}) {
    mode = m;
    for (const auto& o : outbounds) {
      SCOPED_TRACE(fmt::format("mode {} outbound {}", static_cast<int>(m), o.substr(0, 40)));
      Client c(o);
      ASSERT_TRUE(c.ok());
      auto start = std::chrono::steady_clock::now();
      auto r = c.get(peers, "/never");
      EXPECT_FALSE(r.status.success());
      EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
      EXPECT_NE(c.log().find("ERROR"), std::string::npos) << c.log();
    }
  }
  stop = true;
  boost::system::error_code ec;
  { tcp::socket poke(io); poke.connect(acceptor.local_endpoint(), ec); }
  peer.join();
  held.clear();
  EXPECT_LE(open_fds(), fds_before + 2) << "sockets left open";
}

// A WebSocket peer that completes the upgrade and then breaks the framing: the connection ends at once
// with an error, and the engine keeps serving.
TEST(Handshake, BrokenFramingAfterTheUpgradeEndsOnlyThatConnection) {
  Peers peers;
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  uint16_t port = acceptor.local_endpoint().port();
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    while (!stop) {
      tcp::socket s(io);
      boost::system::error_code ec;
      acceptor.accept(s, ec);
      if (ec || stop) break;
      asio::streambuf buf;
      asio::read_until(s, buf, "\r\n\r\n", ec);
      std::string head(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
      auto k = head.find("Sec-WebSocket-Key: ");
      std::string key = head.substr(k + 19, head.find("\r\n", k) - k - 19) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
      unsigned char md[20];
      unsigned int n = 0;
      EVP_Digest(key.data(), key.size(), md, &n, EVP_sha1(), nullptr);
      std::string resp = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: " +
                         base64_encode(std::string_view(reinterpret_cast<char*>(md), n)) + "\r\n\r\n";
      resp += std::string("\x82\x85mask!hello", 11);  // servers must not mask
      asio::write(s, asio::buffer(resp), ec);
      char tmp[4096];
      while (s.read_some(asio::buffer(tmp), ec) > 0) {
      }
    }
  });
  Client c(trojan_outbound(port, "pw", "null", R"(, "transport": {"type": "ws", "path": "/"})"));
  ASSERT_TRUE(c.ok());
  for (int i = 0; i < 2; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto r = c.get(peers, "/broken");
    EXPECT_FALSE(r.status.success());
    // Ended by the framing error itself, not by the 3 s silence watch.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  EXPECT_TRUE(c.engine->engine != nullptr);
  stop = true;
  boost::system::error_code ec;
  {
    tcp::socket poke(io);
    poke.connect(acceptor.local_endpoint(), ec);
  }
  peer.join();
}

}  // namespace
