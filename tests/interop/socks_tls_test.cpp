// The socks-tls outbound: its option checks and network rules, TCP through Debian's stunnel4 in front of
// Debian's dante-server, and UDP over TCP (versions 1 and 2) through stunnel4 in front of our own small
// SOCKS5 server that answers the UDP-over-TCP magic address.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <fmt/format.h>

#include "engine/outbound/proxy.hpp"
#include "engine/transport/udp_over_tcp.hpp"
#include "interop_support.hpp"
#include "uot_server.hpp"
#include "socks_tls.hpp"

using namespace zv;
using namespace zv::test;
using namespace zv::test::interop;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
namespace fs = std::filesystem;

namespace {

// Drives one outbound type through a built engine, first alone and then against live servers.
// `extend` adds the type to the registries, and both the hand-built engines and the clients are
// given it because their JSON names that type. The option test needs no server: it builds an
// engine per case and runs its calls on a local event loop. The other two tests chain client, TLS
// front, plain SOCKS5 backend and peers, with the backend started before the front that forwards
// to it. Their JSON comes from a base string plus a fragment per case.
void extend(engine::Registries& r) { vesmark::register_socks_tls(r); }

// stunnel4 as a TLS front: accepts TLS on `port` with the test certificate and forwards the plain
// stream to `backend`.
Server tls_front(const TempDir& dir, uint16_t port, uint16_t backend) {
  const auto& certs = certificates();
  // The port in the file name keeps two fronts that share a directory from overwriting each
  // other's configuration.
  auto conf = dir.path() / fmt::format("stunnel-{}.conf", port);
  // Without `foreground = yes` stunnel would detach, and the process started here would exit while
  // the real one ran on. The empty `pid =` keeps it from writing a pid file.
  write_text(conf, fmt::format("foreground = yes\npid =\nsyslog = no\ndebug = 3\n"
                               "[front]\naccept = 127.0.0.1:{}\nconnect = 127.0.0.1:{}\ncert = {}\nkey = {}\n",
                               port, backend, certs.cert.string(), certs.key.string()));
  return Server::start({"stunnel4", conf.string()}, port);
}

std::string socks_tls(uint16_t port, const std::string& extra = "") {
  return fmt::format(R"({{"type": "socks-tls", "tag": "out", "server": "127.0.0.1", "server_port": {},
                          "tls": {{"enabled": true, "server_name": "proxy.test"}} {}}})",
                     port, extra);
}

}  // namespace

TEST(SocksTls, OptionChecksAndNetworks) {
  // `network` only narrows an outbound that has UDP over TCP: with it, "udp" leaves UDP alone and
  // "tcp" leaves TCP alone. Without it, "udp" still yields an outbound that supports TCP and not
  // UDP.
  struct Case {
    std::string extra;
    std::string error;  // empty: built
    bool tcp = true, udp = false;
    std::vector<std::string> dependencies;
  } cases[] = {
      {R"(, "tls": {"enabled": false})", "socks-tls requires TLS"},
      {R"(, "version": "4a", "tls": {"enabled": true})", "socks-tls requires SOCKS5"},
      {R"(, "version": "5", "tls": {"enabled": true, "min_version": "2.0"})",
       "tls.min_version: unknown TLS version \"2.0\""},
      {R"(, "version": "5", "tls": {"enabled": true})", ""},
      {R"(, "network": "udp", "tls": {"enabled": true})", "", true, false},
      {R"(, "udp_over_tcp": true, "tls": {"enabled": true})", "", true, true},
      {R"(, "udp_over_tcp": {"enabled": true, "version": 1}, "network": "tcp", "tls": {"enabled": true})", "", true,
       false},
      {R"(, "udp_over_tcp": {"enabled": true}, "network": "udp", "tls": {"enabled": true})", "", false, true},
      {R"(, "detour": "d", "tls": {"enabled": true})", "", true, false, {"d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    // The base has no `tls` key, so the one in `extra` is the only one in the object.
    std::string tls_less = fmt::format(R"({{"type": "socks-tls", "tag": "out", "server": "127.0.0.1", "server_port": 1 {}}})",
                                       c.extra);
    auto registries = test_registries(std::make_shared<Recorder>());
    extend(*registries);
    // The outbound under test comes first because the expected errors name outbound[0]. The second
    // one, `d`, gives the detour case a tag to point to.
    auto e = build_engine(fmt::format(R"({{"outbounds": [{}, {{"type": "direct", "tag": "d", "bind_interface": "lo"}}]}})",
                                      tls_less),
                          registries);
    if (!c.error.empty()) {
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error(), "initialize outbound[0]: " + c.error);
      // A refused configuration leaves no engine to ask about networks.
      continue;
    }
    ASSERT_TRUE(e) << e.error();
    auto* out = (*e)->outbounds().find("out");
    EXPECT_EQ(out->supports(engine::Network::tcp), c.tcp);
    EXPECT_EQ(out->supports(engine::Network::udp), c.udp);
    EXPECT_EQ(out->dependencies(), c.dependencies);
    asio::io_context io;
    std::optional<Result<engine::PacketConnPtr>> listened;
    std::optional<Result<engine::StreamPtr>> dialed;
    engine::Metadata m;
    m.destination = engine::Destination::parse_host("127.0.0.1", 9);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // Only the unsupported network is tried, so a case with both makes no call and nothing
          // has to listen on port 1. An optional stays empty when its call is skipped, which is
          // why the checks below repeat the same conditions.
          if (!c.udp) listened = co_await out->listen_packet(m);
          if (!c.tcp) dialed = co_await out->dial(m);
        },
        asio::detached);
    io.run();
    if (!c.udp) {
      EXPECT_EQ(listened->error(), "invalid argument");
    }
    if (!c.tcp) {
      EXPECT_EQ(dialed->error(), "invalid argument");
    }
  }
}

TEST(SocksTls, TcpThroughStunnelAndDante) {
  if (!have("danted")) GTEST_SKIP() << "dante-server is not installed";
  if (!have("stunnel4")) GTEST_SKIP() << "stunnel4 is not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "danted needs root to switch users";
  Peers peers;
  TempDir dir("zv-socks-tls");
  uint16_t dante_port = free_port();
  // Dante listens and connects out on loopback only, and the last rule permits just the CONNECT
  // command, so this chain carries TCP and no UDP.
  write_text(dir.path() / "danted.conf", fmt::format(R"(logoutput: stderr
internal: 127.0.0.1 port = {}
external: 127.0.0.1
socksmethod: username none
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}
socks pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }}
)",
                                                         dante_port));
  auto dante = Server::start({"danted", "-f", (dir.path() / "danted.conf").string()}, dante_port);
  uint16_t port = free_port();
  // Locals are destroyed in reverse order, so the front goes before Dante, and both go before the
  // directory with their configuration files.
  auto front = tls_front(dir, port, dante_port);

  struct Case {
    std::string name;
    std::string outbound;
    bool works;
    // For a failing case, text that the client's log must contain. It ties the failure to its
    // cause: a refused certificate, or a SOCKS5 exchange that broke down.
    std::string error;
  } cases[] = {
      {"verified TLS, then SOCKS5", socks_tls(port), true, ""},
      {"name that the certificate does not carry",
       fmt::format(R"({{"type": "socks-tls", "tag": "out", "server": "127.0.0.1", "server_port": {},
                       "tls": {{"enabled": true, "server_name": "other.test"}}}})",
                   port),
       false, "certificate"},
      {"plain SOCKS5 to the TLS port is not understood",
       fmt::format(R"({{"type": "socks", "tag": "out", "server": "127.0.0.1", "server_port": {}}})", port), false,
       "socks5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(c.outbound, 0, extend);
    ASSERT_TRUE(client.ok());
    auto r = client.get(peers, "/over-tls");
    if (c.works) {
      EXPECT_EQ(r.out, "GET /over-tls") << r.err << client.log();
    } else {
      // A failing case must miss the peer's answer and also log the expected reason, so an
      // unrelated breakdown does not pass.
      EXPECT_NE(r.out, "GET /over-tls");
      EXPECT_NE(client.log().find(c.error), std::string::npos) << client.log();
    }
  }
}

TEST(SocksTls, UdpOverTcpThroughStunnelToOurServer) {
  if (!have("stunnel4")) GTEST_SKIP() << "stunnel4 is not installed";
  Peers peers;
  TempDir dir("zv-socks-tls-uot");
  UdpOverTcpServer server;
  uint16_t port = free_port();
  auto front = tls_front(dir, port, server.port());
  struct Case {
    std::string udp_over_tcp;
    // What the server should record for the request. A plain `true` means version 2, whose request
    // carries the connect flag and the destination, while version 1 is recorded without a
    // destination.
    std::string request;
  } cases[] = {
      {"true", fmt::format("v2 connect=0 127.0.0.1:{}", peers.udp_port())},
      {R"({"enabled": true, "version": 2})", fmt::format("v2 connect=0 127.0.0.1:{}", peers.udp_port())},
      {R"({"enabled": true, "version": 1})", "v1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.udp_over_tcp);
    Client client(socks_tls(port, R"(, "udp_over_tcp": )" + c.udp_over_tcp), 0, extend);
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(client.udp_echo(peers, "datagram in a stream"), "datagram in a stream") << client.log();
    // One server serves all the cases, so the newest entry belongs to the echo just made.
    auto seen = server.requests();
    // Calling `back()` on an empty list would be undefined, so the case stops here if no request
    // arrived.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), c.request);
  }
  // Without UDP over TCP the outbound carries no UDP at all.
  Client tcp_only(socks_tls(port), 0, extend);
  ASSERT_TRUE(tcp_only.ok());
  // An empty string means that no echo came back.
  EXPECT_EQ(tcp_only.udp_echo(peers, "nothing"), "");
}
