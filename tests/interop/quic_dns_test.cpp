// DNS over QUIC against our own DoQ server (quic_servers/): a name the engine resolves through it is
// reached, and a server that is not there fails the look-up with a clear error.
#include <gtest/gtest.h>

#include "interop_support.hpp"
#include "quic_servers/quic_server.hpp"

namespace zv::test::interop {
namespace {

std::string config(uint16_t dns_port, const std::string& log) {
  return fmt::format(R"({{
    "log": {{"level": "warn", "output": "{}"}},
    "dns": {{"servers": [{{"type": "quic", "tag": "doq", "server": "127.0.0.1", "server_port": {},
                          "tls": {{"enabled": true, "server_name": "proxy.test"}}}}],
             "final": "doq"}},
    "inbounds": [{{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": 0}}],
    "outbounds": [{{"type": "direct", "tag": "out"}}]
  }})",
                     log, dns_port);
}

TEST(DnsOverQuic, NamesResolveThroughOurServer) {
  Peers peers;
  const auto& certs = certificates();
  quic::QuicServerOptions o;
  o.protocol = "doq";
  o.cert = certs.cert.string();
  o.key = certs.key.string();
  quic::QuicServer server(o);
  TempDir dir("zv-doq");
  RunningEngine e(config(server.ports().front(), (dir.path() / "core.log").string()));
  ASSERT_TRUE(e.engine);
  for (const char* name : {"app.doq.test", "other.doq.test"}) {
    auto r = curl({"-x", fmt::format("socks5h://127.0.0.1:{}", e.port()),
                   fmt::format("http://{}:{}/x", name, peers.http_port())});
    EXPECT_EQ(r.out, "GET /x") << r.err << read_text(dir.path() / "core.log");
  }
  EXPECT_GE(server.questions(), 2);
}

TEST(DnsOverQuic, AServerThatIsNotThereFailsTheLookUp) {
  Peers peers;
  certificates();
  TempDir dir("zv-doq");
  asio::io_context io;
  udp::socket silent(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));  // takes packets, never answers
  RunningEngine e(config(silent.local_endpoint().port(), (dir.path() / "core.log").string()));
  ASSERT_TRUE(e.engine);
  auto r = curl({"-x", fmt::format("socks5h://127.0.0.1:{}", e.port()),
                 fmt::format("http://app.doq.test:{}/x", peers.http_port())});
  EXPECT_NE(r.out, "GET /x");
  EXPECT_NE(r.status.code, 0);
}

}  // namespace
}  // namespace zv::test::interop
