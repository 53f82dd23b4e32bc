// vmess and vless against Debian's v2ray on loopback, over plain TCP, TLS, WebSocket and HTTP/2 over TLS,
// TCP and UDP. What v2ray 4.34 does not speak (gRPC, the xudp and packetaddr packet encodings, the vision
// flow) is checked against small servers of this test, written from the public protocol descriptions.
// Servers that answer with a wrong or corrupted header, or cut a frame short, must end the connection
// with a clear error, within the dial timeout, without taking the engine down or leaking sockets.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/files.hpp"
#include "engine_fixture.hpp"
#include "interop_support.hpp"
#include "mux_servers.hpp"
#include "peers.hpp"
#include "loopback_sockets.hpp"

using namespace zv;
using namespace zv::test;
using namespace zv::test::interop;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// v2ray with one inbound per entry of `inbounds` (each a JSON object with a "port" placeholder {}).
struct V2ray {
  TempDir dir{"zv-v2ray-vm"};
  Server server;
  std::vector<uint16_t> ports;
  explicit V2ray(const std::vector<std::string>& inbounds) {
    std::string list;
    for (const auto& in : inbounds) {
      ports.push_back(free_port());
      if (!list.empty()) list += ",";
      list += fmt::format(fmt::runtime(in), ports.back());
    }
    write_text(dir.path() / "v2ray.json",
               fmt::format(R"({{"log": {{"loglevel": "warning"}}, "inbounds": [{}],
                               "outbounds": [{{"protocol": "freedom"}}]}})",
                           list));
    server = Server::start({"v2ray", "-config", (dir.path() / "v2ray.json").string()}, ports.front());
    for (uint16_t p : ports) EXPECT_TRUE(wait_listening(p));
  }
};

std::string tls_stream() {
  const auto& certs = certificates();
  return fmt::format(R"("streamSettings": {{"security": "tls", "tlsSettings": {{"certificates": [
                          {{"certificateFile": "{}", "keyFile": "{}"}}]}}}})",
                     certs.cert.string(), certs.key.string());
}

// Inbound templates; the port stays a placeholder.
std::string vmess_inbound(const std::string& stream, int alter_id = 0) {
  return fmt::format(R"({{{{"listen": "127.0.0.1", "port": {{}}, "protocol": "vmess",
                          "settings": {{{{"clients": [{{{{"id": "{}", "alterId": {}}}}}]}}}} {}}}}})",
                     kUuid, alter_id, stream.empty() ? "" : "," + stream);
}

std::string vless_inbound(const std::string& stream) {
  return fmt::format(R"({{{{"listen": "127.0.0.1", "port": {{}}, "protocol": "vless",
                          "settings": {{{{"clients": [{{{{"id": "{}"}}}}], "decryption": "none"}}}} {}}}}})",
                     kUuid, stream.empty() ? "" : "," + stream);
}

// The brace doubling above is for two rounds of formatting; undo one round for the stream text.
std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '{' || c == '}') out += c;
  }
  return out;
}

const char* const kWs = R"("streamSettings": {"network": "ws", "wsSettings": {"path": "/vm"}})";

struct Chain {
  std::string name;
  std::string inbound_stream;  // v2ray side
  std::string outbound_extra;  // our side
};

std::vector<Chain> chains() {
  return {
      {"tcp", "", ""},
      {"tls", tls_stream(), R"(, "tls": {"enabled": true, "server_name": "proxy.test"})"},
      {"ws", kWs, R"(, "transport": {"type": "ws", "path": "/vm"})"},
  };
}

std::string outbound(const std::string& type, uint16_t port, const std::string& extra, const std::string& uuid = kUuid) {
  return fmt::format(R"({{"type": "{}", "tag": "out", "server": "127.0.0.1", "server_port": {}, "uuid": "{}" {}}})",
                     type, port, uuid, extra);
}

// Plain and large requests (the large one spans many chunks and TLS records) and, when asked, a datagram.
void expect_carries(const Client& c, const Peers& peers, bool udp) {
  EXPECT_EQ(c.get(peers, "/hello").out, "GET /hello") << c.log();
  std::string path = "/" + std::string(40000, 'p');
  EXPECT_EQ(c.get(peers, path).out, "GET " + path) << c.log();
  if (udp) {
    EXPECT_EQ(c.udp_echo(peers, "datagram one"), "datagram one") << c.log();
  }
}

TEST(Vmess, EverySecurityOverTcpTlsAndWebSocketAgainstV2ray) {
  if (!have("v2ray")) GTEST_SKIP() << "v2ray is not installed";
  Peers peers;
  auto cs = chains();
  std::vector<std::string> inbounds;
  for (const auto& ch : cs) inbounds.push_back(vmess_inbound(escape(ch.inbound_stream)));
  V2ray v2(inbounds);
  for (size_t i = 0; i < cs.size(); ++i) {
    for (const char* security : {"auto", "aes-128-gcm", "chacha20-poly1305", "chacha20-ietf-poly1305", "none", "zero"}) {
      SCOPED_TRACE(fmt::format("{} {}", cs[i].name, security));
      Client c(outbound("vmess", v2.ports[i],
                        fmt::format(R"(, "security": "{}", "alter_id": 0 {})", security, cs[i].outbound_extra)));
      ASSERT_TRUE(c.ok());
      expect_carries(c, peers, true);
      // Several MiB back: the relay's buffer grows past a chunk, so reads of the answer end inside chunks
      // and hand out the rest of a chunk next time.
      EXPECT_TRUE(echo_round_trip(c.engine->port(), peers.echo_port(), 3 << 20)) << c.log();
    }
  }
}

TEST(Vmess, AlterIdAboveZeroSpeaksTheAeadHeaderWhichTheServerAccepts) {
  if (!have("v2ray")) GTEST_SKIP() << "v2ray is not installed";
  Peers peers;
  V2ray v2({vmess_inbound("", 4)});
  Client c(outbound("vmess", v2.ports[0], R"(, "alter_id": 4, "security": "aes-128-gcm")"));
  ASSERT_TRUE(c.ok());
  expect_carries(c, peers, false);
}

TEST(Vless, TcpAndUdpOverTcpTlsAndWebSocketAgainstV2ray) {
  if (!have("v2ray")) GTEST_SKIP() << "v2ray is not installed";
  Peers peers;
  auto cs = chains();
  std::vector<std::string> inbounds;
  for (const auto& ch : cs) inbounds.push_back(vless_inbound(escape(ch.inbound_stream)));
  V2ray v2(inbounds);
  for (size_t i = 0; i < cs.size(); ++i) {
    SCOPED_TRACE(cs[i].name);
    Client c(outbound("vless", v2.ports[i], cs[i].outbound_extra));
    ASSERT_TRUE(c.ok());
    expect_carries(c, peers, true);
  }
}

// v2ray closes a vless connection of an unknown user at once, but keeps a small vmess request of one in
// silence (to resist probing) until the client gives up: both requests fail and the log names the
// likely causes, the vmess one when its connection ends.
TEST(VmessVless, WrongUuidFailsAndSaysSo) {
  if (!have("v2ray")) GTEST_SKIP() << "v2ray is not installed";
  Peers peers;
  V2ray v2({vmess_inbound(""), vless_inbound("")});
  const char* other = "00000000-1111-2222-3333-444444444444";
  for (auto [type, port] : {std::pair{"vmess", v2.ports[0]}, std::pair{"vless", v2.ports[1]}}) {
    SCOPED_TRACE(type);
    Client c(outbound(type, port, "", other), 0, {}, [](engine::EngineTuning& t) { t.half_close_timeout = 1s; });
    ASSERT_TRUE(c.ok());
    auto r = c.get(peers, "/x");
    EXPECT_FALSE(r.status.success());
    // The client may see its connection end a moment before the engine logs why.
    for (int i = 0; i < 250 && c.log().find("wrong uuid") == std::string::npos; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_NE(c.log().find("wrong uuid"), std::string::npos) << c.log();
  }
}

// HTTP/2 over TLS, as v2ray serves it: the server speaks HTTP/2 only to clients that offer it by ALPN.
std::string h2_stream() {
  const auto& certs = certificates();
  return fmt::format(R"("streamSettings": {{"network": "http", "security": "tls",
                          "httpSettings": {{"host": ["proxy.test"], "path": "/h2"}},
                          "tlsSettings": {{"certificates": [{{"certificateFile": "{}", "keyFile": "{}"}}]}}}})",
                     certs.cert.string(), certs.key.string());
}

std::string h2_outbound(const std::string& path, const std::string& alpn = "") {
  return fmt::format(R"(, "tls": {{"enabled": true, "server_name": "proxy.test" {}}},
                        "transport": {{"type": "http", "host": ["proxy.test"], "path": "{}"}})",
                     alpn.empty() ? "" : fmt::format(R"(, "alpn": ["{}"])", alpn), path);
}

TEST(VmessVless, OverHttp2WithTlsAgainstV2ray) {
  if (!have("v2ray")) GTEST_SKIP() << "v2ray is not installed";
  Peers peers;
  V2ray v2({vmess_inbound(escape(h2_stream())), vless_inbound(escape(h2_stream()))});
  const std::pair<const char*, uint16_t> servers[] = {{"vmess", v2.ports[0]}, {"vless", v2.ports[1]}};
  for (auto [type, port] : servers) {
    SCOPED_TRACE(type);
    Client c(outbound(type, port, h2_outbound("/h2")));
    ASSERT_TRUE(c.ok());
    expect_carries(c, peers, true);
    // Past HTTP/2's flow-control windows, both ways at once.
    EXPECT_TRUE(echo_round_trip(c.engine->port(), peers.echo_port(), 3 << 20)) << c.log();
  }
  // A path the server does not serve, or a protocol list that leads the server to HTTP/1.1: the error
  // says so, soon, and the connections are closed.
  struct Case {
    std::string path, alpn, error;
  } cases[] = {
      {"/nope", "", "answered status 404"},
      {"/h2", "http/1.1", "http: the server chose ALPN \"http/1.1\" instead of h2"},
  };
  int fds_before = open_fds();
  for (const auto& k : cases) {
    for (auto [type, port] : servers) {
      SCOPED_TRACE(fmt::format("{} {}", type, k.error));
      Client c(outbound(type, port, h2_outbound(k.path, k.alpn)));
      ASSERT_TRUE(c.ok());
      auto start = std::chrono::steady_clock::now();
      EXPECT_NE(c.get(peers, "/wrong").out, "GET /wrong");
      EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
      EXPECT_TRUE(log_shows(c, k.error)) << c.log();
      EXPECT_EQ(c.log().find("wrong uuid"), std::string::npos) << c.log();
    }
  }
  EXPECT_LE(open_fds(), fds_before + 2) << "sockets left open";
}

TEST(VmessVless, CheckRefusesWhatCannotRun) {
  struct Case {
    std::string type, extra, error;
  } cases[] = {
      {"vmess", R"(, "uuid": "not-a-uuid")", "invalid uuid"},
      {"vmess", R"(, "security": "aes-128-cfb")", "unknown vmess security"},
      {"vmess", R"(, "packet_encoding": "udp2")", "unknown packet_encoding"},
      {"vless", R"(, "flow": "xtls-rprx-vision", "tls": {"enabled": true}, "multiplex": {"enabled": true, "protocol": "smux"})",
       "cannot be combined with multiplex"},
      {"vmess", R"(, "global_padding": true)", "unknown field"},
      {"vless", R"(, "flow": "xtls-rprx-direct")", "unknown vless flow"},
      {"vless", R"(, "uuid": "")", "missing uuid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + c.extra);
    std::string o = fmt::format(R"({{"type": "{}", "tag": "out", "server": "127.0.0.1", "server_port": 1)", c.type);
    if (c.extra.find("\"uuid\"") == std::string::npos) o += fmt::format(R"(, "uuid": "{}")", kUuid);
    o += c.extra + "}";
    auto e = build_engine(fmt::format(R"({{"outbounds": [{}]}})", o));
    ASSERT_FALSE(e);
    EXPECT_NE(e.error().find(c.error), std::string::npos) << e.error();
  }
}

// ---- a relay in front of v2ray that spoils the answer ----

using interop_test::connect_loopback;
using interop_test::listen_loopback;
using interop_test::write_fd;

bool read_fd(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Accepts connections on its own port and runs `serve` for each on a thread; joins everything at the end.
class TestServer {
 public:
  explicit TestServer(std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = listen_loopback(port_);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        std::lock_guard lock(mu_);
        sessions_.emplace_back([this, c] {
          serve_(c);
          ::close(c);
        });
      }
    });
  }
  ~TestServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(connect_loopback(port_));
    thread_.join();
    ::close(fd_);
    std::lock_guard lock(mu_);
    for (auto& t : sessions_) t.join();
  }
  [[nodiscard]] uint16_t port() const { return port_; }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> sessions_;
};

// A byte of the upload body at `offset`, which no run of whole chunks or records repeats.
char body_byte(size_t offset) { return static_cast<char>((offset * 0x9E3779B97F4A7C15ULL) >> 56); }

// A client that sends a large body and then half-closes must see all of it delivered, each byte in its
// place. The writes vary in size and the upload pauses once until all of it so far has arrived, so the
// buffers the layers keep between writes are reused for shorter writes after longer ones and given back
// and taken again midway. Over WebSocket a server takes a stream that just stops (no close frame) as
// broken and drops what it still holds, so the end of the body has to be said inside the protocol.
TEST(VmessVless, LargeUploadThenHalfCloseArrivesWhole) {
  if (!have("v2ray")) GTEST_SKIP() << "v2ray is not installed";
  constexpr size_t kBody = 32 << 20;
  auto cs = chains();
  std::vector<std::string> inbounds;
  for (const auto& ch : cs) inbounds.push_back(vmess_inbound(escape(ch.inbound_stream)));
  for (const auto& ch : cs) inbounds.push_back(vless_inbound(escape(ch.inbound_stream)));
  V2ray v2(inbounds);
  std::string body(kBody, '\0');
  for (size_t i = 0; i < kBody; ++i) body[i] = body_byte(i);
  for (size_t i = 0; i < 2 * cs.size(); ++i) {
    bool vmess = i < cs.size();
    const auto& ch = cs[i % cs.size()];
    SCOPED_TRACE(fmt::format("{} {}", vmess ? "vmess" : "vless", ch.name));
    std::atomic<size_t> received{0};
    std::atomic<size_t> first_wrong{SIZE_MAX};
    std::atomic<bool> ended{false};
    TestServer sink([&](int c) {
      std::vector<char> buf(1 << 16);
      for (ssize_t n; (n = ::read(c, buf.data(), buf.size())) > 0;) {
        size_t at = received;
        for (size_t k = 0; k < static_cast<size_t>(n) && first_wrong == SIZE_MAX; ++k) {
          if (at + k >= kBody || buf[k] != body_byte(at + k)) first_wrong = at + k;
        }
        received += static_cast<size_t>(n);
      }
      ended = true;
    });
    Client c(outbound(vmess ? "vmess" : "vless", v2.ports[i],
                      (vmess ? std::string(R"(, "security": "aes-128-gcm")") : std::string()) + ch.outbound_extra));
    ASSERT_TRUE(c.ok());
    int fd = connect_loopback(c.engine->port());
    ASSERT_GE(fd, 0);
    char reply[10];
    uint16_t to = sink.port();
    const char request[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(to >> 8), static_cast<char>(to & 0xFF)};
    ASSERT_TRUE(write_fd(fd, "\x05\x01\x00", 3) && read_fd(fd, reply, 2));
    ASSERT_TRUE(write_fd(fd, request, sizeof request) && read_fd(fd, reply, 10) && reply[1] == 0);
    const size_t sizes[] = {256 << 10, 1, 70000, 1 << 20, 300, 16383, 256 << 10, 5};
    bool paused = false;
    for (size_t sent = 0, k = 0; sent < kBody; ++k) {
      size_t n = std::min(sizes[k % std::size(sizes)], kBody - sent);
      ASSERT_TRUE(write_fd(fd, body.data() + sent, n));
      sent += n;
      if (!paused && sent >= kBody / 2) {
        paused = true;
        for (int t = 0; t < 3000 && received < sent && !ended; ++t) std::this_thread::sleep_for(20ms);
        ASSERT_EQ(received.load(), sent) << c.log();
      }
    }
    ::shutdown(fd, SHUT_WR);
    // Wait for the whole body, or for the target's connection to end short of it.
    for (int t = 0; t < 3000 && received < kBody && !ended; ++t) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(received.load(), kBody) << c.log();
    EXPECT_EQ(first_wrong.load(), SIZE_MAX) << "the first byte out of place\n" << c.log();
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
}

// Passes the request through to `upstream` and the answer back, spoiling the answer at byte `at`: cut
// there, or one byte flipped there.
void spoiling_relay(int client, uint16_t upstream, size_t at, bool cut) {
  int up = connect_loopback(upstream);
  if (up < 0) return;
  std::thread forward([client, up] {
    char buf[16384];
    for (ssize_t n; (n = ::read(client, buf, sizeof buf)) > 0;) {
      if (!write_fd(up, buf, static_cast<size_t>(n))) break;
    }
    ::shutdown(up, SHUT_WR);
  });
  size_t seen = 0;
  char buf[16384];
  for (ssize_t n; (n = ::read(up, buf, sizeof buf)) > 0;) {
    size_t len = static_cast<size_t>(n);
    if (seen + len > at) {
      if (cut) {
        write_fd(client, buf, at - seen);
        break;
      }
      buf[at - seen] = static_cast<char>(buf[at - seen] ^ 0x40);
    }
    seen += len;
    if (!write_fd(client, buf, len)) break;
  }
  ::shutdown(client, SHUT_RDWR);
  ::shutdown(up, SHUT_RDWR);
  forward.join();
  ::close(up);
}

TEST(Vmess, SpoiledAnswersFromARealServerEndWithAClearErrorAndLeakNothing) {
  if (!have("v2ray")) GTEST_SKIP() << "v2ray is not installed";
  Peers peers;
  V2ray v2({vmess_inbound("")});
  // The sealed response header takes 38 bytes; the first chunk follows.
  struct Case {
    size_t at;
    bool cut;
    std::string error;
  } cases[] = {
      {5, false, "response header does not authenticate"},
      {30, false, "response header does not authenticate"},
      {50, false, "chunk does not authenticate"},
      {20, true, "without answering"},
      {45, true, "inside a chunk"},
  };
  {
    // Once-per-process descriptors (the random source, ...) are opened by a first good connection.
    Client warm(outbound("vmess", v2.ports[0], ""));
    EXPECT_EQ(warm.get(peers, "/warm").out, "GET /warm");
  }
  int fds_before = open_fds();
  for (const auto& k : cases) {
    SCOPED_TRACE(fmt::format("at {} cut {}", k.at, k.cut));
    TestServer relay([&](int c) { spoiling_relay(c, v2.ports[0], k.at, k.cut); });
    Client c(outbound("vmess", relay.port(), R"(, "security": "aes-128-gcm")"));
    ASSERT_TRUE(c.ok());
    auto start = std::chrono::steady_clock::now();
    auto r = c.get(peers, "/spoiled");
    EXPECT_NE(r.out, "GET /spoiled");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    EXPECT_NE(c.log().find(k.error), std::string::npos) << c.log();
    // The engine goes on serving.
    EXPECT_TRUE(c.engine->engine != nullptr);
  }
  EXPECT_LE(open_fds(), fds_before + 2) << "sockets left open";
}

// A TLS server in front of a cleartext one: notes the ALPN protocols each client offers, picks "h2" when
// offered (as gRPC servers need), and relays the decrypted bytes to `upstream` and back.
class TlsFront {
 public:
  TlsFront(const Certificates& certs, uint16_t upstream)
      : ctx_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free), upstream_(upstream) {
    EXPECT_EQ(SSL_CTX_use_certificate_file(ctx_.get(), certs.cert.c_str(), SSL_FILETYPE_PEM), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_.get(), certs.key.c_str(), SSL_FILETYPE_PEM), 1);
    SSL_CTX_set_alpn_select_cb(ctx_.get(), &TlsFront::select, this);
    server_ = std::make_unique<TestServer>([this](int c) { serve(c); });
  }
  [[nodiscard]] uint16_t port() const { return server_->port(); }
  // The protocols the last client offered, comma-separated.
  [[nodiscard]] std::string offered() const {
    std::lock_guard lock(mu_);
    return offered_;
  }

 private:
  static int select(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                    void* arg) {
    auto* self = static_cast<TlsFront*>(arg);
    std::string list;
    bool h2 = false;
    for (unsigned i = 0; i < inlen && i + 1 + in[i] <= inlen; i += 1 + in[i]) {
      std::string p(reinterpret_cast<const char*>(in + i + 1), in[i]);
      list += (list.empty() ? "" : ",") + p;
      if (p == "h2") {
        h2 = true;
        *out = in + i + 1;
        *outlen = in[i];
      }
    }
    std::lock_guard lock(self->mu_);
    self->offered_ = list;
    return h2 ? SSL_TLSEXT_ERR_OK : SSL_TLSEXT_ERR_NOACK;
  }

  void serve(int fd) {
    SSL* ssl = SSL_new(ctx_.get());
    SSL_set_fd(ssl, fd);
    int up = SSL_accept(ssl) == 1 ? connect_loopback(upstream_) : -1;
    char buf[16384];
    while (up >= 0) {
      // Bytes OpenSSL already holds are not seen by poll.
      bool tls_ready = SSL_pending(ssl) > 0;
      pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
      if (!tls_ready && ::poll(p, 2, 30000) <= 0) break;
      if (tls_ready || (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0 || !write_fd(up, buf, static_cast<size_t>(n))) break;
      }
      if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        ssize_t n = ::read(up, buf, sizeof buf);
        if (n <= 0 || SSL_write(ssl, buf, static_cast<int>(n)) <= 0) break;
      }
    }
    if (up >= 0) ::close(up);
    SSL_free(ssl);
  }

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_;
  uint16_t upstream_;
  mutable std::mutex mu_;
  std::string offered_;
  std::unique_ptr<TestServer> server_;  // last: its sessions end before the rest goes
};

// v2ray 4.34 has no gRPC transport: TLS and gRPC end at our front and gun server, and the protocol's own
// bytes go on to v2ray's plain inbound.
TEST(VmessVless, OverGrpcWithTlsThroughOurGunServerIntoV2ray) {
  if (!have("v2ray")) GTEST_SKIP() << "v2ray is not installed";
  std::signal(SIGPIPE, SIG_IGN);  // the front writes with OpenSSL, which does not ask for MSG_NOSIGNAL
  Peers peers;
  V2ray v2({vmess_inbound(""), vless_inbound("")});
  const std::pair<const char*, uint16_t> servers[] = {{"vmess", v2.ports[0]}, {"vless", v2.ports[1]}};
  for (auto [type, port] : servers) {
    SCOPED_TRACE(type);
    MuxServer gun(MuxServer::Mode::grpc, port);
    TlsFront front(certificates(), gun.port());
    Client c(outbound(type, front.port(), R"(, "tls": {"enabled": true, "server_name": "proxy.test"},
                                            "transport": {"type": "grpc", "service_name": "Svc.Tun"})"));
    ASSERT_TRUE(c.ok());
    expect_carries(c, peers, true);
    EXPECT_TRUE(echo_round_trip(c.engine->port(), peers.echo_port(), 3 << 20)) << c.log();
    EXPECT_EQ(front.offered(), "h2");
    EXPECT_EQ(gun.last_path(), "/Svc.Tun/Tun");
  }
}

// ---- a vless server of our own, for what v2ray 4.34 lacks ----

enum class Misbehave { none, wrong_version, cut_datagram, bad_frame };

// Reads the request; serves UDP datagrams (length-prefixed), packetaddr and xudp by sending each datagram
// to its destination over a real UDP socket and framing the reply the same way.
void vless_server(int c, Misbehave how) {
  char head[18];
  if (!read_fd(c, head, 18)) return;
  std::string addons(static_cast<uint8_t>(head[17]), '\0');
  if (!read_fd(c, addons.data(), addons.size())) return;
  char cmd = 0;
  if (!read_fd(c, &cmd, 1)) return;
  std::string target;
  uint16_t port = 0;
  if (cmd != 3) {
    char pa[3];
    if (!read_fd(c, pa, 3)) return;
    port = static_cast<uint16_t>(static_cast<uint8_t>(pa[0]) << 8 | static_cast<uint8_t>(pa[1]));
    if (pa[2] == 2) {
      char n = 0;
      read_fd(c, &n, 1);
      target.resize(static_cast<uint8_t>(n));
      read_fd(c, target.data(), target.size());
    } else {
      char a[4];
      read_fd(c, a, 4);
      target = fmt::format("{}.{}.{}.{}", (uint8_t)a[0], (uint8_t)a[1], (uint8_t)a[2], (uint8_t)a[3]);
    }
  }
  std::string reply = how == Misbehave::wrong_version ? std::string("\x07\x00", 2) : std::string("\x00\x00", 2);
  write_fd(c, reply.data(), reply.size());
  if (how == Misbehave::wrong_version) {
    char tmp[256];
    while (::read(c, tmp, sizeof tmp) > 0) {
    }
    return;
  }
  asio::io_context io;
  udp::socket u(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ::timeval tv{2, 0};
  ::setsockopt(u.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto exchange = [&](const std::string& ip, uint16_t p, const std::string& payload) {
    u.send_to(asio::buffer(payload), udp::endpoint(asio::ip::make_address(ip), p));
    char in[2048];
    udp::endpoint from;
    boost::system::error_code ec;
    size_t n = u.receive_from(asio::buffer(in), from, 0, ec);
    return ec ? std::string() : std::string(in, n);
  };
  auto be16 = [](const char* p) { return static_cast<size_t>(static_cast<uint8_t>(p[0]) << 8 | static_cast<uint8_t>(p[1])); };
  for (;;) {
    if (cmd == 2) {  // length-prefixed datagrams; packetaddr when the target says so
      char len[2];
      if (!read_fd(c, len, 2)) return;
      std::string d(be16(len), '\0');
      if (!read_fd(c, d.data(), d.size())) return;
      std::string out;
      if (target == "sp.packet-addr.v2fly.arpa") {
        if (d[0] != 1) return;
        std::string ip = fmt::format("{}.{}.{}.{}", (uint8_t)d[1], (uint8_t)d[2], (uint8_t)d[3], (uint8_t)d[4]);
        std::string answer = exchange(ip, static_cast<uint16_t>(be16(d.data() + 5)), d.substr(7));
        out = d.substr(0, 7) + answer;
      } else {
        out = exchange(target, port, d);
      }
      std::string framed{static_cast<char>(out.size() >> 8), static_cast<char>(out.size() & 0xFF)};
      framed += out;
      if (how == Misbehave::cut_datagram) {
        write_fd(c, framed.data(), framed.size() / 2);
        return;
      }
      write_fd(c, framed.data(), framed.size());
    } else if (cmd == 3) {  // xudp: frames of session 0 with addresses
      char ml[2];
      if (!read_fd(c, ml, 2)) return;
      std::string meta(be16(ml), '\0');
      if (!read_fd(c, meta.data(), meta.size())) return;
      if (meta.size() < 12 || meta[4] != 2) return;
      // id(2) status option network port(2) type address [global id]
      uint16_t p = static_cast<uint16_t>(be16(meta.data() + 5));
      if (meta[7] != 1) return;
      std::string ip = fmt::format("{}.{}.{}.{}", (uint8_t)meta[8], (uint8_t)meta[9], (uint8_t)meta[10], (uint8_t)meta[11]);
      std::string data;
      if ((meta[3] & 1) != 0) {
        char dl[2];
        if (!read_fd(c, dl, 2)) return;
        data.resize(be16(dl));
        if (!read_fd(c, data.data(), data.size())) return;
      }
      std::string answer = exchange(ip, p, data);
      std::string m = std::string("\0\0\x02\x01\x02", 5) + meta.substr(5, 7);
      std::string frame{static_cast<char>(m.size() >> 8), static_cast<char>(m.size())};
      frame += m;
      frame += static_cast<char>(answer.size() >> 8);
      frame += static_cast<char>(answer.size() & 0xFF);
      frame += answer;
      if (how == Misbehave::bad_frame) frame = std::string("\x00\x02\x00\x00", 4);  // metadata too short
      write_fd(c, frame.data(), frame.size());
      if (how == Misbehave::bad_frame) return;
    } else {
      return;
    }
  }
}

TEST(Vless, PacketEncodingsAgainstOurOwnServer) {
  Peers peers;
  TestServer server([](int c) { vless_server(c, Misbehave::none); });
  for (const char* enc : {"", "packetaddr", "xudp"}) {
    SCOPED_TRACE(enc);
    Client c(outbound("vless", server.port(), fmt::format(R"(, "packet_encoding": "{}")", enc)));
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.udp_echo(peers, "first"), "first") << c.log();
    EXPECT_EQ(c.udp_echo(peers, std::string(1400, 'x')), std::string(1400, 'x')) << c.log();
  }
}

TEST(Vless, BrokenAnswersFromOurServerGiveClearErrors) {
  Peers peers;
  int fds_before = open_fds();
  {
    TestServer server([](int c) { vless_server(c, Misbehave::wrong_version); });
    Client c(outbound("vless", server.port(), ""));
    ASSERT_TRUE(c.ok());
    EXPECT_NE(c.get(peers, "/v").out, "GET /v");
    EXPECT_NE(c.log().find("unknown response version 7"), std::string::npos) << c.log();
  }
  struct Case {
    Misbehave how;
    std::string encoding, error;
  } cases[] = {
      {Misbehave::cut_datagram, "", "inside a frame"},
      {Misbehave::bad_frame, "xudp", "metadata too short"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.error);
    TestServer server([&](int c) { vless_server(c, k.how); });
    Client c(outbound("vless", server.port(), fmt::format(R"(, "packet_encoding": "{}")", k.encoding)));
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.udp_echo(peers, "cut"), "");
    // The log line is written as the reply is read; wait for it rather than for a fixed time.
    for (int i = 0; i < 100 && c.log().find(k.error) == std::string::npos; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_NE(c.log().find(k.error), std::string::npos) << c.log();
  }
  EXPECT_LE(open_fds(), fds_before + 2) << "sockets left open";
}

// A vless server with the vision flow over TLS: reads the client's padded frames up to its end command,
// answers the first bytes from the target in padded frames, the second one carrying the direct command,
// and sends the rest below TLS, straight to the socket.
void vision_server(int fd, SSL_CTX* ctx, uint8_t second_command) {
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  auto done = [&] { SSL_free(ssl); };
  auto sread = [&](char* p, size_t n) {
    while (n > 0) {
      int r = SSL_read(ssl, p, static_cast<int>(n));
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  };
  auto be16 = [](const char* p) { return static_cast<size_t>(static_cast<uint8_t>(p[0]) << 8 | static_cast<uint8_t>(p[1])); };
  char head[18];
  if (SSL_accept(ssl) != 1 || !sread(head, 18)) return done();
  std::string uuid(head + 1, 16);
  std::string addons(static_cast<uint8_t>(head[17]), '\0');
  char req[8];
  if (!sread(addons.data(), addons.size()) || addons != std::string("\x0a\x10xtls-rprx-vision") || !sread(req, 8) ||
      req[0] != 1 || req[3] != 1) {
    return done();
  }
  uint16_t port = static_cast<uint16_t>(be16(req + 1));
  char id[16];
  if (!sread(id, 16) || std::string(id, 16) != uuid) return done();
  std::string request;
  for (;;) {
    char f[5];
    if (!sread(f, 5)) return done();
    std::string content(be16(f + 1), '\0'), padding(be16(f + 3), '\0');
    if (!sread(content.data(), content.size()) || !sread(padding.data(), padding.size())) return done();
    request += content;
    if (f[0] != 0) break;
  }
  // The rest of the request, if any, follows in plain TLS.
  while (request.find("\r\n\r\n") == std::string::npos) {
    char more[16384];
    int r = SSL_read(ssl, more, sizeof more);
    if (r <= 0) return done();
    request.append(more, static_cast<size_t>(r));
  }
  int target = connect_loopback(port);
  write_fd(target, request.data(), request.size());
  char buf[65536];
  ssize_t n = ::read(target, buf, sizeof buf);
  if (n < 12) {
    ::close(target);
    return done();
  }
  auto frame = [](uint8_t command, std::string_view content, size_t padding) {
    std::string f{static_cast<char>(command), static_cast<char>(content.size() >> 8), static_cast<char>(content.size()),
                  static_cast<char>(padding >> 8), static_cast<char>(padding)};
    f += content;
    f += std::string(padding, 'z');
    return f;
  };
  std::string answer = std::string("\0\0", 2) + uuid + frame(0, std::string_view(buf, 5), 300) +
                       frame(second_command, std::string_view(buf + 5, 5), 7);
  SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
  // From here on the answer goes below TLS, while the requests still come through it.
  std::thread up([&] {
    char in[16384];
    for (int r; (r = SSL_read(ssl, in, sizeof in)) > 0;) write_fd(target, in, static_cast<size_t>(r));
    ::shutdown(target, SHUT_WR);
  });
  write_fd(fd, buf + 10, static_cast<size_t>(n) - 10);
  for (ssize_t r; (r = ::read(target, buf, sizeof buf)) > 0;) {
    if (!write_fd(fd, buf, static_cast<size_t>(r))) break;
  }
  ::shutdown(fd, SHUT_RDWR);
  up.join();
  ::close(target);
  done();
}

TEST(Vless, VisionFlowAgainstOurOwnServerFollowsTheDirectCommand) {
  std::signal(SIGPIPE, SIG_IGN);  // the server writes with OpenSSL, which does not ask for MSG_NOSIGNAL
  const auto& certs = certificates();
  Peers peers;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_EQ(SSL_CTX_use_certificate_file(ctx, certs.cert.c_str(), SSL_FILETYPE_PEM), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx, certs.key.c_str(), SSL_FILETYPE_PEM), 1);
  std::string tls = R"(, "flow": "xtls-rprx-vision", "tls": {"enabled": true, "server_name": "proxy.test"})";
  {
    TestServer server([&](int c) { vision_server(c, ctx, 2); });
    Client c(outbound("vless", server.port(), tls));
    ASSERT_TRUE(c.ok());
    expect_carries(c, peers, false);
  }
  {
    TestServer server([&](int c) { vision_server(c, ctx, 9); });
    Client c(outbound("vless", server.port(), tls));
    ASSERT_TRUE(c.ok());
    EXPECT_NE(c.get(peers, "/bad").out, "GET /bad");
    EXPECT_NE(c.log().find("unknown vision command 9"), std::string::npos) << c.log();
  }
  // Vision hides an inner TLS handshake inside the outer TLS; anything else has nothing to hide it in.
  auto e = build_engine(fmt::format(R"({{"outbounds": [{}]}})", outbound("vless", 1, R"(, "flow": "xtls-rprx-vision")")));
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().find("needs TLS"), std::string::npos) << e.error();
  SSL_CTX_free(ctx);
}


// A vless server in front of the multiplexing server: takes the request for the mux destination, answers
// it, and passes the connection on.
void vless_mux_front(int c, uint16_t mux_port) {
  char head[18];
  if (!read_fd(c, head, 18) || head[17] != 0) return;
  char req[5];
  if (!read_fd(c, req, 5) || req[0] != 1 || req[3] != 2) return;
  std::string host(static_cast<uint8_t>(req[4]), '\0');
  if (!read_fd(c, host.data(), host.size()) || host != "sp.mux.sing-box.arpa") return;
  if (!write_fd(c, "\0\0", 2)) return;
  int up = connect_loopback(mux_port);
  if (up < 0) return;
  std::thread forward([c, up] {
    char buf[16384];
    for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) {
      if (!write_fd(up, buf, static_cast<size_t>(n))) break;
    }
    ::shutdown(up, SHUT_WR);
  });
  char buf[16384];
  for (ssize_t n; (n = ::read(up, buf, sizeof buf)) > 0;) {
    if (!write_fd(c, buf, static_cast<size_t>(n))) break;
  }
  ::shutdown(c, SHUT_RDWR);
  forward.join();
  ::close(up);
}

TEST(Vless, MultiplexedStreamsShareOneConnection) {
  Peers peers;
  MuxServer mux(MuxServer::Mode::smux, 0, MuxServer::Fault::none, false);
  TestServer front([&](int c) { vless_mux_front(c, mux.port()); });
  Client c(outbound("vless", front.port(), R"(, "multiplex": {"enabled": true, "protocol": "smux", "max_connections": 1})"),
           1);
  ASSERT_TRUE(c.ok());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(c.get(peers, fmt::format("/m{}", i)).out, fmt::format("GET /m{}", i)) << c.log();
  EXPECT_EQ(mux.connections(), 1);
  EXPECT_GE(mux.streams(), 4);
}

}  // namespace
