// The HTTP/2 and gRPC transports and the multiplexers, end to end through our mixed inbound and the
// trojan outbound: HTTP/2 against Debian's v2ray 4.34 (trojan inbound over TLS with ALPN h2); gRPC
// through our own gun server into v2ray's plain trojan inbound; smux, yamux and h2mux against our own
// servers (v2ray 4.34 has neither gRPC nor these multiplexers). Broken peers must end only their
// connection, with a clear error, and leave nothing open.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <future>
#include <thread>

#include "common/encoding.hpp"
#include "engine/base/log.hpp"
#include "engine/base/stream.hpp"
#include "engine/transport/h2_pool.hpp"
#include "engine/transport/mux.hpp"
#include "engine_fixture.hpp"
#include "interop_support.hpp"
#include "mux_servers.hpp"
#include "peers.hpp"

using namespace zv;
using namespace zv::test;
using namespace zv::test::interop;

namespace {

std::string trojan(uint16_t port, const std::string& tls, const std::string& extra = "") {
  return fmt::format(R"({{"type": "trojan", "tag": "out", "server": "127.0.0.1", "server_port": {},
                          "password": "tr0jan", "tls": {} {}}})",
                     port, tls, extra);
}

std::string v2ray_trojan_config(uint16_t port, const std::string& stream_settings) {
  return fmt::format(R"({{"log": {{"loglevel": "warning"}},
      "inbounds": [{{"listen": "127.0.0.1", "port": {}, "protocol": "trojan",
        "settings": {{"clients": [{{"password": "tr0jan"}}]}}, "streamSettings": {}}}],
      "outbounds": [{{"protocol": "freedom"}}]}})",
                     port, stream_settings);
}

// Runs `n` requests through the engine at once; how many answered as they should.
int parallel_gets(const Client& c, const Peers& peers, int n) {
  std::vector<std::future<bool>> all;
  for (int i = 0; i < n; ++i) {
    all.push_back(std::async(std::launch::async, [&, i] {
      return c.get(peers, fmt::format("/p{}", i)).out == fmt::format("GET /p{}", i);
    }));
  }
  int ok = 0;
  for (auto& f : all) ok += f.get() ? 1 : 0;
  return ok;
}

TEST(Http2Transport, TrojanOverTlsAgainstV2ray) {
  if (!have("v2ray")) GTEST_SKIP() << "v2ray is not installed";
  const auto& certs = certificates();
  Peers peers;
  TempDir dir("zv-v2ray-h2");
  uint16_t port = free_port();
  write_text(dir.path() / "v2ray.json",
             v2ray_trojan_config(port, fmt::format(R"({{"network": "http", "security": "tls",
                 "httpSettings": {{"host": ["proxy.test"], "path": "/h2"}},
                 "tlsSettings": {{"certificates": [{{"certificateFile": "{}", "keyFile": "{}"}}]}}}})",
                                                   certs.cert.string(), certs.key.string())));
  auto server = Server::start({"v2ray", "-config", (dir.path() / "v2ray.json").string()}, port);
  const std::string tls = R"({"enabled": true, "server_name": "proxy.test"})";
  Client c(trojan(port, tls, R"(, "transport": {"type": "http", "host": ["proxy.test"], "path": "/h2"})"));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.get(peers, "/h2").out, "GET /h2") << c.log();
  EXPECT_EQ(c.udp_echo(peers, "over h2"), "over h2") << c.log();
  EXPECT_TRUE(echo_round_trip(c.engine->port(), peers.echo_port(), 3 << 20)) << c.log();
  EXPECT_EQ(parallel_gets(c, peers, 6), 6) << c.log();

  Client wrong(trojan(port, tls, R"(, "transport": {"type": "http", "host": "proxy.test", "path": "/nope"})"));
  ASSERT_TRUE(wrong.ok());
  EXPECT_NE(wrong.get(peers, "/h2").out, "GET /h2");
  EXPECT_TRUE(log_shows(wrong, "answered status 404")) << wrong.log();
}

TEST(GrpcTransport, TrojanThroughOurGunServerIntoV2ray) {
  if (!have("v2ray")) GTEST_SKIP() << "v2ray is not installed";
  Peers peers;
  TempDir dir("zv-v2ray-grpc");
  uint16_t port = free_port();
  write_text(dir.path() / "v2ray.json", v2ray_trojan_config(port, R"({"network": "tcp"})"));
  auto server = Server::start({"v2ray", "-config", (dir.path() / "v2ray.json").string()}, port);
  MuxServer gun(MuxServer::Mode::grpc, port);
  Client c(trojan(gun.port(), "null", R"(, "transport": {"type": "grpc", "service_name": "Svc.Tun"})"));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.get(peers, "/grpc").out, "GET /grpc") << c.log();
  EXPECT_EQ(gun.last_path(), "/Svc.Tun/Tun");
  EXPECT_EQ(c.udp_echo(peers, "over grpc"), "over grpc");
  EXPECT_TRUE(echo_round_trip(c.engine->port(), peers.echo_port(), 3 << 20)) << c.log();
}

TEST(GrpcTransport, ResetsFailedCallsAndTruncationEndOnlyThatConnection) {
  Peers peers;
  struct Case {
    MuxServer::Fault fault;
    std::string error;
  } cases[] = {
      {MuxServer::Fault::reset, "stream reset by the server"},
      {MuxServer::Fault::status, "status 14: upstream unavailable"},
      // The server hangs up with our bytes unread, so the kernel resets the connection.
      {MuxServer::Fault::truncate, "outbound/trojan[out]: http2: "},
  };
  int fds_before = open_fds();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.error);
    // The upstream is the echo peer: the gun server forwards the trojan request there.
    MuxServer gun(MuxServer::Mode::grpc, peers.echo_port(), k.fault);
    Client c(trojan(gun.port(), "null", R"(, "transport": {"type": "grpc", "service_name": "s"})"));
    ASSERT_TRUE(c.ok());
    for (int i = 0; i < 2; ++i) {
      auto r = c.get(peers, "/never");
      EXPECT_FALSE(r.status.success());
      EXPECT_NE(r.status.code, 28) << "the request hung until curl's own time limit";
    }
    EXPECT_TRUE(log_shows(c, k.error)) << c.log();
  }
  EXPECT_LE(open_fds(), fds_before + 2) << "sockets left open";
}

TEST(Multiplex, EveryProtocolWithAndWithoutPaddingSharesOneConnection) {
  Peers peers;
  const std::pair<MuxServer::Mode, std::string> protocols[] = {
      {MuxServer::Mode::smux, "smux"}, {MuxServer::Mode::yamux, "yamux"}, {MuxServer::Mode::h2mux, "h2mux"}};
  for (const auto& [mode, name] : protocols) {
    for (bool padding : {false, true}) {
      SCOPED_TRACE(fmt::format("{} padding {}", name, padding));
      MuxServer srv(mode);
      // One event loop: connections are pooled per loop.
      Client c(trojan(srv.port(), "null",
                      fmt::format(R"(, "multiplex": {{"enabled": true, "protocol": "{}", "max_connections": 1,
                                      "padding": {}}})",
                                  name, padding)),
               1);
      ASSERT_TRUE(c.ok());
      EXPECT_EQ(c.get(peers, "/first").out, "GET /first") << c.log();
      EXPECT_EQ(parallel_gets(c, peers, 6), 6) << c.log();
      // Past the windows and buffers of every protocol, in both directions at once.
      EXPECT_TRUE(echo_round_trip(c.engine->port(), peers.echo_port(), 3 << 20)) << c.log();
      EXPECT_EQ(srv.connections(), 1);
      EXPECT_GE(srv.streams(), 8);
      EXPECT_EQ(srv.padded(), padding ? 1 : 0);
    }
  }
}

TEST(Multiplex, StreamLimitsDecideWhenToOpenAnotherConnection) {
  Peers peers;
  struct Case {
    std::string protocol, limits;
    int held, connections;
  } cases[] = {
      {"yamux", R"("max_streams": 2)", 5, 3},
      {"yamux", R"("max_connections": 2, "min_streams": 4)", 4, 1},
      {"yamux", R"("max_connections": 2, "min_streams": 4)", 5, 2},
      {"yamux", R"("max_connections": 3)", 6, 3},
      // The HTTP/2 server takes 100 streams at once: the 101st would wait for one of them to end.
      {"h2mux", R"("max_connections": 1)", 101, 2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(fmt::format("{} {} with {} streams", k.protocol, k.limits, k.held));
    MuxServer srv(k.protocol == "h2mux" ? MuxServer::Mode::h2mux : MuxServer::Mode::yamux);
    Client c(trojan(srv.port(), "null",
                    fmt::format(R"(, "multiplex": {{"enabled": true, "protocol": "{}", {}}})", k.protocol, k.limits)),
             1);
    ASSERT_TRUE(c.ok());
    asio::io_context io;
    std::vector<tcp::socket> held;
    for (int i = 0; i < k.held; ++i) {
      held.push_back(socks_to(io, c.engine->port(), peers.echo_port()));
      // One round trip, so the stream is open before the next one picks a connection; a stream left
      // waiting fails the case instead of hanging it.
      asio::write(held.back(), asio::buffer("x", 1));
      timeval limit{.tv_sec = 10, .tv_usec = 0};
      ::setsockopt(held.back().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      char b;
      ASSERT_EQ(::recv(held.back().native_handle(), &b, 1, 0), 1) << "stream " << i << " got no answer\n" << c.log();
    }
    EXPECT_EQ(srv.connections(), k.connections);
  }
}

// The multiplexed connection through a real server of the outbound's own protocol: v2ray's shadowsocks
// and trojan inbounds take it, and their freedom outbound redirects the mux destination to our server.
TEST(Multiplex, ThroughV2rayShadowsocksAndTrojanInbounds) {
  if (!have("v2ray")) GTEST_SKIP() << "v2ray is not installed";
  Peers peers;
  struct Case {
    std::string name, inbound, outbound;
  } cases[] = {
      {"shadowsocks",
       R"("protocol": "shadowsocks", "settings": {"method": "aes-128-gcm", "password": "pw", "network": "tcp"})",
       R"({{"type": "shadowsocks", "tag": "out", "server": "127.0.0.1", "server_port": {}, "method": "aes-128-gcm",
            "password": "pw", "multiplex": {{"enabled": true, "protocol": "yamux", "max_connections": 1,
            "padding": true}}}})"},
      {"trojan", R"("protocol": "trojan", "settings": {"clients": [{"password": "tr0jan"}]})",
       R"({{"type": "trojan", "tag": "out", "server": "127.0.0.1", "server_port": {}, "password": "tr0jan",
            "multiplex": {{"enabled": true, "protocol": "h2mux", "max_connections": 1}}}})"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    MuxServer srv(k.name == "trojan" ? MuxServer::Mode::h2mux : MuxServer::Mode::yamux, 0, MuxServer::Fault::none,
                  false);
    TempDir dir("zv-v2ray-mux");
    uint16_t port = free_port();
    write_text(dir.path() / "v2ray.json",
               fmt::format(R"({{"log": {{"loglevel": "warning"}},
                  "inbounds": [{{"listen": "127.0.0.1", "port": {}, {}}}],
                  "outbounds": [{{"protocol": "freedom", "settings": {{"redirect": "127.0.0.1:{}"}}}}]}})",
                           port, k.inbound, srv.port()));
    auto server = Server::start({"v2ray", "-config", (dir.path() / "v2ray.json").string()}, port);
    Client c(fmt::format(fmt::runtime(k.outbound), port), 1);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.get(peers, "/first").out, "GET /first") << c.log();
    EXPECT_EQ(parallel_gets(c, peers, 4), 4) << c.log();
    EXPECT_EQ(srv.connections(), 1);
    EXPECT_GE(srv.streams(), 5);
    EXPECT_EQ(srv.padded(), k.name == "shadowsocks" ? 1 : 0);
  }
}

// Closing a relayed connection (as the controller does) must end reads still waiting on its stream,
// or the connection would linger until the idle timeout.
TEST(Multiplex, ClosedConnectionsEndTheirWaitingStreams) {
  Peers peers;
  for (const char* name : {"smux", "yamux", "h2mux"}) {
    SCOPED_TRACE(name);
    auto mode = std::string(name) == "smux" ? MuxServer::Mode::smux
                : std::string(name) == "yamux" ? MuxServer::Mode::yamux
                                                : MuxServer::Mode::h2mux;
    MuxServer srv(mode);
    Client c(trojan(srv.port(), "null", fmt::format(R"(, "multiplex": {{"enabled": true, "protocol": "{}"}})", name)),
             1);
    ASSERT_TRUE(c.ok());
    asio::io_context io;
    std::vector<tcp::socket> held;
    for (int i = 0; i < 3; ++i) {
      held.push_back(socks_to(io, c.engine->port(), peers.echo_port()));
      asio::write(held.back(), asio::buffer("x", 1));
      char b;
      boost::system::error_code ec;
      asio::read(held.back(), asio::buffer(&b, 1), ec);
      ASSERT_FALSE(ec) << c.log();
    }
    auto& conns = c.engine->engine->connections();
    conns.close_all();
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (conns.size() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(conns.size(), 0U);
    for (auto& s : held) {
      char b;
      boost::system::error_code ec;
      s.read_some(asio::buffer(&b, 1), ec);
      EXPECT_TRUE(ec) << "the client side stays open";
    }
  }
}

TEST(Multiplex, RefusedStreamsAndServersThatCloseMidStream) {
  Peers peers;
  {
    MuxServer srv(MuxServer::Mode::smux);
    Client c(trojan(srv.port(), "null", R"(, "multiplex": {"enabled": true, "protocol": "smux"})"), 1);
    ASSERT_TRUE(c.ok());
    uint16_t closed_port = free_port();
    auto r = curl({"-x", c.proxy(), fmt::format("http://127.0.0.1:{}/x", closed_port)});
    EXPECT_FALSE(r.status.success());
    EXPECT_TRUE(log_shows(c, "the server refused the stream: connection refused")) << c.log();
    // The connection stays usable for the next stream.
    EXPECT_EQ(c.get(peers, "/after").out, "GET /after") << c.log();
    EXPECT_EQ(srv.connections(), 1);
  }
  int fds_before = open_fds();
  for (auto mode : {MuxServer::Mode::smux, MuxServer::Mode::yamux, MuxServer::Mode::h2mux}) {
    MuxServer srv(mode, 0, MuxServer::Fault::close_mid_stream);
    std::string name = mode == MuxServer::Mode::smux ? "smux" : mode == MuxServer::Mode::yamux ? "yamux" : "h2mux";
    SCOPED_TRACE(name);
    Client c(trojan(srv.port(), "null", fmt::format(R"(, "multiplex": {{"enabled": true, "protocol": "{}"}})", name)),
             1);
    ASSERT_TRUE(c.ok());
    for (int i = 0; i < 2; ++i) {
      auto r = c.get(peers, "/never");
      EXPECT_FALSE(r.status.success());
      // The proxy ends the request when the server closes; curl giving up on its own (28) would mean a hang.
      EXPECT_NE(r.status.code, 28) << "the request hung until curl's own time limit";
    }
    // A broken connection is dropped from the pool: the second request dialled afresh.
    EXPECT_EQ(srv.connections(), 2);
    // The server's close arrives as an end of stream, as a reset when our bytes were still unread there,
    // or as a broken pipe when we were writing at the time.
    EXPECT_TRUE(log_shows(c, "closed the connection") || log_shows(c, "Connection reset by peer") ||
                log_shows(c, "Broken pipe"))
        << c.log();
    EXPECT_EQ(c.log().find("[generic:"), std::string::npos) << "codes and source locations stay out of the log";
  }
  EXPECT_LE(open_fds(), fds_before + 2) << "sockets left open";
}

TEST(Multiplex, AConnectionTheServerEndedKeepsNothingWaiting) {
  // The server takes the connection and ends it at once. Once the stream has failed, nothing of the
  // session may stay pending on the loop: its keep-alive watch used to hold it until its next tick.
  for (const char* name : {"smux", "yamux"}) {
    SCOPED_TRACE(name);
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    engine::Logger log;
    std::string error;
    ASSERT_TRUE(log.configure(true, engine::LogLevel::error, false, "", error));
    engine::MultiplexOptions o;
    o.protocol = name;
    engine::MuxClient client(
        o,
        [&](const engine::Metadata&) -> engine::task<Result<engine::StreamPtr>> {
          tcp::socket s(io);
          co_await s.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
          co_return engine::StreamPtr(std::make_unique<engine::SocketStream>(std::move(s)));
        },
        log, "test");
    asio::co_spawn(
        io,
        [&]() -> engine::task<void> {
          auto s = co_await acceptor.async_accept(asio::use_awaitable);
          char b[64];
          (void)co_await s.async_read_some(asio::buffer(b), asio::use_awaitable);
          s.close();
        },
        asio::detached);
    bool ended = false;
    asio::co_spawn(
        io,
        [&]() -> engine::task<void> {
          engine::Metadata m;
          auto s = co_await client.dial(m, engine::Destination::parse_host("example.com", 80));
          EXPECT_TRUE(s) << s.error();
          if (s) {
            char b[16];
            boost::system::error_code ec;
            try {
              while (co_await (*s)->read_some(asio::buffer(b)) > 0) {
              }
            } catch (const boost::system::system_error& e) {
              ec = e.code();
            }
            EXPECT_TRUE(ec) << "the stream must fail with its connection";
          }
          ended = true;
        },
        asio::detached);
    while (!ended && io.run_one() > 0) {
    }
    ASSERT_TRUE(ended);
    // Only what is ready runs here; a timer still pending leaves the loop with work.
    while (io.poll() > 0) {
    }
    EXPECT_TRUE(io.stopped()) << "something of the dead session is still waiting";
  }
}

// Sends `n` bytes on `s` (a connection to the echo peer) and checks that each comes back.
bool echo_on(tcp::socket& s, size_t n, char seed) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(seed + i * 131 + i / 7);
  std::thread writer([&] {
    boost::system::error_code ec;
    asio::write(s, asio::buffer(out), ec);
  });
  std::string in(n, '\0');
  boost::system::error_code ec;
  size_t got = asio::read(s, asio::buffer(in), ec);
  writer.join();
  return got == n && in == out;
}

// Whether the buffers counted by the stream layers come back to `want`; waits generously, since the
// engine's loops finish handing them back a moment after the client has its bytes.
bool held_bytes_reach(int64_t want) {
  for (int i = 0; i < 500; ++i) {
    if (engine::held_buffer_bytes() == want) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(IdleStreams, HoldNoBuffersOverHttp2GrpcAndMultiplex) {
  // Connections that moved bytes both ways and then fell quiet keep no frame, record or copy buffer of
  // the HTTP/2 session, the gun stream, the multiplexers or the relay; they take them again when bytes
  // come, and every byte still arrives.
  if (!have("v2ray")) GTEST_SKIP() << "v2ray is not installed";
  const auto& certs = certificates();
  Peers peers;
  TempDir dir("zv-idle-streams");
  uint16_t h2_port = free_port();
  write_text(dir.path() / "h2.json",
             v2ray_trojan_config(h2_port, fmt::format(R"({{"network": "http", "security": "tls",
                 "httpSettings": {{"host": ["proxy.test"], "path": "/h2"}},
                 "tlsSettings": {{"certificates": [{{"certificateFile": "{}", "keyFile": "{}"}}]}}}})",
                                                      certs.cert.string(), certs.key.string())));
  auto h2_server = Server::start({"v2ray", "-config", (dir.path() / "h2.json").string()}, h2_port);
  uint16_t plain_port = free_port();
  write_text(dir.path() / "plain.json", v2ray_trojan_config(plain_port, R"({"network": "tcp"})"));
  auto plain_server = Server::start({"v2ray", "-config", (dir.path() / "plain.json").string()}, plain_port);
  MuxServer gun(MuxServer::Mode::grpc, plain_port);
  MuxServer smux(MuxServer::Mode::smux), yamux(MuxServer::Mode::yamux), h2mux(MuxServer::Mode::h2mux);
  auto mux = [](const char* protocol, bool padding) {
    return fmt::format(R"(, "multiplex": {{"enabled": true, "protocol": "{}", "max_connections": 1,
                           "padding": {}}})",
                       protocol, padding);
  };
  struct Case {
    std::string name, outbound;
  } cases[] = {
      {"http over tls", trojan(h2_port, R"({"enabled": true, "server_name": "proxy.test"})",
                               R"(, "transport": {"type": "http", "host": ["proxy.test"], "path": "/h2"})")},
      {"grpc", trojan(gun.port(), "null", R"(, "transport": {"type": "grpc", "service_name": "Svc.Tun"})")},
      {"smux", trojan(smux.port(), "null", mux("smux", false))},
      {"yamux with padding", trojan(yamux.port(), "null", mux("yamux", true))},
      {"h2mux", trojan(h2mux.port(), "null", mux("h2mux", false))},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(held_bytes_reach(0)) << "buffers held before the case began";
    Client c(k.outbound);
    ASSERT_TRUE(c.ok());
    asio::io_context io;
    std::vector<tcp::socket> conns;
    for (int i = 0; i < 3; ++i) {
      conns.push_back(socks_to(io, c.engine->port(), peers.echo_port()));
      // Past one receive buffer of every layer, so each has grown its own.
      EXPECT_TRUE(echo_on(conns.back(), 300 << 10, static_cast<char>(i))) << c.log();
    }
    EXPECT_TRUE(held_bytes_reach(0)) << engine::held_buffer_bytes() << " bytes held by idle connections\n" << c.log();
    for (size_t i = 0; i < conns.size(); ++i) {
      EXPECT_TRUE(echo_on(conns[i], 100 << 10, static_cast<char>(7 * i))) << c.log();
    }
    conns.clear();
  }
}

// Connections of one event loop over the `http` and `grpc` transports are request streams on shared
// HTTP/2 sessions: into v2ray's plain trojan inbound through our HTTP/2 server, which counts its
// connections and whose stream limit is set per case.
class Http2Pool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have("v2ray")) GTEST_SKIP() << "v2ray is not installed";
    port_ = free_port();
    write_text(dir_.path() / "v2ray.json", v2ray_trojan_config(port_, R"({"network": "tcp"})"));
    v2ray_ = std::make_unique<Server>(Server::start({"v2ray", "-config", (dir_.path() / "v2ray.json").string()}, port_));
  }
  static std::string transport(MuxServer::Mode mode) {
    return mode == MuxServer::Mode::grpc ? R"(, "transport": {"type": "grpc", "service_name": "Svc"})"
                                         : R"(, "transport": {"type": "http", "host": ["a.test", "b.test"], "path": "/p"})";
  }
  // Runs `f` (bytes through `s`); a stream left waiting fails the case instead of hanging it: after a
  // generous wait the socket is shut down, which ends the blocked reads and writes.
  template <class F>
  static bool or_give_up(tcp::socket& s, F f) {
    auto done = std::async(std::launch::async, f);
    if (done.wait_for(60s) == std::future_status::ready) return done.get();
    boost::system::error_code ec;
    s.shutdown(tcp::socket::shutdown_both, ec);
    (void)done.get();
    return false;
  }
  static bool echo(tcp::socket& s, size_t n, char seed) {
    return or_give_up(s, [&] { return echo_on(s, n, seed); });
  }
  Peers peers_;
  TempDir dir_{"zv-h2-pool"};
  uint16_t port_ = 0;
  std::unique_ptr<Server> v2ray_;
};

TEST_F(Http2Pool, ConnectionsShareASessionUpToTheServersStreamLimit) {
  struct Case {
    MuxServer::Mode mode;
    uint32_t max_streams;
    int held, connections;
  } cases[] = {
      {MuxServer::Mode::http2, 100, 6, 1},
      {MuxServer::Mode::grpc, 100, 6, 1},
      {MuxServer::Mode::http2, 2, 5, 3},
      {MuxServer::Mode::grpc, 2, 5, 3},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(fmt::format("{} with {} streams a session, {} held", k.mode == MuxServer::Mode::grpc ? "grpc" : "http",
                             k.max_streams, k.held));
    MuxServer srv(k.mode, port_, MuxServer::Fault::none, true, k.max_streams);
    Client c(trojan(srv.port(), "null", transport(k.mode)), 1);
    ASSERT_TRUE(c.ok());
    asio::io_context io;
    std::vector<tcp::socket> held;
    for (int i = 0; i < k.held; ++i) {
      held.push_back(socks_to(io, c.engine->port(), peers_.echo_port()));
      // Each connection gets its own bytes back, while all of them are open.
      ASSERT_TRUE(echo(held.back(), 200 << 10, static_cast<char>(i))) << "connection " << i << "\n" << c.log();
    }
    for (size_t i = 0; i < held.size(); ++i) {
      EXPECT_TRUE(echo(held[i], 64 << 10, static_cast<char>(3 * i))) << c.log();
    }
    EXPECT_EQ(srv.connections(), k.connections);
    EXPECT_EQ(srv.streams(), k.held);
  }
}

TEST_F(Http2Pool, ConnectionsThatComeTogetherWaitForOneDial) {
  for (auto mode : {MuxServer::Mode::http2, MuxServer::Mode::grpc}) {
    SCOPED_TRACE(mode == MuxServer::Mode::grpc ? "grpc" : "http");
    MuxServer srv(mode, port_);
    Client c(trojan(srv.port(), "null", transport(mode)), 1);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(parallel_gets(c, peers_, 8), 8) << c.log();
    EXPECT_EQ(srv.connections(), 1);
  }
}

TEST_F(Http2Pool, AConnectionThatStopsReadingStallsNoOther) {
  // Enough stalled connections to fill the session's whole receive window with bytes none of them reads;
  // the next connection on the same session still moves its bytes both ways.
  for (auto mode : {MuxServer::Mode::http2, MuxServer::Mode::grpc}) {
    SCOPED_TRACE(mode == MuxServer::Mode::grpc ? "grpc" : "http");
    MuxServer srv(mode, port_);
    Client c(trojan(srv.port(), "null", transport(mode)), 1);
    ASSERT_TRUE(c.ok());
    asio::io_context io;
    std::vector<tcp::socket> stalled;
    std::vector<std::thread> writers;
    stalled.reserve(12);
    for (int i = 0; i < 12; ++i) {
      stalled.push_back(socks_to(io, c.engine->port(), peers_.echo_port()));
      // A small receive buffer keeps the socket from taking up what the stream holds back; more than the
      // buffers on the way hold, so each stream's own window fills too.
      int small = 4096;
      ::setsockopt(stalled.back().native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      writers.emplace_back([&s = stalled.back()] {
        std::string chunk(1 << 20, 's');
        boost::system::error_code ec;
        for (int i = 0; i < 6 && !ec; ++i) asio::write(s, asio::buffer(chunk), ec);
      });
    }
    // The echoes of those writes pile up unread while this one runs.
    std::this_thread::sleep_for(3s);
    auto s = socks_to(io, c.engine->port(), peers_.echo_port());
    EXPECT_TRUE(echo(s, 3 << 20, 'q')) << c.log();
    EXPECT_EQ(srv.connections(), 1);
    for (auto& st : stalled) {
      boost::system::error_code ec;
      st.shutdown(tcp::socket::shutdown_both, ec);
    }
    for (auto& w : writers) w.join();
  }
}

TEST_F(Http2Pool, ASessionTheServerClosedIsNotUsedAgain) {
  // The server ends the whole connection once a stream's upstream ends, after sending what it has.
  for (auto mode : {MuxServer::Mode::http2, MuxServer::Mode::grpc}) {
    SCOPED_TRACE(mode == MuxServer::Mode::grpc ? "grpc" : "http");
    MuxServer srv(mode, port_, MuxServer::Fault::close_mid_stream);
    Client c(trojan(srv.port(), "null", transport(mode)), 1);
    ASSERT_TRUE(c.ok());
    asio::io_context io;
    for (int i = 0; i < 3; ++i) {
      auto s = socks_to(io, c.engine->port(), peers_.echo_port());
      std::string sent = fmt::format("round {}", i);
      EXPECT_TRUE(or_give_up(s, [&] {
        asio::write(s, asio::buffer(sent));
        // Our end makes the echo peer end, and the server then closes the connection.
        s.shutdown(tcp::socket::shutdown_send);
        std::string got(sent.size(), '\0');
        boost::system::error_code ec;
        asio::read(s, asio::buffer(got), ec);
        char b;
        return got == sent && s.read_some(asio::buffer(&b, 1), ec) == 0 && ec == asio::error::eof;
      })) << c.log();
      EXPECT_EQ(srv.connections(), i + 1);
      // The server's close follows the end of the stream on the wire, and the client learns of the stream's
      // end through the relay, which can win that race on a loaded machine: a connection opened in that
      // instant still meets the old session, as one does with any client that has not read the close yet.
      // What is checked is that a session whose close has arrived is not used again.
      std::this_thread::sleep_for(200ms);
    }
  }
}

TEST(Transports, CheckRefusesMalformedTransportOrMultiplexOptions) {
  struct Case {
    std::string extra, error;
  } cases[] = {
      {R"(, "transport": {"type": "quic", "security": "aes-128-gcm"})", "unknown field \"security\""},
      {R"(, "transport": {"type": "grpc", "service_name": "a b"})", "invalid service name"},
      {R"(, "transport": {"type": "http", "path": "/a\r\nX: y"})", "invalid path"},
      {R"(, "transport": {"type": "http", "method": "GET"})", "unknown field \"method\""},
      {R"(, "multiplex": {"enabled": true, "protocol": "mux"})", "unknown multiplex protocol \"mux\""},
      {R"(, "multiplex": {"enabled": true, "max_streams": 2, "max_connections": 4})", "conflicts"},
      {R"(, "multiplex": {"enabled": true, "brutal": {"enabled": true}})", "TCP Brutal is not supported"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.extra);
    auto e = build_engine(fmt::format(R"({{"outbounds": [{}]}})", trojan(1, "null", k.extra)));
    ASSERT_FALSE(e);
    EXPECT_NE(e.error().find(k.error), std::string::npos) << e.error();
  }
  // A disabled multiplex object is read and left unused.
  EXPECT_TRUE(build_engine(fmt::format(R"({{"outbounds": [{}]}})",
                                       trojan(1, "null", R"(, "multiplex": {"enabled": false, "protocol": "smux"})"))));
}


// A dial abandoned half-way (its opener cancelled, as a URL test that runs out of time is) leaves the
// loop free to dial again: the next opener gets the next dial's own answer instead of waiting for good.
TEST(Http2PoolDial, AnAbandonedDialDoesNotHoldTheNextOpener) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  engine::TransportOptions grpc;
  grpc.type = "grpc";
  grpc.service_name = "svc";
  int dials = 0;
  engine::H2Pool pool(grpc, "example.test", false,
                      [&](const engine::Metadata&, engine::Deadline&) -> engine::task<Result<engine::StreamPtr>> {
                        if (++dials == 1) {
                          asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
                          co_await never.async_wait(asio::use_awaitable);
                        }
                        co_return fail("refused by the test");
                      });
  std::string first, second;
  asio::co_spawn(io, [&]() -> engine::task<void> {
    auto ex = co_await asio::this_coro::executor;
    engine::Deadline deadline(ex, std::chrono::seconds(30));
    const engine::Metadata m;  // named: the coroutines hold references to their arguments
    asio::steady_timer limit(ex, std::chrono::milliseconds(50));
    auto raced = co_await (pool.open(m, deadline) || limit.async_wait(asio::use_awaitable));
    first = raced.index() == 1 ? "timed out" : "answered";
    auto next = co_await pool.open(m, deadline);
    second = next ? "stream" : next.error();
  }, asio::detached);
  io.run_for(std::chrono::seconds(20));
  EXPECT_EQ(first, "timed out");
  EXPECT_EQ(second, "refused by the test");
  EXPECT_EQ(dials, 2);
  pool.close();
}

}  // namespace
