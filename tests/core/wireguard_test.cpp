// WireGuard: the Noise primitives against published vectors, the options the converter writes, and the
// device against a responder of ours on loopback that ends the tunnel in its own user-space interface
// with TCP and UDP echo servers behind it (the kernel's WireGuard cannot be loaded on every machine
// these tests run on).
#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <future>
#include <thread>

#include "common/encoding.hpp"
#include "engine/base/netstack.hpp"
#include "engine/config/context.hpp"
#include "engine/outbound/wireguard.hpp"
#include "engine_fixture.hpp"
#include "wireguard_responder.hpp"

namespace zv::engine {
namespace {

using namespace std::chrono_literals;
using wireguard::Key;

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string hex(std::span<const uint8_t> b) {
  return hex_encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

Key key_of_hex(std::string_view h) {
  auto raw = hex_decode(h);
  Key k{};
  std::memcpy(k.data(), raw->data(), 32);
  return k;
}

std::string b64(const Key& k) { return base64_encode(std::string_view(reinterpret_cast<const char*>(k.data()), 32)); }

TEST(WireGuardCrypto, PrimitivesMatchPublishedVectors) {
  // BLAKE2s-256 of "abc" (RFC 7693, appendix B).
  EXPECT_EQ(hex(wireguard::hash({bytes("abc")})), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // X25519 (RFC 7748, section 6.1).
  Key alice = key_of_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key bob = key_of_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(hex(wireguard::public_key(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  auto shared = wireguard::dh(alice, wireguard::public_key(bob));
  ASSERT_TRUE(shared);
  EXPECT_EQ(hex(*shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // A low-order point gives no shared secret.
  EXPECT_FALSE(wireguard::dh(alice, Key{}));
  // HChaCha20 (the XChaCha20 draft, section 2.2.1).
  Key k = key_of_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  auto n = hex_decode("000000090000004a0000000031415927");
  std::array<uint8_t, 16> nonce{};
  std::memcpy(nonce.data(), n->data(), 16);
  EXPECT_EQ(hex(wireguard::hchacha20(k, nonce)), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

TEST(WireGuardCrypto, SealedDataOpensOnlyUnchanged) {
  Key k = wireguard::random_private_key();
  std::array<uint8_t, 24> xn{};
  xn[3] = 7;
  std::string sealed = wireguard::seal(k, 42, bytes("packet"), bytes("ad"));
  std::string xsealed = wireguard::xseal(k, xn, bytes("cookie"), bytes("mac1"));
  EXPECT_EQ(wireguard::open(k, 42, bytes(sealed), bytes("ad")).value_or("<none>"), "packet");
  EXPECT_EQ(wireguard::xopen(k, xn, bytes(xsealed), bytes("mac1")).value_or("<none>"), "cookie");
  EXPECT_FALSE(wireguard::open(k, 43, bytes(sealed), bytes("ad")));   // another counter
  EXPECT_FALSE(wireguard::open(k, 42, bytes(sealed), bytes("xx")));   // other associated data
  std::string flipped = sealed;
  flipped[0] ^= 1;
  EXPECT_FALSE(wireguard::open(k, 42, bytes(flipped), bytes("ad")));
  EXPECT_FALSE(wireguard::open(k, 42, bytes(sealed.substr(0, 10)), bytes("ad")));  // shorter than a tag
  xn[0] = 1;
  EXPECT_FALSE(wireguard::xopen(k, xn, bytes(xsealed), bytes("mac1")));
}

// ---- options ----

TEST(WireGuardOptions, CheckAcceptsWhatTheConverterWritesAndRefusesBadKeys) {
  Key priv = wireguard::random_private_key();
  Key pub = wireguard::public_key(wireguard::random_private_key());
  std::string p = b64(priv), k = b64(pub);
  auto record = [&](const std::string& extra_peer, const std::string& extra) {
    return R"({"type": "wireguard", "tag": "wg", "private_key": ")" + p +
           R"(", "address": ["10.0.0.2/32", "fd00::2/128"])" + extra +
           R"(, "peers": [{"address": "wg.example.com", "port": 51820, "public_key": ")" + k +
           R"(", "allowed_ips": ["0.0.0.0/0"], "persistent_keepalive_interval": 30)" + extra_peer + "}]}";
  };
  struct Case {
    std::string endpoint;  // as an endpoint, and the same record as an outbound
    const char* error;     // empty: must build
  } cases[] = {
      {record("", ""), ""},
      {record(R"(, "pre_shared_key": ")" + k + R"(", "reserved": [0, 1, 2])", R"(, "mtu": 1280)"), ""},
      {record(R"(, "reserved": "AQID")", ""), ""},  // base64 of the three bytes
      {record(R"(, "reserved": [1, 300, 2])", ""), "reserved"},
      {record(R"(, "reserved": "Xi8Wxx")", ""), "reserved"},
      {record(R"(, "reserved": [1, 2])", ""), "reserved"},
      {record(R"(, "pre_shared_key": "short")", ""), "pre_shared_key"},
      {record(R"(, "endpoint": "x")", ""), "unknown field"},
      {record("", R"(, "mtu": 100)"), "mtu"},
      {std::string(R"({"type": "wireguard", "tag": "wg", "private_key": "nope", "address": ["10.0.0.2/32"],
                       "peers": [{"address": "h", "port": 1, "public_key": ")") + k + R"(", "allowed_ips": ["0.0.0.0/0"]}]})",
       "private_key"},
      {std::string(R"({"type": "wireguard", "tag": "wg", "private_key": ")") + p + R"(", "address": ["10.0.0.2/32"],
                       "peers": [{"address": "h", "port": 1, "public_key": ")" + k + R"("}]})",
       "allowed_ips"},
      {std::string(R"({"type": "wireguard", "tag": "wg", "private_key": ")") + p + R"(", "address": ["10.0.0.2/32"]})",
       "peers"},
  };
  for (const auto& c : cases) {
    for (const char* where : {"endpoints", "outbounds"}) {
      std::string extra = std::string(where) == "endpoints" ? R"(, "outbounds": [{"type": "direct", "tag": "direct"}])" : "";
      std::string config = std::string(R"({")") + where + R"(": [)" + c.endpoint + "]" + extra + "}";
      auto built = test::build_engine(config);
      if (std::string(c.error).empty()) {
        EXPECT_TRUE(built.ok()) << where << ": " << c.endpoint << ": " << (built ? "" : built.error());
      } else {
        ASSERT_FALSE(built.ok()) << where << ": " << c.endpoint;
        EXPECT_NE(built.error().find(c.error), std::string::npos) << built.error();
      }
    }
  }
}

// ---- a responder of ours ----

// Answers handshakes on a loopback UDP port and ends the tunnel in a user-space interface of its own
// that runs TCP and UDP echo servers. With `under_load` it answers initiations without a valid mac2
// by a cookie reply, as a responder under load does.
class Responder {
 public:
  // The echo servers listen on `port` (TCP and UDP); lwIP keeps one port table for all interfaces.
  Responder(const std::vector<std::string>& addresses, uint16_t port, Key client_public, std::optional<Key> psk,
            bool under_load)
      : socket_(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        client_public_(client_public),
        psk_(psk.value_or(Key{})),
        under_load_(under_load) {
    private_ = wireguard::random_private_key();
    public_ = wireguard::public_key(private_);
    RAND_bytes(cookie_secret_.data(), 32);
    std::vector<netlink::Prefix> prefixes;
    for (const auto& a : addresses) prefixes.push_back(*netlink::parse_prefix(a));
    auto st = netstack::Interface::create(prefixes, 1420, [this](std::span<const uint8_t> p) {
      std::string pkt(reinterpret_cast<const char*>(p.data()), p.size());
      asio::post(io_, [this, pkt = std::move(pkt)] { send_data(pkt); });
    });
    stack_ = std::move(*st);
    auto l = stack_->listen(port, [this] { return io_.get_executor(); });
    listener_ = std::move(*l);
    auto u = stack_->open_udp(io_.get_executor(), port);
    udp_ = std::move(*u);
    asio::co_spawn(io_, receive(), asio::detached);
    asio::co_spawn(io_, accept(), asio::detached);
    asio::co_spawn(io_, udp_echo(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Responder() {
    asio::post(io_, [this] {
      boost::system::error_code ec;
      socket_.close(ec);
      listener_->close();
      udp_->close();
    });
    stack_->close();
    io_.stop();
    thread_.join();
  }
  [[nodiscard]] uint16_t port() const { return socket_.local_endpoint().port(); }
  [[nodiscard]] const Key& public_key() const { return public_; }

  std::atomic<int> initiations{0}, cookies{0}, handshakes{0}, data{0};
  std::mutex mu;
  std::set<std::string> reserved_seen;  // the reserved bytes of every message, in hex

 private:
  task<void> receive() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (n < 4) continue;
      {
        std::lock_guard lock(mu);
        reserved_seen.insert(hex(std::span<const uint8_t>(buf.data() + 1, 3)));
      }
      buf[1] = buf[2] = buf[3] = 0;
      std::span<const uint8_t> b(buf.data(), n);
      if (b[0] == 1 && n == wireguard::kInitiationSize) initiation(b, from);
      if (b[0] == 4 && n >= 32) on_data(b);
    }
  }

  void initiation(std::span<const uint8_t> b, const asio::ip::udp::endpoint& from) {
    ++initiations;
    using namespace wireguard;
    if (hex(mac(hash({bytes(kLabelMac1), public_}), b.first(116))) != hex(b.subspan(116, 16))) return;
    auto addr = from.address().to_v4().to_bytes();
    std::string source(reinterpret_cast<const char*>(addr.data()), 4);
    source += static_cast<char>(from.port() >> 8);
    source += static_cast<char>(from.port() & 0xff);
    auto cookie = mac(cookie_secret_, bytes(source));
    if (under_load_ && hex(mac(cookie, b.first(132))) != hex(b.subspan(132, 16))) {
      ++cookies;
      std::string reply(kCookieReplySize, '\0');
      reply[0] = 3;
      std::memcpy(reply.data() + 4, b.data() + 4, 4);
      std::array<uint8_t, 24> nonce{};
      RAND_bytes(nonce.data(), 24);
      std::memcpy(reply.data() + 8, nonce.data(), 24);
      std::string sealed = xseal(hash({bytes(kLabelCookie), public_}), nonce, cookie, b.subspan(116, 16));
      std::memcpy(reply.data() + 32, sealed.data(), sealed.size());
      boost::system::error_code ec;
      socket_.send_to(asio::buffer(reply), from, 0, ec);
      return;
    }
    local_ = 0x5eed0000u + static_cast<uint32_t>(handshakes.load());
    auto session = wireguard_responder::answer(b, private_, public_, client_public_, psk_, local_);
    if (!session) return;
    const std::string& reply = session->response;
    receive_key_ = session->receive_key;
    send_key_ = session->send_key;
    counter_ = 0;
    remote_ = session->remote_index;
    client_ = from;
    ++handshakes;
    boost::system::error_code ec;
    socket_.send_to(asio::buffer(reply), from, 0, ec);
  }

  void on_data(std::span<const uint8_t> b) {
    uint32_t receiver = 0;
    std::memcpy(&receiver, b.data() + 4, 4);
    if (receiver != local_) return;
    uint64_t counter = 0;
    std::memcpy(&counter, b.data() + 8, 8);
    auto plain = wireguard::open(receive_key_, counter, b.subspan(16), {});
    if (!plain) return;
    ++data;
    confirmed_ = true;
    if (plain->empty()) return;
    stack_->input(bytes(*plain));
  }

  void send_data(const std::string& pkt) {
    if (!confirmed_) return;
    std::string msg(16, '\0');
    msg[0] = 4;
    std::memcpy(msg.data() + 4, &remote_, 4);
    uint64_t n = counter_++;
    std::memcpy(msg.data() + 8, &n, 8);
    std::string plain = pkt;
    plain.resize((plain.size() + 15) / 16 * 16, '\0');
    msg += wireguard::seal(send_key_, n, bytes(plain), {});
    boost::system::error_code ec;
    socket_.send_to(asio::buffer(msg), client_, 0, ec);
  }

  task<void> accept() {
    for (;;) {
      auto a = co_await listener_->accept(io_.get_executor());
      if (!a) co_return;
      asio::co_spawn(a->executor, echo(std::move(a->stream)), asio::detached);
    }
  }

  static task<void> echo(std::unique_ptr<netstack::TcpStream> s) {
    std::vector<char> buf(16384);
    try {
      for (;;) {
        size_t n = co_await s->read_some(asio::buffer(buf));
        if (n == 0) break;
        co_await s->write_all(asio::buffer(buf.data(), n));
      }
      s->shutdown_write();
    } catch (const std::exception&) {
    }
  }

  task<void> udp_echo() {
    std::vector<char> buf(65536);
    try {
      for (;;) {
        auto [n, from] = co_await udp_->receive(asio::buffer(buf));
        co_await udp_->send(asio::buffer(buf.data(), n), from);
      }
    } catch (const std::exception&) {
    }
  }

  asio::io_context io_;
  asio::ip::udp::socket socket_;
  Key private_{}, public_{}, client_public_{}, psk_{}, cookie_secret_{};
  bool under_load_;
  std::shared_ptr<netstack::Interface> stack_;
  std::shared_ptr<netstack::Listener> listener_;
  PacketConnPtr udp_;
  uint32_t local_ = 0, remote_ = 0;
  Key send_key_{}, receive_key_{};
  uint64_t counter_ = 0;
  bool confirmed_ = false;
  asio::ip::udp::endpoint client_;
  std::thread thread_;
};

// Runs `body` on the engine's first event loop and waits for its result.
template <class T>
T on_engine(Engine& e, std::function<task<T>(ServiceContext&)> body) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  asio::co_spawn(e.context().io(), [&e, body, p]() -> task<void> { p->set_value(co_await body(e.context())); },
                 asio::detached);
  if (f.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "no result within 60 s";
    return T{};
  }
  return f.get();
}

// Opens a TCP connection through `tag` to `to`, sends `text` and returns what comes back until the
// end of the stream, or "error: ..." when it fails.
std::string tcp_round_trip(Engine& e, const std::string& tag, Destination to, const std::string& text) {
  return on_engine<std::string>(e, [=](ServiceContext& ctx) -> task<std::string> {
    Metadata m;
    m.network = Network::tcp;
    m.destination = to;
    auto s = co_await ctx.outbounds().find(tag)->dial(m);
    if (!s) co_return "error: " + s.error();
    Stream& stream = **s;
    // Written and read at once: the echo server stops reading while its answers are not taken.
    auto writer = [&stream, &text]() -> task<void> {
      co_await stream.write_all(asio::buffer(text));
      stream.shutdown_write();
    };
    std::string got;
    auto reader = [&stream, &got]() -> task<void> {
      std::vector<char> buf(65536);
      for (;;) {
        size_t n = co_await stream.read_some(asio::buffer(buf));
        if (n == 0) break;
        got.append(buf.data(), n);
      }
    };
    using namespace asio::experimental::awaitable_operators;
    co_await (writer() && reader());
    co_return got;
  });
}

std::string udp_round_trip(Engine& e, const std::string& tag, Destination to, const std::string& text) {
  return on_engine<std::string>(e, [=](ServiceContext& ctx) -> task<std::string> {
    Metadata m;
    m.network = Network::udp;
    m.destination = to;
    auto c = co_await ctx.outbounds().find(tag)->listen_packet(m);
    if (!c) co_return "error: " + c.error();
    std::vector<char> buf(65536);
    asio::steady_timer t(co_await asio::this_coro::executor);
    using namespace asio::experimental::awaitable_operators;
    for (int i = 0; i < 10; ++i) {
      co_await (*c)->send(asio::buffer(text), to);
      t.expires_after(2s);
      auto r = co_await ((*c)->receive(asio::buffer(buf)) || t.async_wait(asio::use_awaitable));
      if (r.index() == 0) {
        auto [n, from] = std::get<0>(r);
        (*c)->close();
        co_return std::string(buf.data(), n) + " from " + from.to_string();
      }
    }
    (*c)->close();
    co_return std::string("none");
  });
}

std::string device_config(const Key& priv, const std::string& peers) {
  return R"({"log": {"level": "debug"},
    "endpoints": [{"type": "wireguard", "tag": "wg", "private_key": ")" + b64(priv) + R"(",
      "address": ["10.7.0.2/32", "fd07::2/128"], "mtu": 1420, "connect_timeout": "3s", "peers": [)" + peers + R"(]}],
    "outbounds": [{"type": "direct", "tag": "direct"}]})";
}

std::string peer_config(const Responder& r, const std::string& allowed, const std::string& extra = "") {
  return R"({"address": "127.0.0.1", "port": )" + std::to_string(r.port()) + R"(, "public_key": ")" +
         b64(r.public_key()) + R"(", "allowed_ips": )" + allowed + extra + "}";
}

TEST(WireGuardDevice, CarriesTcpAndUdpToEachPeerByItsAllowedAddresses) {
  Key priv = wireguard::random_private_key();
  Key pub = wireguard::public_key(priv);
  Key psk = wireguard::random_private_key();
  Responder a({"10.7.0.1/24", "fd07::1/64"}, 7, pub, std::nullopt, false);
  Responder b({"10.8.0.1/24"}, 9, pub, psk, true);  // under load: a cookie first; and a pre-shared key
  std::string peers =
      peer_config(a, R"(["10.7.0.0/24", "fd07::/64"])", R"(, "persistent_keepalive_interval": 30, "reserved": [1, 2, 3])") +
      ", " + peer_config(b, R"(["10.8.0.0/24"])", R"(, "pre_shared_key": ")" + b64(psk) + R"(")");
  test::RunningEngine engine(device_config(priv, peers));
  ASSERT_TRUE(engine.engine);
  Engine& e = *engine.engine;

  std::string big(300000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(tcp_round_trip(e, "wg", Destination::parse_host("10.7.0.1", 7), "hello"), "hello");
  std::string echoed = tcp_round_trip(e, "wg", Destination::parse_host("10.7.0.1", 7), big);
  EXPECT_TRUE(echoed == big) << echoed.size() << " bytes came back: " << echoed.substr(0, 200);
  EXPECT_EQ(udp_round_trip(e, "wg", Destination::parse_host("10.7.0.1", 7), "ping"), "ping from 10.7.0.1:7");
  EXPECT_EQ(tcp_round_trip(e, "wg", Destination::parse_host("fd07::1", 7), "over IPv6"), "over IPv6");
  EXPECT_EQ(a.handshakes.load(), 1);
  EXPECT_EQ(b.initiations.load(), 0);  // nothing went to the other peer yet
  {
    std::lock_guard lock(a.mu);
    EXPECT_EQ(a.reserved_seen, (std::set<std::string>{"010203"}));
  }
  // The second peer takes its own range, after a cookie round, with the pre-shared key mixed in.
  EXPECT_EQ(tcp_round_trip(e, "wg", Destination::parse_host("10.8.0.1", 9), "second peer"), "second peer");
  EXPECT_EQ(udp_round_trip(e, "wg", Destination::parse_host("10.8.0.1", 9), "pong"), "pong from 10.8.0.1:9");
  EXPECT_GE(b.cookies.load(), 1);
  EXPECT_EQ(b.handshakes.load(), 1);
  {
    std::lock_guard lock(b.mu);
    EXPECT_EQ(b.reserved_seen, (std::set<std::string>{"000000"}));
  }
  // An address no peer stands for goes nowhere.
  std::string none = tcp_round_trip(e, "wg", Destination::parse_host("10.9.0.1", 7), "x");
  EXPECT_EQ(none.rfind("error: ", 0), 0u) << none;
}

TEST(WireGuardDevice, WrongKeysAreRefusedCleanly) {
  Key priv = wireguard::random_private_key();
  Key other = wireguard::public_key(wireguard::random_private_key());
  Key psk = wireguard::random_private_key();
  struct Case {
    const char* name;
    Key expected_client;
    std::optional<Key> responder_psk;
    bool client_psk;
  } cases[] = {
      {"the peer expects another key of ours", other, std::nullopt, false},
      {"the pre-shared keys differ", wireguard::public_key(priv), psk, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Responder r({"10.7.0.1/24"}, 7, c.expected_client, c.responder_psk, false);
    test::RunningEngine engine(device_config(priv, peer_config(r, R"(["0.0.0.0/0"])")));
    ASSERT_TRUE(engine.engine);
    std::string got = tcp_round_trip(*engine.engine, "wg", Destination::parse_host("10.7.0.1", 7), "x");
    EXPECT_NE(got.find("no handshake completed with 127.0.0.1:"), std::string::npos) << got;
    EXPECT_GE(r.initiations.load(), 1);
  }
}

}  // namespace
}  // namespace zv::engine
