// The proxy outbounds against Debian's servers on loopback: curl goes through our mixed inbound, the
// outbound under test and the real server to a local HTTP server; UDP goes through SOCKS5 UDP ASSOCIATE
// to a local echo. Wrong credentials, and peers that close, babble or stall a handshake, must end in a
// clear error within the dial timeout.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include <openssl/rand.h>

#include "common/encoding.hpp"
#include "engine/base/blake3.hpp"
#include "engine/outbound/proxy.hpp"
#include "engine/transport/udp_over_tcp.hpp"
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

namespace {

// A loopback server that answers each connection with `serve` on its own thread, one at a time, until it
// is destroyed.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::function<void(tcp::socket&)> serve) : serve_(std::move(serve)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        tcp::socket s(io_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec || stop_) break;
        serve_(s);
      }
    });
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;
  ~ScriptedPeer() {
    stop_ = true;
    boost::system::error_code ec;
    {
      tcp::socket poke(io_);
      poke.connect(acceptor_.local_endpoint(), ec);
    }
    thread_.join();
  }
  [[nodiscard]] uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::atomic<bool> stop_{false};
  std::function<void(tcp::socket&)> serve_;
  std::thread thread_;
};


// The 101 answer a WebSocket server gives to the upgrade request `head`; empty without a key.
std::string websocket_upgrade_answer(const std::string& head) {
  auto k = head.find("Sec-WebSocket-Key: ");
  if (k == std::string::npos) return {};
  std::string key = head.substr(k + 19, head.find("\r\n", k) - k - 19) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char md[20];
  unsigned int n = 0;
  EVP_Digest(key.data(), key.size(), md, &n, EVP_sha1(), nullptr);
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         base64_encode(std::string_view(reinterpret_cast<char*>(md), n)) + "\r\n\r\n";
}

}  // namespace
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
  for (const char* method : {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305"}) {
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

// ss-server refuses a wrong password with lasting silence, which the client cannot tell from a slow
// destination while it lasts: the request fails when the client gives up, and the log then names the
// likely causes.
TEST(Shadowsocks, WrongPasswordFailsAndSaysSo) {
  if (!have("ss-server")) GTEST_SKIP() << "ss-server (shadowsocks-libev) is not installed";
  Peers peers;
  uint16_t port = free_port();
  auto server = Server::start({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "right", "-m",
                               "aes-256-gcm"},
                              port);
  Client c(ss_outbound(port, "aes-256-gcm", "wrong"), 0, {}, [](engine::EngineTuning& t) { t.half_close_timeout = 1s; });
  ASSERT_TRUE(c.ok());
  auto r = c.get(peers, "/x");
  EXPECT_FALSE(r.status.success());
  EXPECT_TRUE(log_shows(c, "wrong password or method")) << c.log();
}

// ss-server also closes without a word when it cannot reach the destination, so the log must not put the
// failure down to the password alone.
TEST(Shadowsocks, AnUnreachableDestinationIsNotBlamedOnThePassword) {
  if (!have("ss-server")) GTEST_SKIP() << "ss-server (shadowsocks-libev) is not installed";
  uint16_t port = free_port();
  auto server = Server::start({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "right", "-m",
                               "aes-256-gcm"},
                              port);
  Client c(ss_outbound(port, "aes-256-gcm", "right"));
  ASSERT_TRUE(c.ok());
  // A port held bound but never listening: connecting to it is refused.
  asio::io_context io;
  tcp::socket held(io);
  held.open(tcp::v4());
  held.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string url = fmt::format("http://127.0.0.1:{}/x", held.local_endpoint().port());
  // The server's close arrives as an end of stream or, when it drops bytes it has not read, as a reset;
  // either is logged.
  EXPECT_FALSE(curl({"-x", c.proxy(), url}).status.success());
  std::string log = c.log();
  for (int i = 0; i < 250 && log.find("without answering") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);  // the log line may follow the client's failure by a moment
    log = c.log();
  }
  EXPECT_NE(log.find("the connection without answering"), std::string::npos) << log;
  EXPECT_NE(log.find("could not reach the destination"), std::string::npos) << log;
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
  auto s = socks_to(io, c.engine->port(), port);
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

std::string random_bytes(size_t n) {
  std::string k(n, '\0');
  RAND_bytes(reinterpret_cast<uint8_t*>(k.data()), static_cast<int>(n));
  return k;
}

// Debian has no shadowsocks 2022 server, so the 2022 methods run against this one, written from the
// public protocol description: it checks the client's request framing (type, timestamp window, padding
// of an empty request) and can break its answers in the ways a client must notice. Given identity keys
// it is a multi-user server (one identity key, several user keys) or a relay in front of one (each
// further identity key is the next hop's), and takes the identity headers off requests as those would.
struct Ss2022Server {
  enum class Fault { none, tamper, truncate, stale_clock, other_salt, replay_answers };

  // One direction of a session: a subkey and a little-endian counter nonce.
  struct Aead {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const EVP_CIPHER* cipher;
    std::string key;
    uint8_t nonce[12] = {};
    Aead(bool aes, const std::string& k) : key(k) {
      cipher = !aes ? EVP_chacha20_poly1305() : k.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
    }
    ~Aead() { EVP_CIPHER_CTX_free(ctx); }
    std::string seal(const std::string& in) {
      std::string out(in.size() + 16, '\0');
      int len = 0;
      EVP_EncryptInit_ex(ctx, cipher, nullptr, reinterpret_cast<const uint8_t*>(key.data()), nonce);
      EVP_EncryptUpdate(ctx, reinterpret_cast<uint8_t*>(out.data()), &len, reinterpret_cast<const uint8_t*>(in.data()),
                        static_cast<int>(in.size()));
      EVP_EncryptFinal_ex(ctx, reinterpret_cast<uint8_t*>(out.data()) + len, &len);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + in.size());
      bump();
      return out;
    }
    std::optional<std::string> open(const std::string& in) {
      std::string out(in.size() - 16, '\0');
      int len = 0;
      EVP_DecryptInit_ex(ctx, cipher, nullptr, reinterpret_cast<const uint8_t*>(key.data()), nonce);
      EVP_DecryptUpdate(ctx, reinterpret_cast<uint8_t*>(out.data()), &len, reinterpret_cast<const uint8_t*>(in.data()),
                        static_cast<int>(out.size()));
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<char*>(in.data() + out.size()));
      bool ok = EVP_DecryptFinal_ex(ctx, reinterpret_cast<uint8_t*>(out.data()) + len, &len) == 1;
      bump();
      if (!ok) return std::nullopt;
      return out;
    }
    void bump() {
      for (auto& b : nonce) {
        if (++b != 0) break;
      }
    }
  };

  asio::io_context io;
  tcp::acceptor acceptor{io};
  udp::socket udp_socket{io};
  std::thread udp_thread;
  std::string psk;                   // the one key of a single-user server
  std::vector<std::string> identity;  // identity keys, first hop first
  std::vector<std::string> users;     // user keys behind the last identity key
  bool aes;
  Fault fault;
  std::mutex mutex;
  std::vector<std::string> errors;  // what was wrong with the client's requests
  std::vector<std::string> uot_requests;
  std::vector<std::string> initial_payloads;  // the payload each TCP request carried in its header
  std::vector<int> open_sockets;
  std::vector<std::thread> sessions;
  std::thread acceptor_thread;

  Ss2022Server(std::string key, bool aes_cipher, Fault f = Fault::none) : psk(std::move(key)), aes(aes_cipher), fault(f) {
    start();
  }
  Ss2022Server(std::vector<std::string> identity_keys, std::vector<std::string> user_keys)
      : psk(user_keys.front()), identity(std::move(identity_keys)), users(std::move(user_keys)), aes(true),
        fault(Fault::none) {
    start();
  }
  void start() {
    // One port for both: the TCP port the system picks may be some other program's UDP port, so ports are
    // tried until both bind.
    const auto loopback = asio::ip::make_address("127.0.0.1");
    for (;;) {
      acceptor = tcp::acceptor(io, tcp::endpoint(loopback, 0));
      boost::system::error_code ec;
      udp_socket.open(udp::v4());
      udp_socket.bind(udp::endpoint(loopback, acceptor.local_endpoint().port()), ec);
      if (!ec) break;
      udp_socket.close();
      acceptor.close();
    }
    acceptor_thread = std::thread([this] {
      for (;;) {
        auto s = std::make_shared<tcp::socket>(io);
        boost::system::error_code ec;
        acceptor.accept(*s, ec);
        if (ec) return;
        std::lock_guard lock(mutex);
        open_sockets.push_back(s->native_handle());
        sessions.emplace_back([this, s] { session(*s); });
      }
    });
    udp_thread = std::thread([this] { serve_udp(); });
  }
  ~Ss2022Server() {
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);
    acceptor.close();
    acceptor_thread.join();
    ::shutdown(udp_socket.native_handle(), SHUT_RDWR);
    udp_thread.join();
    std::lock_guard lock(mutex);
    for (int fd : open_sockets) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : sessions) t.join();
  }
  [[nodiscard]] uint16_t port() const { return acceptor.local_endpoint().port(); }
  std::vector<std::string> request_errors() {
    std::lock_guard lock(mutex);
    return errors;
  }

  static std::string derive(const char* context, const std::string& key, const std::string& salt) {
    std::string material = key + salt;
    std::string out(key.size(), '\0');
    engine::blake3::derive_key(context, reinterpret_cast<const uint8_t*>(material.data()), material.size(),
                               reinterpret_cast<uint8_t*>(out.data()), out.size());
    return out;
  }
  static std::string subkey(const std::string& key, const std::string& salt) {
    return derive("shadowsocks 2022 session subkey", key, salt);
  }
  static std::string hash16(const std::string& key) {
    std::string out(16, '\0');
    engine::blake3::hash(reinterpret_cast<const uint8_t*>(key.data()), key.size(),
                         reinterpret_cast<uint8_t*>(out.data()), 16);
    return out;
  }
  // Which key an identity header names after the identity key at `layer`: the next hop's, or a user's.
  std::optional<std::string> next_key(size_t layer, const std::string& hash) const {
    if (layer + 1 < identity.size()) {
      if (hash16(identity[layer + 1]) == hash) return identity[layer + 1];
      return std::nullopt;
    }
    for (const auto& u : users) {
      if (hash16(u) == hash) return u;
    }
    return std::nullopt;
  }
  static std::string read_n(tcp::socket& s, size_t n) {
    std::string b(n, '\0');
    asio::read(s, asio::buffer(b));
    return b;
  }
  void reject(const std::string& why) {
    std::lock_guard lock(mutex);
    errors.push_back(why);
  }
  // A refused TCP request ends the connection without a word, as ss-server does. (A server that drains
  // it in silence instead looks exactly like a slow destination, which the client must leave alone.)
  void reject(tcp::socket& s, const std::string& why) {
    reject(why);
    boost::system::error_code ec;
    s.close(ec);
  }
  static uint64_t be(const std::string& s, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
    return v;
  }

  // XChaCha20-Poly1305 under the key: HChaCha20 makes the subkey, ChaCha20-Poly1305 runs with the rest.
  std::optional<std::string> xchacha(const std::string& nonce24, const std::string& in, bool seal) const {
    auto le = [](const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; };
    auto rotl = [](uint32_t v, int n) { return (v << n) | (v >> (32 - n)); };
    const auto* k = reinterpret_cast<const uint8_t*>(psk.data());
    const auto* nn = reinterpret_cast<const uint8_t*>(nonce24.data());
    uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    for (int i = 0; i < 8; ++i) x[4 + i] = le(k + 4 * i);
    for (int i = 0; i < 4; ++i) x[12 + i] = le(nn + 4 * i);
    auto qr = [&](int a, int b, int c, int d) {
      x[a] += x[b], x[d] = rotl(x[d] ^ x[a], 16);
      x[c] += x[d], x[b] = rotl(x[b] ^ x[c], 12);
      x[a] += x[b], x[d] = rotl(x[d] ^ x[a], 8);
      x[c] += x[d], x[b] = rotl(x[b] ^ x[c], 7);
    };
    for (int i = 0; i < 10; ++i) {
      qr(0, 4, 8, 12), qr(1, 5, 9, 13), qr(2, 6, 10, 14), qr(3, 7, 11, 15);
      qr(0, 5, 10, 15), qr(1, 6, 11, 12), qr(2, 7, 8, 13), qr(3, 4, 9, 14);
    }
    std::string sub;
    for (int i : {0, 1, 2, 3, 12, 13, 14, 15}) {
      for (int j = 0; j < 4; ++j) sub += static_cast<char>(x[i] >> (8 * j));
    }
    Aead a(false, sub);
    std::memcpy(a.nonce + 4, nn + 16, 8);
    if (seal) return a.seal(in);
    return a.open(in);
  }

  // One AES block under the key.
  static std::string block(const std::string& key, const std::string& in, bool encrypt) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb(), nullptr,
                      reinterpret_cast<const uint8_t*>(key.data()), nullptr, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::string out(16, '\0');
    int len = 0;
    EVP_CipherUpdate(ctx, reinterpret_cast<uint8_t*>(out.data()), &len, reinterpret_cast<const uint8_t*>(in.data()), 16);
    EVP_CIPHER_CTX_free(ctx);
    return out;
  }

  // Each datagram is checked, its payload relayed to the destination and the answer sealed back.
  void serve_udp() {
    // Answers come from one server session; replaying answers, from two taking turns, each counting from
    // far enough up that an id of 1 lies behind the client's window.
    std::string server_sessions[2] = {random_bytes(8), random_bytes(8)};
    uint64_t packet_ids[2] = {0, 0};
    if (fault == Fault::replay_answers) packet_ids[0] = packet_ids[1] = 5000;
    size_t answers = 0;
    std::vector<char> buf(65536);
    for (;;) {
      udp::endpoint from;
      boost::system::error_code ec;
      size_t n = udp_socket.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec || n == 0) return;
      std::string pkt(buf.data(), n);
      std::optional<std::string> body;
      std::string client_session;
      std::string key = psk;
      if (!identity.empty()) {
        // Each hop opens the separate header and its identity header with its identity key, finds the
        // next key, and puts the header, enciphered for it, in place of the identity header.
        std::optional<std::string> next = key;
        for (size_t layer = 0; layer < identity.size() && next; ++layer) {
          if (pkt.size() < 32 + 16) {
            next.reset();
            break;
          }
          std::string header = block(identity[layer], pkt.substr(0, 16), false);
          std::string id = block(identity[layer], pkt.substr(16, 16), false);
          for (size_t i = 0; i < 16; ++i) id[i] ^= header[i];
          next = next_key(layer, id);
          if (next) pkt = block(*next, header, true) + pkt.substr(32);
        }
        if (!next) {
          reject("datagram names an unknown key");
          continue;
        }
        key = *next;
        n = pkt.size();
      }
      if (aes) {
        if (n < 32) continue;
        std::string header = block(key, pkt.substr(0, 16), false);
        client_session = header.substr(0, 8);
        Aead a(true, subkey(key, client_session));
        std::memcpy(a.nonce, header.data() + 4, 12);
        body = a.open(pkt.substr(16));
      } else {
        if (n < 24 + 16 + 16) continue;
        body = xchacha(pkt.substr(0, 24), pkt.substr(24), false);
        if (body) {
          client_session = body->substr(0, 8);
          body = body->substr(16);
        }
      }
      if (!body) {
        reject("datagram does not authenticate");
        continue;
      }
      auto skew = static_cast<int64_t>(be(*body, 1, 8)) - static_cast<int64_t>(std::time(nullptr));
      if ((*body)[0] != 0 || skew > 30 || skew < -30) {
        reject("datagram header has the wrong type or timestamp");
        continue;
      }
      size_t at = 11 + be(*body, 9, 2);
      // The echo peer is on loopback: an IPv4 address is all this server needs.
      if (static_cast<uint8_t>((*body)[at]) != 1) {
        reject("unexpected datagram address type");
        continue;
      }
      std::string address = body->substr(at, 7);
      udp::endpoint dest(asio::ip::make_address(fmt::format("{}.{}.{}.{}", (uint8_t)address[1], (uint8_t)address[2],
                                                            (uint8_t)address[3], (uint8_t)address[4])),
                         static_cast<uint16_t>(be(address, 5, 2)));
      udp::socket relay(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      ::timeval tv{2, 0};
      ::setsockopt(relay.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      relay.send_to(asio::buffer(body->substr(at + 7)), dest, 0, ec);
      ssize_t got = ::recv(relay.native_handle(), buf.data(), buf.size(), 0);
      if (got <= 0) continue;
      auto now = static_cast<uint64_t>(std::time(nullptr));
      std::string reply(1, '\x01');
      for (int i = 0; i < 8; ++i) reply += static_cast<char>(now >> (56 - 8 * i));
      reply += client_session;
      reply += std::string("\0\x03", 2) + "pad";
      reply += address;
      reply.append(buf.data(), static_cast<size_t>(got));
      size_t turn = fault == Fault::replay_answers ? answers++ % 2 : 0;
      auto seal = [&](uint64_t packet_id) {
        std::string ids = server_sessions[turn];
        for (int i = 0; i < 8; ++i) ids += static_cast<char>(packet_id >> (56 - 8 * i));
        if (!aes) {
          std::string nonce = random_bytes(24);
          return nonce + *xchacha(nonce, ids + reply, true);
        }
        // Answers are under the user's key: they pass relays untouched.
        Aead a(true, subkey(key, server_sessions[turn]));
        std::memcpy(a.nonce, ids.data() + 4, 12);
        return block(key, ids, true) + a.seal(reply);
      };
      std::string out = seal(++packet_ids[turn]);
      udp_socket.send_to(asio::buffer(out), from, 0, ec);
      if (fault == Fault::replay_answers) {
        // The same datagram again, then the same answer genuinely sealed but with an id long past.
        udp_socket.send_to(asio::buffer(out), from, 0, ec);
        udp_socket.send_to(asio::buffer(seal(1)), from, 0, ec);
      }
    }
  }

  // The next response chunk; the first carries the response header (salt, type, timestamp, request salt).
  std::string seal_response(std::unique_ptr<Aead>& out, const std::string& key, const std::string& request_salt,
                            const std::string& data) {
    std::string len{static_cast<char>(data.size() >> 8), static_cast<char>(data.size() & 0xFF)};
    std::string frame;
    if (!out) {
      std::string rsalt = random_bytes(key.size());
      out = std::make_unique<Aead>(aes, subkey(key, rsalt));
      auto now = static_cast<uint64_t>(std::time(nullptr)) - (fault == Fault::stale_clock ? 120 : 0);
      std::string header(1, '\x01');
      for (int i = 0; i < 8; ++i) header += static_cast<char>(now >> (56 - 8 * i));
      header += request_salt;
      if (fault == Fault::other_salt) header[9] ^= 1;
      header += len;
      frame = rsalt + out->seal(header);
    } else {
      frame = out->seal(len);
    }
    return frame + out->seal(data);
  }

  // UDP over TCP inside one session: the stream carries (for version 2, after its request) datagram frames.
  void serve_udp_over_tcp(tcp::socket& client, Aead& in, const std::string& key, const std::string& salt,
                          std::string buf, bool v2) {
    auto more = [&] {
      auto len = in.open(read_n(client, 2 + 16));
      if (!len) throw std::runtime_error("length chunk does not authenticate");
      auto data = in.open(read_n(client, be(*len, 0, 2) + 16));
      if (!data) throw std::runtime_error("payload chunk does not authenticate");
      buf += *data;
    };
    engine::Destination to;
    if (v2) {
      int used = 0;
      while (buf.size() < 2 || (used = engine::read_socks_address(std::string_view(buf).substr(1), to)) == 0) more();
      if (used < 0) return reject(client, "malformed udp-over-tcp request");
      {
        std::lock_guard lock(mutex);
        uot_requests.push_back(fmt::format("v2 connect={} {}", static_cast<int>(buf[0]), to.to_string()));
      }
      buf.erase(0, 1 + static_cast<size_t>(used));
    } else {
      std::lock_guard lock(mutex);
      uot_requests.push_back("v1");
    }
    udp::socket relay(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ::timeval tv{2, 0};
    ::setsockopt(relay.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::unique_ptr<Aead> out;
    std::vector<char> reply(65536);
    for (;;) {
      std::string_view payload;
      int used = engine::read_udp_over_tcp_frame(buf, to, payload);
      if (used < 0) return reject(client, "malformed udp-over-tcp frame");
      if (used == 0) {
        more();
        continue;
      }
      boost::system::error_code ec;
      relay.send_to(asio::buffer(payload.data(), payload.size()), udp::endpoint(to.address, to.port), 0, ec);
      buf.erase(0, static_cast<size_t>(used));
      udp::endpoint from;
      ssize_t got = ::recv(relay.native_handle(), reply.data(), reply.size(), 0);
      if (got <= 0) continue;
      std::string frame;
      engine::write_udp_over_tcp_frame(frame, to, std::string_view(reply.data(), static_cast<size_t>(got)));
      asio::write(client, asio::buffer(seal_response(out, key, salt, frame)));
    }
  }

  void session(tcp::socket& client) {
    try {
      std::string salt = read_n(client, psk.size());
      std::string key = psk;
      for (size_t layer = 0; layer < identity.size(); ++layer) {
        // What a relay or multi-user server takes off: one identity header, naming the next key.
        std::string subkey = derive("shadowsocks 2022 identity subkey", identity[layer], salt);
        std::string id = block(subkey, read_n(client, 16), false);
        auto next = next_key(layer, id);
        if (!next) return reject(client, "identity header names an unknown key");
        key = *next;
      }
      Aead in(aes, subkey(key, salt));
      auto fixed = in.open(read_n(client, 11 + 16));
      if (!fixed) return reject(client, "fixed header does not authenticate");
      if ((*fixed)[0] != 0) return reject(client, "fixed header type is not a request");
      auto skew = static_cast<int64_t>(be(*fixed, 1, 8)) - static_cast<int64_t>(std::time(nullptr));
      if (skew > 30 || skew < -30) return reject(client, "request timestamp out of window");
      auto var = in.open(read_n(client, be(*fixed, 9, 2) + 16));
      if (!var) return reject(client, "variable header does not authenticate");
      size_t at = 0;
      std::string host;
      uint8_t atyp = static_cast<uint8_t>((*var)[0]);
      if (atyp == 1) {
        host = fmt::format("{}.{}.{}.{}", (uint8_t)(*var)[1], (uint8_t)(*var)[2], (uint8_t)(*var)[3], (uint8_t)(*var)[4]);
        at = 5;
      } else if (atyp == 3) {
        size_t len = static_cast<uint8_t>((*var)[1]);
        host = var->substr(2, len);
        at = 2 + len;
      } else {
        return reject(client, "unexpected address type");
      }
      auto port = static_cast<uint16_t>(be(*var, at, 2));
      size_t padding = be(*var, at + 2, 2);
      std::string payload = var->substr(at + 4 + padding);
      if (payload.empty() && padding == 0) return reject(client, "a request without payload carries no padding");
      if (padding > 900) return reject(client, "padding longer than 900 bytes");
      {
        std::lock_guard lock(mutex);
        initial_payloads.push_back(payload);
      }
      if (host == engine::kUdpOverTcpMagicV1 || host == engine::kUdpOverTcpMagicV2) {
        return serve_udp_over_tcp(client, in, key, salt, payload, host == engine::kUdpOverTcpMagicV2);
      }

      tcp::socket dest(io);
      tcp::resolver resolver(io);
      asio::connect(dest, resolver.resolve(host, std::to_string(port)));
      {
        std::lock_guard lock(mutex);
        open_sockets.push_back(dest.native_handle());
      }
      if (!payload.empty()) asio::write(dest, asio::buffer(payload));
      std::thread up([&] {
        try {
          for (;;) {
            auto len = in.open(read_n(client, 2 + 16));
            if (!len) return reject("length chunk does not authenticate");
            auto data = in.open(read_n(client, be(*len, 0, 2) + 16));
            if (!data) return reject("payload chunk does not authenticate");
            asio::write(dest, asio::buffer(*data));
          }
        } catch (const std::exception&) {
          boost::system::error_code ec;
          dest.shutdown(tcp::socket::shutdown_send, ec);
        }
      });
      std::unique_ptr<Aead> out;
      std::string buf(0xFFFF, '\0');
      boost::system::error_code ec;
      for (;;) {
        size_t n = dest.read_some(asio::buffer(buf), ec);
        if (ec) break;
        std::string frame = seal_response(out, key, salt, buf.substr(0, n));
        if (fault == Fault::tamper) frame[frame.size() - (n + 16) / 2] ^= 0x40;
        if (fault == Fault::truncate) frame.resize(frame.size() - 8);
        asio::write(client, asio::buffer(frame), ec);
        if (ec || fault == Fault::truncate) break;
      }
      ::shutdown(client.native_handle(), SHUT_RDWR);
      ::shutdown(dest.native_handle(), SHUT_RDWR);
      up.join();
    } catch (const std::exception&) {
    }
  }
};

// A destination that speaks first and then closes.
struct GreetingDestination {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;
  GreetingDestination() {
    thread = std::thread([this] {
      boost::system::error_code ec;
      tcp::socket s(io);
      acceptor.accept(s, ec);
      if (!ec) asio::write(s, asio::buffer(std::string("hello first")), ec);
    });
  }
  ~GreetingDestination() {
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);
    thread.join();
  }
  [[nodiscard]] uint16_t port() const { return acceptor.local_endpoint().port(); }
};

struct Method2022 {
  const char* name;
  size_t key_len;
  bool aes;
};
constexpr Method2022 kMethods2022[] = {
    {"2022-blake3-aes-128-gcm", 16, true},
    {"2022-blake3-aes-256-gcm", 32, true},
    {"2022-blake3-chacha20-poly1305", 32, false},
};


// Through the client's SOCKS5 port to the echo server: `data` goes out while the echo comes back.
std::string socks_echo(const Client& c, uint16_t port, const std::string& data) {
  asio::io_context io;
  auto s = socks_to(io, c.engine->port(), port);
  std::thread writer([&] {
    boost::system::error_code ec;
    asio::write(s, asio::buffer(data), ec);
  });
  std::string got;
  boost::system::error_code ec;
  std::vector<char> buf(65536);
  while (got.size() < data.size()) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    got.append(buf.data(), n);
  }
  writer.join();
  return got;
}

TEST(Shadowsocks2022, EachMethodCarriesTcpAndUdpThroughOurServer) {
  Peers peers;
  for (const auto& m : kMethods2022) {
    SCOPED_TRACE(m.name);
    std::string psk = random_bytes(m.key_len);
    Ss2022Server server(psk, m.aes);
    Client c(ss_outbound(server.port(), m.name, base64_encode(psk)));
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.get(peers, "/ss2022").out, "GET /ss2022") << c.log();
    {
      // A client's first bytes travel in the request header, not after a header sent alone, also when
      // the client takes a moment after the proxy's answer.
      asio::io_context io;
      auto s = socks_to(io, c.engine->port(), peers.echo_port());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      asio::write(s, asio::buffer(std::string("first bytes")));
      std::string echo(11, '\0');
      asio::read(s, asio::buffer(echo));
      EXPECT_EQ(echo, "first bytes");
      std::lock_guard lock(server.mutex);
      ASSERT_FALSE(server.initial_payloads.empty());
      EXPECT_EQ(server.initial_payloads.back(), "first bytes");
    }
    // More than one chunk each way (a chunk holds at most 65535 bytes).
    std::string big(200000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
    EXPECT_TRUE(socks_echo(c, peers.echo_port(), big) == big);
    EXPECT_EQ(c.udp_echo(peers, "datagram"), "datagram");
    EXPECT_EQ(c.udp_echo(peers, "second"), "second");
    // A destination that speaks first: the request goes out alone, padded.
    GreetingDestination greeting;
    EXPECT_EQ(socks_exchange(c, greeting.port(), ""), "hello first") << c.log();
    {
      std::lock_guard lock(server.mutex);
      EXPECT_EQ(server.initial_payloads.back(), "");
    }
    EXPECT_TRUE(server.request_errors().empty()) << server.request_errors().front();
  }
}

// Several MiB each way: the relay's buffer grows past a chunk, so reads of the answer end inside chunks
// and pick up the rest of a chunk next time. A pattern that does not repeat at chunk or buffer sizes shows
// any byte lost, repeated or moved.
TEST(Shadowsocks, BulkTransferThroughSsServerArrivesExact) {
  if (!have("ss-server")) GTEST_SKIP() << "ss-server (shadowsocks-libev) is not installed";
  Peers peers;
  std::string big(6 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251 + i / 65537);
  for (const char* method : {"aes-256-gcm", "chacha20-ietf-poly1305"}) {
    SCOPED_TRACE(method);
    uint16_t port = free_port();
    auto server = Server::start({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "bulk", "-m", method},
                                port);
    Client c(ss_outbound(port, method, "bulk"));
    ASSERT_TRUE(c.ok());
    std::string got = socks_echo(c, peers.echo_port(), big);
    ASSERT_EQ(got.size(), big.size()) << c.log();
    EXPECT_TRUE(got == big) << "first difference at byte "
                            << std::mismatch(got.begin(), got.end(), big.begin()).first - got.begin();
  }
}

// UDP over TCP: datagrams framed in one shadowsocks TCP connection to the magic address.
TEST(Shadowsocks2022, UdpOverTcpVersionsOneAndTwo) {
  Peers peers;
  struct Case {
    std::string udp_over_tcp;
    std::string request;
  } cases[] = {
      {"true", fmt::format("v2 connect=0 127.0.0.1:{}", peers.udp_port())},
      {R"({"enabled": true, "version": 1})", "v1"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.udp_over_tcp);
    std::string psk = random_bytes(32);
    Ss2022Server server(psk, false);
    Client c(ss_outbound(server.port(), "2022-blake3-chacha20-poly1305", base64_encode(psk),
                         R"(, "udp_over_tcp": )" + k.udp_over_tcp));
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.udp_echo(peers, "framed datagram"), "framed datagram") << c.log();
    EXPECT_EQ(c.udp_echo(peers, "another"), "another") << c.log();
    std::lock_guard lock(server.mutex);
    ASSERT_FALSE(server.uot_requests.empty());
    EXPECT_EQ(server.uot_requests.back(), k.request);
    EXPECT_TRUE(server.errors.empty());
  }
}

TEST(Shadowsocks2022, BrokenOrReplayedAnswersEndTheConnectionWithAClearError) {
  Peers peers;
  using F = Ss2022Server::Fault;
  struct Case {
    F fault;
    const char* error;
  } cases[] = {
      {F::tamper, "does not authenticate"},
      {F::truncate, "inside a chunk"},
      {F::stale_clock, "s away from ours"},
      {F::other_salt, "salt mismatch"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.error);
    std::string psk = random_bytes(32);
    Ss2022Server server(psk, true, k.fault);
    Client c(ss_outbound(server.port(), "2022-blake3-aes-256-gcm", base64_encode(psk)));
    ASSERT_TRUE(c.ok());
    auto start = std::chrono::steady_clock::now();
    auto r = c.get(peers, "/broken");
    EXPECT_NE(r.out, "GET /broken");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    EXPECT_NE(c.log().find(k.error), std::string::npos) << c.log();
  }
}

TEST(Shadowsocks2022, AWrongKeyFailsWithinTheDialTimeoutAndSaysSo) {
  Peers peers;
  Ss2022Server server(random_bytes(16), true);
  Client c(ss_outbound(server.port(), "2022-blake3-aes-128-gcm", base64_encode(random_bytes(16))));
  ASSERT_TRUE(c.ok());
  auto start = std::chrono::steady_clock::now();
  auto r = c.get(peers, "/x");
  EXPECT_FALSE(r.status.success());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_NE(c.log().find("wrong password or method"), std::string::npos) << c.log();
  EXPECT_FALSE(server.request_errors().empty()) << "the server must have refused the request";
}

// Identity keys: a multi-user server knows each user by the key named in the identity header, and a relay
// in front of it by its own identity key; every user's TCP and UDP gets through.
TEST(Shadowsocks2022, MultiUserServersAndRelaysServeEachUserWithTheirKey) {
  Peers peers;
  struct Case {
    const char* method;
    size_t key_len;
    size_t identity_keys;  // 1: a multi-user server; 2: a relay in front of one
  } cases[] = {
      {"2022-blake3-aes-256-gcm", 32, 1},
      {"2022-blake3-aes-128-gcm", 16, 2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(fmt::format("{} with {} identity keys", k.method, k.identity_keys));
    std::vector<std::string> identity, users;
    for (size_t i = 0; i < k.identity_keys; ++i) identity.push_back(random_bytes(k.key_len));
    for (int i = 0; i < 3; ++i) users.push_back(random_bytes(k.key_len));
    Ss2022Server server(identity, users);
    std::string prefix;
    for (const auto& key : identity) prefix += base64_encode(key) + ":";
    for (const auto& user : users) {
      Client c(ss_outbound(server.port(), k.method, prefix + base64_encode(user)));
      ASSERT_TRUE(c.ok());
      EXPECT_EQ(c.get(peers, "/multi").out, "GET /multi") << c.log();
      EXPECT_EQ(c.udp_echo(peers, "datagram"), "datagram") << c.log();
      EXPECT_EQ(c.udp_echo(peers, "second"), "second") << c.log();
      // A request without payload: identity headers, then the padded header alone.
      GreetingDestination greeting;
      EXPECT_EQ(socks_exchange(c, greeting.port(), ""), "hello first") << c.log();
    }
    auto errors = server.request_errors();
    EXPECT_TRUE(errors.empty()) << errors.front();
  }
}

TEST(Shadowsocks2022, AWrongUserOrIdentityKeyFailsWithinTheDialTimeoutAndSaysSo) {
  Peers peers;
  std::string i0 = random_bytes(16), i1 = random_bytes(16), user = random_bytes(16), other = random_bytes(16);
  struct Case {
    const char* name;
    std::vector<std::string> server_identity;
    std::vector<std::string> client_keys;
  } cases[] = {
      {"unknown user key", {i0}, {i0, other}},
      {"wrong identity key", {i0}, {other, user}},
      {"relay knows no such next hop", {i0, i1}, {i0, other, user}},
      {"identity key missing", {i0}, {user}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Ss2022Server server(k.server_identity, {user});
    std::string password;
    for (const auto& key : k.client_keys) password += (password.empty() ? "" : ":") + base64_encode(key);
    Client c(ss_outbound(server.port(), "2022-blake3-aes-128-gcm", password));
    ASSERT_TRUE(c.ok());
    auto start = std::chrono::steady_clock::now();
    auto r = c.get(peers, "/x");
    EXPECT_FALSE(r.status.success());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    EXPECT_NE(c.log().find("wrong password or method"), std::string::npos) << c.log();
    EXPECT_EQ(c.udp_echo(peers, "lost"), "");
    EXPECT_FALSE(server.request_errors().empty()) << "the server must have refused the requests";
  }
}

// One SOCKS5 UDP association kept open, so that several datagrams share one shadowsocks session.
struct UdpAssociation {
  asio::io_context io;
  tcp::socket control{io};
  udp::socket socket{io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  udp::endpoint relay;
  uint16_t echo_port;
  UdpAssociation(const Client& c, uint16_t echo) : echo_port(echo) {
    control.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), c.engine->port()));
    char reply[10];
    asio::write(control, asio::buffer(std::string("\x05\x01\x00", 3)));
    asio::read(control, asio::buffer(reply, 2));
    asio::write(control, asio::buffer(std::string("\x05\x03\x00\x01\0\0\0\0\0\0", 10)));
    asio::read(control, asio::buffer(reply, 10));
    asio::ip::address_v4::bytes_type ab;
    std::memcpy(ab.data(), reply + 4, 4);
    relay = udp::endpoint(asio::ip::address_v4(ab), static_cast<uint16_t>((uint8_t)reply[8] << 8 | (uint8_t)reply[9]));
    ::timeval tv{5, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(const std::string& payload) {
    std::string pkt("\0\0\0\x01\x7f\0\0\x01", 8);
    pkt += static_cast<char>(echo_port >> 8);
    pkt += static_cast<char>(echo_port & 0xFF);
    socket.send_to(asio::buffer(pkt + payload), relay);
  }
  // The next datagram's payload, or empty after the timeout.
  std::string receive() {
    char in[2048];
    ssize_t n = ::recv(socket.native_handle(), in, sizeof in, 0);
    return n >= 10 ? std::string(in + 10, static_cast<size_t>(n) - 10) : std::string();
  }
};

// The server sends every answer twice, then once more genuinely sealed with an id behind the client's
// window, and takes turns between two server sessions whose ids overlap: each answer arrives once, in order.
TEST(Shadowsocks2022, ReplayedOrTooOldAnswerDatagramsAreDeliveredOnce) {
  Peers peers;
  for (const auto& m : kMethods2022) {
    SCOPED_TRACE(m.name);
    std::string psk = random_bytes(m.key_len);
    Ss2022Server server(psk, m.aes, Ss2022Server::Fault::replay_answers);
    Client c(ss_outbound(server.port(), m.name, base64_encode(psk)));
    ASSERT_TRUE(c.ok());
    UdpAssociation a(c, peers.udp_port());
    for (const char* payload : {"one", "two", "three", "four"}) {
      a.send(payload);
      EXPECT_EQ(a.receive(), payload) << c.log();
    }
    EXPECT_TRUE(server.request_errors().empty());
  }
}

TEST(Shadowsocks, ObfsHttpPluginAgainstObfsServer) {
  if (!have("ss-server") || !have("obfs-server")) GTEST_SKIP() << "ss-server or obfs-server is not installed";
  Peers peers;
  uint16_t port = free_port();
  auto server = Server::start({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "pw", "-m",
                               "chacha20-ietf-poly1305", "--plugin", "obfs-server", "--plugin-opts", "obfs=http"},
                              port);
  // Without a mode (as subscriptions write "obfs=;") the plugin's own default, http, applies.
  for (const char* opts : {"obfs=http;obfs-host=www.example.com;", "obfs=;", ""}) {
    SCOPED_TRACE(opts);
    Client c(ss_outbound(port, "chacha20-ietf-poly1305", "pw",
                         fmt::format(R"(, "plugin": "obfs-local", "plugin_opts": "{}")", opts)));
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.get(peers, "/obfs").out, "GET /obfs");
  }
}

// obfs=tls through obfs-server to ss-server: small and large transfers (many TLS records each way),
// with a server name and, for an address without obfs-host, without one.
TEST(Shadowsocks, ObfsTlsPluginAgainstObfsServer) {
  if (!have("ss-server") || !have("obfs-server")) GTEST_SKIP() << "ss-server or obfs-server is not installed";
  Peers peers;
  uint16_t port = free_port();
  auto server = Server::start({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "pw", "-m",
                               "aes-256-gcm", "--plugin", "obfs-server", "--plugin-opts", "obfs=tls"},
                              port);
  // Binary data holding what looks like record headers, so a framing slip shows.
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  for (size_t i = 0; i + 5 < big.size(); i += 9973) big.replace(i, 5, "\x17\x03\x03\x40\x00", 5);
  for (const char* opts : {"obfs=tls;obfs-host=www.example.com;", "obfs=tls;obfs-uri=/ignored;"}) {
    SCOPED_TRACE(opts);
    Client c(ss_outbound(port, "aes-256-gcm", "pw", fmt::format(R"(, "plugin": "obfs-local", "plugin_opts": "{}")", opts)));
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.get(peers, "/obfs-tls").out, "GET /obfs-tls") << c.log();
    std::string path = "/" + std::string(100000, 't');
    EXPECT_EQ(c.get(peers, path).out, "GET " + path) << c.log();
    EXPECT_TRUE(socks_echo(c, peers.echo_port(), big) == big) << c.log();
  }
  // A wrong password behind a good disguise is still told as one, once the client gave up on the silence
  // ss-server answers it with.
  Client wrong(ss_outbound(port, "aes-256-gcm", "wrong",
                           R"(, "plugin": "obfs-local", "plugin_opts": "obfs=tls;obfs-host=www.example.com;")"),
               0, {}, [](engine::EngineTuning& t) { t.half_close_timeout = 1s; });
  ASSERT_TRUE(wrong.ok());
  EXPECT_FALSE(wrong.get(peers, "/x").status.success());
  EXPECT_TRUE(log_shows(wrong, "wrong password or method")) << wrong.log();
}

// A stand-in obfs server: checks our ClientHello against the TLS 1.2 formats, then answers with a
// scripted, broken flight.
struct ScriptedObfsTlsServer {
  std::mutex mutex;
  std::function<std::string(const std::string& sid)> answer;  // given the client's session id
  std::vector<std::string> hellos;  // one summary per ClientHello
  ScriptedPeer peer{[this](tcp::socket& s) { serve(s); }};  // last: it serves until destroyed, first

  void serve(tcp::socket& s) {
    boost::system::error_code ec;
    std::string head(5, '\0');
    asio::read(s, asio::buffer(head), ec);
    if (ec) return;
    std::string body(static_cast<size_t>(static_cast<uint8_t>(head[3]) << 8 | static_cast<uint8_t>(head[4])), '\0');
    asio::read(s, asio::buffer(body), ec);
    if (ec) return;
    std::string sid;
    std::string summary = summarize(head, body, sid);
    std::string out;
    {
      std::lock_guard lock(mutex);
      hellos.push_back(summary);
      out = answer(sid);
    }
    asio::write(s, asio::buffer(out), ec);
    s.shutdown(tcp::socket::shutdown_send, ec);
    char tmp[4096];
    while (s.read_some(asio::buffer(tmp), ec) > 0) {
    }
  }
  [[nodiscard]] uint16_t port() const { return peer.port(); }

  // Walks the record the way a TLS 1.2 server would; any length that does not add up is reported.
  static std::string summarize(const std::string& head, const std::string& b, std::string& sid) {
    auto u8 = [&](size_t at) { return at < b.size() ? static_cast<size_t>(static_cast<uint8_t>(b[at])) : 0; };
    auto u16 = [&](size_t at) { return u8(at) << 8 | u8(at + 1); };
    if (head.compare(0, 3, "\x16\x03\x01", 3) != 0 || u8(0) != 1) return "not a ClientHello record";
    if ((u8(1) << 16 | u16(2)) + 4 != b.size()) return "handshake length does not match the record";
    if (u16(4) != 0x0303) return "client_version is not TLS 1.2";
    size_t at = 4 + 2 + 32;
    sid = b.substr(at + 1, u8(at));
    at += 1 + u8(at);
    size_t suites = u16(at);
    if (suites == 0 || suites % 2 != 0) return "bad cipher suite list";
    at += 2 + suites;
    at += 1 + u8(at);
    if (at + 2 + u16(at) != b.size()) return "extensions do not end with the record";
    at += 2;
    std::string sni = "no server name";
    size_t ticket = 0, ticket_at = 0;
    while (at < b.size()) {
      size_t type = u16(at), len = u16(at + 2);
      if (at + 4 + len > b.size()) return "extension overruns the record";
      if (type == 0x0023) ticket = len, ticket_at = at + 5;  // in the record, past its header
      if (type == 0x0000) {
        if (u16(at + 4) != len - 2 || u8(at + 6) != 0 || u16(at + 7) != len - 5) return "bad server_name";
        sni = "server name " + b.substr(at + 9, len - 5);
      }
      at += 4 + len;
    }
    if (sid.size() != 32) return "no 32-byte session id";
    if (ticket == 0) return "no session ticket";
    return fmt::format("ticket at {}, {}", ticket_at, sni);
  }
};

TEST(Shadowsocks, ObfsTlsSendsAWellFormedHelloAndBrokenAnswersFailClearly) {
  Peers peers;
  ScriptedObfsTlsServer server;
  auto record = [](char type, const std::string& body) {
    std::string r{type, '\x03', '\x03', static_cast<char>(body.size() >> 8), static_cast<char>(body.size() & 0xFF)};
    return r + body;
  };
  auto server_hello = [&](const std::string& sid) {
    std::string h("\x03\x03", 2);
    h += std::string(32, 'r');
    h += static_cast<char>(sid.size());
    h += sid;
    h += std::string("\xcc\xa8\x00\x00\x00", 5);  // cipher suite, compression, no extensions
    std::string msg{'\x02', '\0', static_cast<char>(h.size() >> 8), static_cast<char>(h.size() & 0xFF)};
    return record('\x16', msg + h);
  };
  const std::string ccs = record('\x14', "\x01");
  using Answer = std::function<std::string(const std::string&)>;
  struct Case {
    std::string opts;
    Answer answer;
    std::string hello, error;
  } cases[] = {
      {"obfs=tls;obfs-host=www.example.com;", [](auto&) { return std::string("HTTP/1.1 400 Bad Request\r\n\r\n"); },
       "ticket at 138, server name www.example.com", "not a TLS record"},
      {"obfs=tls;", [&](auto&) { return server_hello(std::string(32, 'x')) + record('\x0b', std::string(40, 'c')); },
       "ticket at 138, no server name", "did not resume the TLS session"},
      {"obfs=tls;", [&](auto& sid) { return server_hello(sid) + record('\x15', "\x02\x28"); }, "", "sent a TLS alert"},
      {"obfs=tls;", [&](auto& sid) { return server_hello(sid) + record('\x17', "data"); }, "",
       "ChangeCipherSpec is missing"},
      {"obfs=tls;", [&](auto& sid) { return server_hello(sid) + ccs + std::string("\x16\x03\x03\x70\x00", 5); }, "",
       "over the limit"},
      {"obfs=tls;",
       [&](auto& sid) { return server_hello(sid) + ccs + std::string("\x16\x03\x03\x00\x64", 5) + "short"; }, "",
       "inside a TLS record"},
      {"obfs=tls;",
       [&](auto& sid) { return server_hello(sid) + ccs + record('\x16', std::string(40, 's')) + record('\x16', "again"); },
       "", "unexpected TLS record type 22 after the handshake"},
  };
  int fds_before = open_fds();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.error);
    {
      std::lock_guard lock(server.mutex);
      server.answer = k.answer;
      server.hellos.clear();
    }
    Client c(ss_outbound(server.port(), "aes-256-gcm", "pw",
                         fmt::format(R"(, "plugin": "obfs-local", "plugin_opts": "{}")", k.opts)));
    ASSERT_TRUE(c.ok());
    auto start = std::chrono::steady_clock::now();
    auto r = c.get(peers, "/scripted");
    EXPECT_FALSE(r.status.success());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
    EXPECT_NE(c.log().find(k.error), std::string::npos) << c.log();
    std::lock_guard lock(server.mutex);
    ASSERT_FALSE(server.hellos.empty());
    if (!k.hello.empty()) {
      EXPECT_EQ(server.hellos.front(), k.hello);
    }
  }
  EXPECT_LE(open_fds(), fds_before + 2) << "sockets left open";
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
      {R"(, "plugin": "obfs-local", "plugin_opts": "obfs=ssl;")", "unknown obfs mode"},
      {R"(, "plugin": "obfs-local", "plugin_opts": "obfs=tls;obfs-host=)" + std::string(254, 'h') + ";\"", "too long"},
      {R"(, "plugin": "v2ray-plugin", "plugin_opts": "mode=quic;")", "mode quic"},
      {R"(, "method": "rc4-md5")", "unknown shadowsocks method"},
      {R"(, "method": "2022-blake3-aes-128-gcm")", "base64 key of 16 bytes"},
      {R"(, "method": "2022-blake3-aes-256-gcm", "password": "AAAAAAAAAAAAAAAAAAAAAA==")", "base64 key of 32 bytes"},
      {R"(, "method": "2022-blake3-chacha20-poly1305",)"
       R"( "password": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=")",
       "takes a single key"},
      {R"(, "method": "2022-blake3-aes-128-gcm", "password": "AAAAAAAAAAAAAAAAAAAAAA==:AAAA:AAAAAAAAAAAAAAAAAAAAAA==")",
       "key 2 of 3 in the password (an identity key) is not a base64 key of 16 bytes"},
      {R"(, "method": "2022-blake3-aes-128-gcm", "password": "AAAAAAAAAAAAAAAAAAAAAA==:")",
       "key 2 of 2 in the password (the user key)"},
      {R"(, "method": "2022-blake3-aes-256-gcm", "password": ":AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=")",
       "key 1 of 2 in the password (an identity key) is not a base64 key of 32 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    std::string outbound = ss_outbound(1, "aes-256-gcm", "pw", c.extra);
    if (c.extra.find("\"password\"") != std::string::npos) {
      outbound = R"({"type": "shadowsocks", "tag": "out", "server": "127.0.0.1", "server_port": 1)" + c.extra + "}";
    } else if (c.extra.find("\"method\"") != std::string::npos) {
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

// An HTTP proxy served under a path (a web server routing by path in front of it) gets that path as the
// CONNECT target and the destination in Host; without a path, or with "/", the target is the destination.
TEST(Http, PathIsTheConnectTargetAndTheDestinationTravelsInHost) {
  Peers peers;
  std::mutex mu;
  std::vector<std::string> heads;  // each CONNECT head, then the request that came through the tunnel
  ScriptedPeer proxy([&](tcp::socket& s) {
    boost::system::error_code ec;
    asio::streambuf in;
    auto head = [&]() -> std::string {
      size_t n = asio::read_until(s, in, "\r\n\r\n", ec);
      if (ec) return {};
      std::string h(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + static_cast<long>(n));
      in.consume(n);
      return h;
    };
    std::string connect = head();
    asio::write(s, asio::buffer(std::string_view("HTTP/1.1 200 Connection established\r\n\r\n")), ec);
    std::string request = head();
    {
      std::lock_guard lock(mu);
      heads.push_back(connect);
      heads.push_back(request);
    }
    // Answer as the destination would, so curl's output shows the tunnel carried the request.
    std::string line = request.substr(0, request.find(" HTTP/"));
    asio::write(s, asio::buffer(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                            line.size(), line)),
                ec);
  });
  const std::string dest = fmt::format("127.0.0.1:{}", peers.http_port());
  struct Case {
    std::string path_option;
    std::string target;
  } cases[] = {
      {"", dest},
      {R"(, "path": "/")", dest},
      {R"(, "path": "/tunnel/entry")", "/tunnel/entry"},
      {R"(, "path": "/t?key=v%20w&x=1")", "/t?key=v%20w&x=1"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path_option);
    {
      std::lock_guard lock(mu);
      heads.clear();
    }
    Client c(fmt::format(R"({{"type": "http", "tag": "out", "server": "127.0.0.1", "server_port": {}{},
                            "username": "usr", "password": "pwd", "headers": {{"X-Extra": "1"}}}})",
                         proxy.port(), k.path_option));
    ASSERT_TRUE(c.ok());
    auto r = c.get(peers, "/through");
    EXPECT_EQ(r.out, "GET /through") << r.err << c.log();
    std::lock_guard lock(mu);
    ASSERT_EQ(heads.size(), 2U);
    EXPECT_TRUE(heads[0].starts_with(fmt::format("CONNECT {} HTTP/1.1\r\n", k.target))) << heads[0];
    EXPECT_NE(heads[0].find(fmt::format("\r\nHost: {}\r\n", dest)), std::string::npos) << heads[0];
    EXPECT_NE(heads[0].find("\r\nProxy-Authorization: Basic dXNyOnB3ZA==\r\n"), std::string::npos) << heads[0];
    EXPECT_NE(heads[0].find("\r\nX-Extra: 1\r\n"), std::string::npos) << heads[0];
    EXPECT_TRUE(heads[1].starts_with("GET /through HTTP/1.1\r\n")) << heads[1];
  }
  // A path that is not one request-target token would break the request line.
  for (const char* bad : {R"("tunnel")", R"("/a b")", R"("/a\r\nX-Injected: 1")", R"("/a\tb")"}) {
    SCOPED_TRACE(bad);
    auto e = build_engine(fmt::format(
        R"({{"outbounds": [{{"type": "http", "tag": "out", "server": "127.0.0.1", "server_port": 1, "path": {}}}]}})", bad));
    ASSERT_FALSE(e);
    EXPECT_NE(e.error().find("invalid http path"), std::string::npos) << e.error();
  }
}

// Peers that misbehave during the handshake: closing at once, answering garbage, or never answering. A
// shadowsocks request has no handshake to stall: a server that never answers it is a slow destination as
// far as the client can tell, and is left alone.
TEST(Handshake, MisbehavingPeersGiveAClearErrorWithinTheDialTimeoutAndLeakNothing) {
  certificates();
  Peers peers;
  enum class Mode { close, garbage, stall };
  std::atomic<Mode> mode = Mode::close;
  std::vector<int> held;  // stalled connections' descriptors, closed once the peer has stopped
  auto peer = std::make_unique<ScriptedPeer>([&](tcp::socket& s) {
    boost::system::error_code ec;
    char buf[512];
    s.read_some(asio::buffer(buf), ec);
    if (mode == Mode::garbage) asio::write(s, asio::buffer(std::string(600, '\x17')), ec);
    if (mode == Mode::stall) held.push_back(s.release(ec));
  });
  uint16_t port = peer->port();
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
      if (m == Mode::stall && o.find("shadowsocks") != std::string::npos) continue;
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
  peer.reset();
  for (int fd : held) ::close(fd);
  EXPECT_LE(open_fds(), fds_before + 2) << "sockets left open";
}

// A server that takes the request and hangs up instead of answering, as servers do for a refused login and
// for a destination they could not reach: for every protocol whose servers refuse this way, the log says
// how the server ended the connection and names both causes, whether it closed or reset.
TEST(Handshake, AServerThatHangsUpBeforeAnsweringIsNamedInTheLog) {
  Peers peers;
  std::atomic<bool> reset{false};
  ScriptedPeer peer([&](tcp::socket& s) {
    boost::system::error_code ec;
    char buf[4096];
    s.read_some(asio::buffer(buf), ec);
    if (reset) {
      s.set_option(asio::socket_base::linger(true, 0), ec);
      s.close(ec);
      return;
    }
    // A clean close: end our side, then wait for the client's so no unread byte turns it into a reset.
    s.shutdown(tcp::socket::shutdown_send, ec);
    while (s.read_some(asio::buffer(buf), ec) > 0) {
    }
  });
  uint16_t port = peer.port();
  const std::string both = "or the server could not reach the destination";
  const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  struct Case {
    std::string outbound, causes;
  } cases[] = {
      {ss_outbound(port, "aes-128-gcm", "pw"), "wrong password or method, " + both},
      {ss_outbound(port, "2022-blake3-aes-128-gcm", "AAAAAAAAAAAAAAAAAAAAAA=="), "wrong password or method, " + both},
      {trojan_outbound(port, "pw", "null"), "wrong password, " + both},
      {fmt::format(R"({{"type": "vmess", "tag": "out", "server": "127.0.0.1", "server_port": {}, "uuid": "{}"}})",
                   port, uuid),
       "wrong uuid, " + both},
      {fmt::format(R"({{"type": "vless", "tag": "out", "server": "127.0.0.1", "server_port": {}, "uuid": "{}"}})",
                   port, uuid),
       "wrong uuid, " + both},
  };
  for (bool resets : {false, true}) {
    reset = resets;
    for (const auto& k : cases) {
      SCOPED_TRACE(fmt::format("{} {}", resets ? "reset" : "close", k.outbound.substr(0, 30)));
      Client c(k.outbound);
      ASSERT_TRUE(c.ok());
      EXPECT_FALSE(c.get(peers, "/hang-up").status.success());
      const std::string want = resets ? "server ended the connection without answering (" + k.causes + "): "
                                      : "server closed the connection without answering (" + k.causes + ")";
      std::string log = c.log();
      // The log line may follow the client's failure by a moment.
      for (int i = 0; i < 250 && log.find(want) == std::string::npos; ++i) {
        std::this_thread::sleep_for(20ms);
        log = c.log();
      }
      EXPECT_NE(log.find(want), std::string::npos) << log;
      // One line per connection, whichever of our read and write met the server's hang-up.
      size_t lines = 0;
      for (size_t at = log.find("without answering"); at != std::string::npos;
           at = log.find("without answering", at + 1)) {
        ++lines;
      }
      EXPECT_EQ(lines, 1U) << log;
    }
  }
}

// A WebSocket peer that completes the upgrade and then breaks the framing: the connection ends at once
// with an error, and the engine keeps serving.
TEST(Handshake, BrokenFramingAfterTheUpgradeEndsOnlyThatConnection) {
  Peers peers;
  ScriptedPeer peer([](tcp::socket& s) {
    boost::system::error_code ec;
    asio::streambuf buf;
    asio::read_until(s, buf, "\r\n\r\n", ec);
    std::string resp = websocket_upgrade_answer(std::string(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data())));
    resp += std::string("\x82\x85mask!hello", 11);  // servers must not mask
    asio::write(s, asio::buffer(resp), ec);
    char tmp[4096];
    while (s.read_some(asio::buffer(tmp), ec) > 0) {
    }
  });
  uint16_t port = peer.port();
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
}

// Every frame shape a server may send, in writes that split and join frames in every way: the client
// gets exactly the data payloads in order, and the end at the close frame.
TEST(Handshake, WebSocketFramesOfEveryShapeCarryExactlyTheirPayloads) {
  Peers peers;
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  uint16_t port = acceptor.local_endpoint().port();
  auto frame = [](uint8_t first, const std::string& payload) {
    std::string f(1, static_cast<char>(first));
    size_t n = payload.size();
    if (n < 126) {
      f += static_cast<char>(n);
    } else if (n < 65536) {
      f += '\x7e';
      f += static_cast<char>(n >> 8);
      f += static_cast<char>(n & 0xFF);
    } else {
      f += '\x7f';
      for (int i = 7; i >= 0; --i) f += static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xFF);
    }
    return f + payload;
  };
  std::string expected;
  std::vector<std::string> writes;  // each goes out in a write of its own, a moment after the last
  auto data = [&](uint8_t first, size_t n) {
    std::string p = random_bytes(n);
    expected += p;
    return frame(first, p);
  };
  std::string many;  // small frames, as servers commonly send, all in one write
  for (int i = 0; i < 300; ++i) many += data(0x82, 2048);
  writes.push_back(many + frame(0x89, "ping") + data(0x81, 125));
  std::string split = data(0x82, 300);  // a head in single bytes, then the payload in two parts
  for (size_t i = 0; i < 4; ++i) writes.push_back(split.substr(i, 1));
  writes.push_back(split.substr(4, 100));
  writes.push_back(split.substr(104));
  std::string fragments = data(0x02, 5000);  // a message in two fragments
  writes.push_back(fragments + data(0x80, 70));
  std::string big = data(0x82, 200000);  // large enough to be read straight into the caller's buffer
  writes.push_back(big.substr(0, 7));
  writes.push_back(big.substr(7, 70000));
  writes.push_back(big.substr(70007) + frame(0x8A, "") + data(0x82, 1));
  writes.push_back(frame(0x88, std::string("\x03\xe8", 2)));
  std::thread peer([&] {
    tcp::socket s(io);
    boost::system::error_code ec;
    acceptor.accept(s, ec);
    if (ec) return;
    asio::streambuf buf;
    asio::read_until(s, buf, "\r\n\r\n", ec);
    std::string answer = websocket_upgrade_answer(std::string(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data())));
    if (answer.empty()) return;
    asio::write(s, asio::buffer(answer), ec);
    for (const auto& w : writes) {
      asio::write(s, asio::buffer(w), ec);
      std::this_thread::sleep_for(10ms);
    }
    char tmp[4096];
    while (s.read_some(asio::buffer(tmp), ec) > 0) {
    }
  });
  Client c(trojan_outbound(port, "pw", "null", R"(, "transport": {"type": "ws", "path": "/"})"));
  ASSERT_TRUE(c.ok());
  std::string got = socks_exchange(c, peers.echo_port(), "request");
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << c.log();
  c.engine.reset();
  peer.join();
}

}  // namespace
