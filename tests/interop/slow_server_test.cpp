// Connections whose far end takes its time: a destination that answers long after the dial timeout, and an
// upload the server acknowledges only once it has all of it. Both must live through every proxied
// protocol against Debian's servers, and through the mixed inbound straight out, for as long as the
// connection does; a refused login still fails its request with a clear log line while they run.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/files.hpp"
#include "engine_fixture.hpp"
#include "interop_support.hpp"
#include "peers.hpp"

using namespace zv;
using namespace zv::test;
using namespace zv::test::interop;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUuid = "3c1f5a2e-8d7b-4e69-a0c4-5b2d9e71f806";
constexpr const char* kOtherUuid = "00000000-1111-2222-3333-444444444444";

// Accepts any number of connections, each on a thread of its own running `serve`, until destroyed.
class ThreadedServer {
 public:
  explicit ThreadedServer(std::function<void(tcp::socket&)> serve) : serve_(std::move(serve)) {
    acceptor_.listen(256);
    thread_ = std::thread([this] {
      for (;;) {
        auto s = std::make_shared<tcp::socket>(io_);
        boost::system::error_code ec;
        acceptor_.accept(*s, ec);
        if (ec || stop_) break;
        workers_.emplace_back([this, s] { serve_(*s); });
      }
    });
  }
  ThreadedServer(const ThreadedServer&) = delete;
  ThreadedServer& operator=(const ThreadedServer&) = delete;
  ~ThreadedServer() {
    stop_ = true;
    boost::system::error_code ec;
    {
      tcp::socket poke(io_);
      poke.connect(acceptor_.local_endpoint(), ec);
    }
    thread_.join();
    for (auto& w : workers_) w.join();
  }
  [[nodiscard]] uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::atomic<bool> stop_{false};
  std::function<void(tcp::socket&)> serve_;
  std::thread thread_;
  std::vector<std::thread> workers_;
};

// Reads one request, says nothing for `delay`, then answers "late: <request>" and closes.
std::function<void(tcp::socket&)> answer_after(std::chrono::milliseconds delay) {
  return [delay](tcp::socket& s) {
    char buf[256];
    boost::system::error_code ec;
    size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) return;
    std::this_thread::sleep_for(delay);
    asio::write(s, asio::buffer("late: " + std::string(buf, n)), ec);
    s.shutdown(tcp::socket::shutdown_send, ec);
  };
}

// Greets first, as SMTP or FTP servers do, then answers the line it is sent and closes.
std::function<void(tcp::socket&)> greet_first() {
  return [](tcp::socket& s) {
    boost::system::error_code ec;
    asio::write(s, asio::buffer(std::string("220 ready\r\n")), ec);
    asio::streambuf line;
    asio::read_until(s, line, "\r\n", ec);
    if (ec) return;
    std::string got(asio::buffers_begin(line.data()), asio::buffers_end(line.data()));
    asio::write(s, asio::buffer("you said: " + got), ec);
    s.shutdown(tcp::socket::shutdown_send, ec);
  };
}

// Reads until `total` bytes arrived without answering a word, then reports how many came.
std::function<void(tcp::socket&)> acknowledge_at_end(uint64_t total) {
  return [total](tcp::socket& s) {
    std::vector<char> buf(1 << 20);
    uint64_t got = 0;
    boost::system::error_code ec;
    while (got < total) {
      size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec) break;
      got += n;
    }
    asio::write(s, asio::buffer(fmt::format("received {}", got)), ec);
    s.shutdown(tcp::socket::shutdown_send, ec);
  };
}

void set_receive_timeout(tcp::socket& s, int seconds) {
  ::timeval tv{seconds, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

std::string read_to_end(tcp::socket& s) {
  std::string got;
  boost::system::error_code ec;
  char buf[512];
  for (;;) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    got.append(buf, n);
  }
  return got;
}

// Connects `s` through the engine's SOCKS5 side to 127.0.0.1:`port`; false when refused. Reads wait
// generously from then on: the point is that the answer comes at all.
bool socks_connect(tcp::socket& s, uint16_t proxy, uint16_t port) {
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy));
  asio::write(s, asio::buffer(std::string("\x05\x01\x00", 3)));
  char reply[16];
  asio::read(s, asio::buffer(reply, 2));
  std::string req("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xFF);
  asio::write(s, asio::buffer(req));
  boost::system::error_code ec;
  asio::read(s, asio::buffer(reply, 10), ec);
  if (ec || reply[1] != 0) return false;
  set_receive_timeout(s, 240);
  return true;
}

// Sends `request` (or `upload` bytes of a pattern) through SOCKS5, returns all that comes back.
std::string socks_call(uint16_t proxy, uint16_t port, const std::string& request, uint64_t upload = 0) {
  asio::io_context io;
  tcp::socket s(io);
  if (!socks_connect(s, proxy, port)) return "refused";
  boost::system::error_code ec;
  if (upload == 0) {
    asio::write(s, asio::buffer(request), ec);
  } else {
    std::string chunk(1 << 20, '\0');
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 7 + i / 251);
    for (uint64_t sent = 0; sent < upload && !ec; sent += chunk.size()) asio::write(s, asio::buffer(chunk), ec);
    if (ec) return "upload failed: " + ec.message();
  }
  return read_to_end(s);
}

// The same through the HTTP side with CONNECT.
std::string connect_call(uint16_t proxy, uint16_t port, const std::string& request) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy));
  asio::write(s, asio::buffer(fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", port)));
  asio::streambuf head;
  boost::system::error_code ec;
  asio::read_until(s, head, "\r\n\r\n", ec);
  if (ec) return "refused";
  std::string h(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
  if (h.rfind("HTTP/1.1 200", 0) != 0) return "refused";
  set_receive_timeout(s, 240);
  asio::write(s, asio::buffer(request), ec);
  return h.substr(h.find("\r\n\r\n") + 4) + read_to_end(s);
}

// Debian's servers for every proxied protocol, each with its right and its wrong outbound.
struct Route {
  std::string name;
  std::string outbound;        // right credentials
  std::string wrong_outbound;  // a login the server refuses; empty when the route has none
  std::string refusal;         // what the log says about the refused one
};

struct ProtocolServers {
  TempDir dir{"zv-slow"};
  std::vector<Server> servers;
  std::vector<Route> routes;

  ProtocolServers() {
    routes.push_back({"direct", R"({"type": "direct", "tag": "out"})", "", ""});
    const auto& certs = certificates();
    if (have("ss-server")) {
      uint16_t port = free_port();
      servers.push_back(Server::start({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "pw", "-m",
                                       "aes-256-gcm"},
                                      port));
      auto out = [port](const char* pw) {
        return fmt::format(R"({{"type": "shadowsocks", "tag": "out", "server": "127.0.0.1", "server_port": {},
                                "method": "aes-256-gcm", "password": "{}"}})",
                           port, pw);
      };
      routes.push_back({"shadowsocks", out("pw"), out("nope"), "wrong password or method"});
    }
    if (have("trojan")) {
      uint16_t port = free_port();
      uint16_t fallback = free_port();  // nothing listens: a refused login ends the connection
      write_text(dir.path() / "trojan.json",
                 fmt::format(R"({{"run_type": "server", "local_addr": "127.0.0.1", "local_port": {},
                                 "remote_addr": "127.0.0.1", "remote_port": {}, "password": ["tr0jan"],
                                 "log_level": 5, "ssl": {{"cert": "{}", "key": "{}"}}}})",
                             port, fallback, certs.cert.string(), certs.key.string()));
      servers.push_back(Server::start({"trojan", "-c", (dir.path() / "trojan.json").string()}, port));
      auto out = [port](const char* pw) {
        return fmt::format(R"({{"type": "trojan", "tag": "out", "server": "127.0.0.1", "server_port": {},
                                "password": "{}", "tls": {{"enabled": true, "server_name": "proxy.test"}}}})",
                           port, pw);
      };
      routes.push_back({"trojan/tls", out("tr0jan"), out("nope"), "wrong password"});
    }
    if (have("v2ray")) {
      uint16_t vmess = free_port(), vmess_ws = free_port(), vless = free_port();
      std::string tls = fmt::format(R"("security": "tls", "tlsSettings": {{"certificates": [
                                        {{"certificateFile": "{}", "keyFile": "{}"}}]}})",
                                    certs.cert.string(), certs.key.string());
      write_text(dir.path() / "v2ray.json",
                 fmt::format(R"({{"log": {{"loglevel": "none"}}, "inbounds": [
                   {{"listen": "127.0.0.1", "port": {}, "protocol": "vmess",
                     "settings": {{"clients": [{{"id": "{}", "alterId": 0}}]}}}},
                   {{"listen": "127.0.0.1", "port": {}, "protocol": "vmess",
                     "settings": {{"clients": [{{"id": "{}", "alterId": 0}}]}},
                     "streamSettings": {{"network": "ws", "wsSettings": {{"path": "/vm"}}}}}},
                   {{"listen": "127.0.0.1", "port": {}, "protocol": "vless",
                     "settings": {{"clients": [{{"id": "{}"}}], "decryption": "none"}},
                     "streamSettings": {{{}}}}}],
                   "outbounds": [{{"protocol": "freedom"}}]}})",
                             vmess, kUuid, vmess_ws, kUuid, vless, kUuid, tls));
      servers.push_back(Server::start({"v2ray", "-config", (dir.path() / "v2ray.json").string()}, vmess));
      EXPECT_TRUE(wait_listening(vmess_ws));
      EXPECT_TRUE(wait_listening(vless));
      auto out = [](const char* type, uint16_t port, const char* uuid, const char* extra) {
        return fmt::format(R"({{"type": "{}", "tag": "out", "server": "127.0.0.1", "server_port": {},
                                "uuid": "{}" {}}})",
                           type, port, uuid, extra);
      };
      routes.push_back({"vmess", out("vmess", vmess, kUuid, ""), out("vmess", vmess, kOtherUuid, ""), "wrong uuid"});
      const char* ws = R"(, "transport": {"type": "ws", "path": "/vm"})";
      routes.push_back({"vmess/ws", out("vmess", vmess_ws, kUuid, ws), "", ""});
      const char* tls_out = R"(, "tls": {"enabled": true, "server_name": "proxy.test"})";
      routes.push_back(
          {"vless/tls", out("vless", vless, kUuid, tls_out), out("vless", vless, kOtherUuid, tls_out), "wrong uuid"});
    }
  }
};

// After the client gave up on a request, the engine waits this long for the server's last words before it
// closes the connection (a minute by default).
void short_half_close(engine::EngineTuning& t) { t.half_close_timeout = 1s; }

// Each route's fresh client (no request has been answered through it before) waits 15 s, five times its
// dial timeout, for the destination to speak, over SOCKS5 and, on the direct route, over HTTP CONNECT too.
// Meanwhile a client with a refused login to the same server fails its request and the log names the
// likely causes: at once where the server closes (trojan, vless), and once the connection ends where it
// refuses in lasting silence (ss-server, v2ray's vmess).
TEST(SlowServer, AnAnswerAfterFifteenSecondsArrivesThroughEveryProtocol) {
  ProtocolServers ps;
  ThreadedServer late(answer_after(15s));
  Peers peers;
  struct Running {
    std::string name;
    std::string expected;
    std::future<std::string> got;
  };
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<Running> running;
  for (const auto& r : ps.routes) {
    clients.push_back(std::make_unique<Client>(r.outbound));
    ASSERT_TRUE(clients.back()->ok()) << r.name;
    uint16_t proxy = clients.back()->engine->port();
    std::string req = "hello " + r.name;
    running.push_back({r.name + " socks", "late: " + req,
                       std::async(std::launch::async, [=, p = late.port()] { return socks_call(proxy, p, req); })});
    if (r.name == "direct") {
      std::string creq = "hello connect";
      running.push_back({"direct connect", "late: " + creq, std::async(std::launch::async, [=, p = late.port()] {
                           return connect_call(proxy, p, creq);
                         })});
    }
  }
  for (const auto& r : ps.routes) {
    if (r.wrong_outbound.empty()) continue;
    SCOPED_TRACE(r.name + " refused login");
    Client wrong(r.wrong_outbound, 0, {}, short_half_close);
    ASSERT_TRUE(wrong.ok());
    auto res = wrong.get(peers, "/refused");
    EXPECT_NE(res.out, "GET /refused");
    EXPECT_TRUE(log_shows(wrong, r.refusal)) << wrong.log();
  }
  for (size_t i = 0; i < running.size(); ++i) {
    SCOPED_TRACE(running[i].name);
    EXPECT_EQ(running[i].got.get(), running[i].expected);
  }
  for (const auto& c : clients) EXPECT_EQ(c->log().find("ERROR"), std::string::npos) << c->log();
}

// A destination that speaks first hears nothing from its client before its greeting, so each protocol's
// request must reach the server without waiting for the client's first bytes; the exchange after the
// greeting goes through as well.
TEST(SlowServer, ADestinationThatSpeaksFirstIsHeardThroughEveryProtocol) {
  ProtocolServers ps;
  ThreadedServer greeter(greet_first());
  for (const auto& r : ps.routes) {
    SCOPED_TRACE(r.name);
    Client c(r.outbound);
    ASSERT_TRUE(c.ok());
    asio::io_context io;
    tcp::socket s(io);
    ASSERT_TRUE(socks_connect(s, c.engine->port(), greeter.port()));
    asio::streambuf greeting;
    boost::system::error_code ec;
    asio::read_until(s, greeting, "\r\n", ec);
    ASSERT_FALSE(ec) << ec.message() << "\n" << c.log();
    EXPECT_EQ(std::string(asio::buffers_begin(greeting.data()), asio::buffers_end(greeting.data())), "220 ready\r\n");
    asio::write(s, asio::buffer(std::string("hello\r\n")), ec);
    EXPECT_EQ(read_to_end(s), "you said: hello\r\n") << c.log();
  }
}

// A 1 GiB upload the destination acknowledges only at its end: the server side says nothing for as long
// as the upload takes, and the connection lives through it on every route (one test per route).
class GibibyteUpload : public testing::TestWithParam<std::string> {};

TEST_P(GibibyteUpload, AnsweredOnlyAtTheEndCompletes) {
  constexpr uint64_t kTotal = 1ULL << 30;
  ProtocolServers ps;
  ThreadedServer sink(acknowledge_at_end(kTotal));
  auto r = std::find_if(ps.routes.begin(), ps.routes.end(), [](const Route& x) { return x.name == GetParam(); });
  if (r == ps.routes.end()) GTEST_SKIP() << "the server for " << GetParam() << " is not installed";
  Client c(r->outbound);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(socks_call(c.engine->port(), sink.port(), "", kTotal), fmt::format("received {}", kTotal)) << c.log();
}

INSTANTIATE_TEST_SUITE_P(SlowServer, GibibyteUpload,
                         testing::Values("direct", "shadowsocks", "trojan/tls", "vmess", "vmess/ws", "vless/tls"),
                         [](const testing::TestParamInfo<std::string>& i) {
                           std::string n = i.param;
                           std::replace(n.begin(), n.end(), '/', '_');
                           return n;
                         });

}  // namespace
