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

// The span only points into the caller's characters, so a temporary such as `sealed.substr(0, 10)`
// may be passed only where the call uses it within the same expression.
std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string hex(std::span<const uint8_t> b) {
  return hex_encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Expects 64 valid hex digits: the decoded value is used without a check and exactly 32 bytes are
// copied out of it.
Key key_of_hex(std::string_view h) {
  auto raw = hex_decode(h);
  Key k{};
  std::memcpy(k.data(), raw->data(), 32);
  return k;
}

// The text form in which keys go into the JSON configs built below.
std::string b64(const Key& k) { return base64_encode(std::string_view(reinterpret_cast<const char*>(k.data()), 32)); }

TEST(WireGuardCrypto, PrimitivesMatchPublishedVectors) {
  // BLAKE2s-256 of "abc" (RFC 7693, appendix B).
  EXPECT_EQ(hex(wireguard::hash({bytes("abc")})), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // X25519 (RFC 7748, section 6.1).
  Key alice = key_of_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key bob = key_of_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  // One direction of the exchange is enough: Alice's private key with Bob's public key must give
  // the published secret, and Bob's public key is derived here from his private one.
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

// Both round trips are checked before any altered input, so a refusal further down comes from the
// one thing changed in that call and not from a seal that never opened.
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
  // One flipped bit in the first ciphertext byte; key, counter and associated data stay as they
  // were.
  flipped[0] ^= 1;
  EXPECT_FALSE(wireguard::open(k, 42, bytes(flipped), bytes("ad")));
  // The sealed text is 22 bytes, 6 of "packet" and a 16-byte tag, so 10 bytes cannot even hold the
  // tag and the length must be checked before the tag is split off.
  EXPECT_FALSE(wireguard::open(k, 42, bytes(sealed.substr(0, 10)), bytes("ad")));  // shorter than a tag
  // Only the nonce differs from the call that opened the same message above.
  xn[0] = 1;
  EXPECT_FALSE(wireguard::xopen(k, xn, bytes(xsealed), bytes("mac1")));
}

// ---- options ----

TEST(WireGuardOptions, CheckAcceptsWhatTheConverterWritesAndRefusesBadKeys) {
  Key priv = wireguard::random_private_key();
  Key pub = wireguard::public_key(wireguard::random_private_key());
  // `k` serves as the peer's public key and, in one case, as the pre-shared key too, since both
  // options take 32 bytes in base64.
  std::string p = b64(priv), k = b64(pub);
  // Builds a record that is valid when both arguments are empty. `extra_peer` is spliced in after
  // the last field of the peer and `extra` before "peers", so a non-empty argument has to begin
  // with a comma.
  auto record = [&](const std::string& extra_peer, const std::string& extra) {
    return R"({"type": "wireguard", "tag": "wg", "private_key": ")" + p +
           R"(", "address": ["10.0.0.2/32", "fd00::2/128"])" + extra +
           R"(, "peers": [{"address": "wg.example.com", "port": 51820, "public_key": ")" + k +
           R"(", "allowed_ips": ["0.0.0.0/0"], "persistent_keepalive_interval": 30)" + extra_peer + "}]}";
  };
  struct Case {
    std::string endpoint;  // as an endpoint, and the same record as an outbound
    // Looked for as a part of the build error, which ties a refusal to the option at fault without
    // fixing the whole wording.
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
    // The same record must be accepted or refused alike in both places, so each case is built
    // twice.
    for (const char* where : {"endpoints", "outbounds"}) {
      // Under "endpoints" the config gets a separate direct outbound; under "outbounds" the record
      // is the only outbound.
      std::string extra = std::string(where) == "endpoints" ? R"(, "outbounds": [{"type": "direct", "tag": "direct"}])" : "";
      std::string config = std::string(R"({")") + where + R"(": [)" + c.endpoint + "]" + extra + "}";
      auto built = test::build_engine(config);
      if (std::string(c.error).empty()) {
        // `error()` is read only when the build failed, as a successful result has no error to
        // print.
        EXPECT_TRUE(built.ok()) << where << ": " << c.endpoint << ": " << (built ? "" : built.error());
      } else {
        // This has to be fatal, because the next line reads the error. It ends the whole test, so
        // later cases do not run after such a failure.
        ASSERT_FALSE(built.ok()) << where << ": " << c.endpoint;
        EXPECT_NE(built.error().find(c.error), std::string::npos) << built.error();
      }
    }
  }
}

using wireguard_responder::Responder;

// Runs `body` on the engine's first event loop and waits for its result.
template <class T>
T on_engine(Engine& e, std::function<task<T>(ServiceContext&)> body) {
  // The promise is shared with the coroutine, which may still be running after the wait below has
  // given up and this function has returned.
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  // `co_spawn` keeps this lambda, and with it `body` and what it captured, until the coroutine
  // ends. The engine is held by reference and must outlive it. An exception from `body` is
  // swallowed by `detached`, so it shows only as the timeout below.
  asio::co_spawn(e.context().io(), [&e, body, p]() -> task<void> { p->set_value(co_await body(e.context())); },
                 asio::detached);
  // This blocks the calling thread, so it must never run on the event loop itself: the coroutine
  // it waits for could then not proceed.
  if (f.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "no result within 60 s";
    // Needs a default value of T; the failure is already recorded, and the caller's own checks go
    // on with an empty result.
    return T{};
  }
  return f.get();
}

// Opens a TCP connection through `tag` to `to`, sends `text` and returns what comes back until the
// end of the stream, or "error: ..." when it fails.
std::string tcp_round_trip(Engine& e, const std::string& tag, Destination to, const std::string& text) {
  // Captures copies, so a coroutine that outlasts the wait in `on_engine` does not touch strings
  // of the caller that are gone.
  return on_engine<std::string>(e, [=](ServiceContext& ctx) -> task<std::string> {
    Metadata m;
    m.network = Network::tcp;
    m.destination = to;
    auto s = co_await ctx.outbounds().find(tag)->dial(m);
    if (!s) co_return "error: " + s.error();
    // `s` owns the stream and stays in this coroutine's frame until both the writer and the reader
    // have finished.
    Stream& stream = **s;
    // Written and read at once: the echo server stops reading while its answers are not taken.
    auto writer = [&stream, &text]() -> task<void> {
      co_await stream.write_all(asio::buffer(text));
      // Ends only our direction. The far side learns that no more data comes and can end its own,
      // which is what lets the reader finish.
      stream.shutdown_write();
    };
    std::string got;
    auto reader = [&stream, &got]() -> task<void> {
      std::vector<char> buf(65536);
      for (;;) {
        size_t n = co_await stream.read_some(asio::buffer(buf));
        // Zero bytes mark the end of the stream.
        if (n == 0) break;
        got.append(buf.data(), n);
      }
    };
    using namespace asio::experimental::awaitable_operators;
    // Waits for both halves, so `got` is complete when it is returned; if one throws, the other is
    // cancelled.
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
      // Whichever finishes first cancels the other: index 0 is a datagram, index 1 the timer,
      // after which the loop sends again.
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

// `peers` is the inside of a JSON array: one or more results of `peer_config` joined by commas.
// The addresses are the device's own in the tunnel, and the tests rely on 10.7.0.2. The 3 s limit
// is far below the wait in `on_engine`, so a failed connection comes back as an error text and not
// as a missing result.
std::string device_config(const Key& priv, const std::string& peers) {
  return R"({"log": {"level": "debug"},
    "endpoints": [{"type": "wireguard", "tag": "wg", "private_key": ")" + b64(priv) + R"(",
      "address": ["10.7.0.2/32", "fd07::2/128"], "mtu": 1420, "connect_timeout": "3s", "peers": [)" + peers + R"(]}],
    "outbounds": [{"type": "direct", "tag": "direct"}]})";
}

// `allowed` is a whole JSON array, while `extra` is further fields beginning with a comma. The
// port is read from the responder, which must therefore exist before the config is written.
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
  // Only the first peer sets "reserved", so the checks of `reserved_seen` below tell whether each
  // peer gets its own bytes: 010203 for the first and 000000 for the second.
  std::string peers =
      peer_config(a, R"(["10.7.0.0/24", "fd07::/64"])", R"(, "persistent_keepalive_interval": 30, "reserved": [1, 2, 3])") +
      ", " + peer_config(b, R"(["10.8.0.0/24"])", R"(, "pre_shared_key": ")" + b64(psk) + R"(")");
  test::RunningEngine engine(device_config(priv, peers));
  ASSERT_TRUE(engine.engine);
  Engine& e = *engine.engine;

  // With an mtu of 1420 this needs more than 200 packets each way, so it exercises a sustained
  // flow where "hello" fits in one.
  std::string big(300000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(tcp_round_trip(e, "wg", Destination::parse_host("10.7.0.1", 7), "hello"), "hello");
  std::string echoed = tcp_round_trip(e, "wg", Destination::parse_host("10.7.0.1", 7), big);
  // Compared inside EXPECT_TRUE so that a failure prints the size and the first 200 bytes instead
  // of two strings of 300000.
  EXPECT_TRUE(echoed == big) << echoed.size() << " bytes came back: " << echoed.substr(0, 200);
  EXPECT_EQ(udp_round_trip(e, "wg", Destination::parse_host("10.7.0.1", 7), "ping"), "ping from 10.7.0.1:7");
  EXPECT_EQ(tcp_round_trip(e, "wg", Destination::parse_host("fd07::1", 7), "over IPv6"), "over IPv6");
  // The four round trips so far, over TCP and UDP and over both IP versions, must share one
  // session.
  EXPECT_EQ(a.handshakes.load(), 1);
  EXPECT_EQ(b.initiations.load(), 0);  // nothing went to the other peer yet
  {
    std::lock_guard lock(a.mu);
    // A set with a single entry means that no recorded message carried other reserved bytes.
    EXPECT_EQ(a.reserved_seen, (std::set<std::string>{"010203"}));
  }
  // The second peer takes its own range, after a cookie round, with the pre-shared key mixed in.
  EXPECT_EQ(tcp_round_trip(e, "wg", Destination::parse_host("10.8.0.1", 9), "second peer"), "second peer");
  EXPECT_EQ(udp_round_trip(e, "wg", Destination::parse_host("10.8.0.1", 9), "pong"), "pong from 10.8.0.1:9");
  // A lower bound, as an initiation may be sent and answered with a cookie more than once; the
  // completed handshake below must still be just one.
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

// In the first case the responder expects a client key that is not ours; in the second it uses a
// pre-shared key that the device's config does not name. Either way the dial has to end with an
// error that names the peer.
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
    // The peer is allowed every IPv4 address, so a failure cannot come from the choice of peer and
    // must come from the handshake.
    test::RunningEngine engine(device_config(priv, peer_config(r, R"(["0.0.0.0/0"])")));
    ASSERT_TRUE(engine.engine);
    std::string got = tcp_round_trip(*engine.engine, "wg", Destination::parse_host("10.7.0.1", 7), "x");
    // The text stops before the port, which differs from one responder to the next.
    EXPECT_NE(got.find("no handshake completed with 127.0.0.1:"), std::string::npos) << got;
    // Shows that the device did reach the responder, so the error is not merely that of a peer
    // nobody contacted.
    EXPECT_GE(r.initiations.load(), 1);
  }
}

// An IPv4 UDP packet without a UDP checksum (which IPv4 allows); `claimed` replaces its true length in
// the header.
std::string ipv4_udp(std::array<uint8_t, 4> from, uint16_t from_port, const Destination& to, const std::string& payload,
                     size_t claimed = 0) {
  // 20 bytes of IPv4 header and 8 of UDP header come before the payload.
  size_t total = 28 + payload.size();
  // Zero stands for the true length. For the payload "cut" that is 31, and the test claims 200
  // instead, 169 bytes more than are there.
  if (claimed == 0) claimed = total;
  std::string p(28, '\0');
  // Version 4 and a header of five 32-bit words, which is 20 bytes without options.
  p[0] = 0x45;
  // Header numbers go high byte first: 200 becomes 0x00 0xc8.
  p[2] = static_cast<char>(claimed >> 8), p[3] = static_cast<char>(claimed & 0xff);
  p[6] = 0x40;  // don't fragment
  // A time to live of 64, and protocol 17, which is UDP.
  p[8] = 64, p[9] = 17;
  std::memcpy(p.data() + 12, from.data(), 4);
  auto dst = to.address.to_v4().to_bytes();
  std::memcpy(p.data() + 16, dst.data(), 4);
  uint32_t sum = 0;
  // Adds the header as 16-bit big-endian words. It must run after the other header fields are set
  // and while bytes 10 and 11 are still zero. The claimed length is part of the sum, so a false
  // length does not spoil the checksum as well. The inner casts keep bytes above 0x7f from being
  // sign-extended.
  for (size_t i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(static_cast<uint8_t>(p[i]) << 8 | static_cast<uint8_t>(p[i + 1]));
  while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = static_cast<char>(~sum >> 8 & 0xff), p[11] = static_cast<char>(~sum & 0xff);
  p[20] = static_cast<char>(from_port >> 8), p[21] = static_cast<char>(from_port & 0xff);
  p[22] = static_cast<char>(to.port >> 8), p[23] = static_cast<char>(to.port & 0xff);
  // The UDP length stays true even when the IPv4 length is a false one. Bytes 26 and 27 remain
  // zero, which says there is no UDP checksum.
  size_t udp = 8 + payload.size();
  p[24] = static_cast<char>(udp >> 8), p[25] = static_cast<char>(udp & 0xff);
  return p + payload;
}

// Whatever the peer (or anyone who can send to the device's socket) sends: garbage, handshake messages
// cut short or replayed, transport messages for another index, under another key, altered or replayed,
// and authentic ones carrying packets the peer may not send. Each carries a datagram for the test's own
// UDP socket in the tunnel, so one that got through would arrive there ahead of the genuine datagram
// sent after them all; the session survives them without a new handshake.
TEST(WireGuardDevice, MalformedMessagesFromThePeerAreDroppedAndTheTunnelKeepsWorking) {
  Key priv = wireguard::random_private_key();
  Responder r({"10.7.0.1/24"}, 7, wireguard::public_key(priv), std::nullopt, false);
  test::RunningEngine engine(device_config(priv, peer_config(r, R"(["10.7.0.0/24"])")));
  ASSERT_TRUE(engine.engine);
  Engine& e = *engine.engine;
  const Destination echo = Destination::parse_host("10.7.0.1", 7);

  // One socket is used by several coroutines run one after another, so its pointer lives in a
  // shared holder: filled by the first, used by `next` and closed by the last.
  auto conn = std::make_shared<PacketConnPtr>();
  std::string opened = on_engine<std::string>(e, [conn, echo](ServiceContext& ctx) -> task<std::string> {
    Metadata m;
    m.network = Network::udp;
    m.destination = echo;
    auto c = co_await ctx.outbounds().find("wg")->listen_packet(m);
    if (!c) co_return c.error();
    *conn = std::move(*c);
    co_return "";
  });
  // Everything below dereferences the socket, so the test must stop here if it was not opened.
  ASSERT_EQ(opened, "");
  // The next datagram other than the echo of "ping", sending `ping` first (and again every 2 s) when set.
  auto next = [&](bool ping) {
    // With `ping` set it returns the first datagram that arrives. Without it nothing is sent, and
    // echoes of "ping" left over from earlier resends are skipped.
    return on_engine<std::string>(e, [conn, echo, ping](ServiceContext&) -> task<std::string> {
      std::vector<char> buf(65536);
      asio::steady_timer t(co_await asio::this_coro::executor);
      using namespace asio::experimental::awaitable_operators;
      for (int i = 0; i < 10; ++i) {
        if (ping) co_await (*conn)->send(asio::buffer(std::string("ping")), echo);
        t.expires_after(2s);
        auto got = co_await ((*conn)->receive(asio::buffer(buf)) || t.async_wait(asio::use_awaitable));
        // The timer won, so this try is used up.
        if (got.index() == 1) continue;
        std::string text(buf.data(), std::get<0>(got).first);
        if (ping || text != "ping") co_return text;
        // A leftover echo does not count as a try, so it cannot use up the time meant for the
        // datagram awaited.
        --i;
      }
      co_return std::string("none");
    });
  };
  // Has to come first: it brings up the session and shows the responder the tunnel address and
  // port of the test's socket, which the lines below read back.
  ASSERT_EQ(next(true), "ping");
  const Destination to = r.udp_peer();  // the tunnel address of the test's socket
  ASSERT_EQ(to.address.to_string(), "10.7.0.2");
  // Takes the echo server's address and port as its source, so apart from what a case alters it
  // looks like a proper answer to the test's socket.
  auto inner = [&](const std::string& text) { return ipv4_udp({10, 7, 0, 1}, 7, to, text); };
  // Overwrites as many bytes as `part` has, so the message keeps its length and only the field at
  // `at` changes.
  auto with = [](std::string m, size_t at, std::string_view part) { return m.replace(at, part.size(), part); };
  // Changes one bit. Byte 20 of a handshake response is within the sender's ephemeral key, bytes
  // 12 to 43; byte 40 of a transport message is within the sealed part, after the 16-byte header.
  auto flipped = [](std::string m, size_t at) {
    m.at(at) ^= 1;
    return m;
  };
  std::string index(4, '\0');
  uint32_t device_index = r.device_index();
  // A cookie reply must carry the index of the live session, or it could be dropped for that
  // reason alone.
  std::memcpy(index.data(), &device_index, 4);
  std::string noise(1400, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(noise.data()), static_cast<int>(noise.size()));
  const std::string response = r.response();
  // The cases cut and alter this message at fixed places, so it must be a whole response.
  ASSERT_EQ(response.size(), wireguard::kResponseSize);

  // The messages are all built before the first is sent. The transport messages are made in the
  // order in which they go out, and the genuine one is made after them.
  struct Case {
    const char* name;
    std::string message;
  } cases[] = {
      {"an empty datagram", ""},
      {"three bytes", std::string("\x04\0\0", 3)},
      {"a message of no known type", with(noise, 0, "\x09")},
      {"an initiation (the device only initiates)", with(noise.substr(0, wireguard::kInitiationSize), 0, "\x01")},
      {"the handshake response again", response},
      {"a handshake response cut short", response.substr(0, wireguard::kResponseSize - 1)},
      {"a handshake response a byte long", response + "x"},
      {"a handshake response with another key share", flipped(response, 20)},
      {"a cookie reply for the live session's index", with(with(noise.substr(0, wireguard::kCookieReplySize), 0, "\x03"), 4, index)},
      {"a cookie reply cut short", with(with(noise.substr(0, wireguard::kCookieReplySize - 1), 0, "\x03"), 4, index)},
      {"a transport message shorter than its header and tag",
       r.transport(inner("short")).substr(0, wireguard::kDataHeader + wireguard::kTagSize - 1)},
      {"a transport message for another index", with(r.transport(inner("other index")), 4, "\x01\x02\x03\x04")},
      {"a transport message under another key", r.transport(inner("other key"), wireguard::random_private_key())},
      {"a transport message with a byte changed", flipped(r.transport(inner("changed")), 40)},
      {"a transport message under a counter already used", r.transport(inner("counter reused"), std::nullopt, 0)},
      {"a packet from outside the peer's allowed_ips", r.transport(ipv4_udp({10, 9, 0, 1}, 7, to, "outside"))},
      {"a packet shorter than its header says", r.transport(ipv4_udp({10, 7, 0, 1}, 7, to, "cut", 200))},
  };
  // Nothing waits between the sends; a message that got through would be found by the single
  // receive below.
  for (const auto& c : cases) r.send_raw(c.message);
  r.send_raw(r.transport(inner("genuine")));
  // Called without a ping, so whatever arrives was pushed by the responder.
  EXPECT_EQ(next(false), "genuine");

  EXPECT_EQ(tcp_round_trip(e, "wg", echo, "still there"), "still there");
  // Checked after the TCP round trip, so that the traffic after the bad messages is also known to
  // have used the first session.
  EXPECT_EQ(r.handshakes.load(), 1);
  // The socket is closed on the event loop that uses it. The body returns an int because
  // `on_engine` passes the awaited value to `set_value`, which rules out void.
  on_engine<int>(e, [conn](ServiceContext&) -> task<int> {
    (*conn)->close();
    co_return 0;
  });
}

}  // namespace
}  // namespace zv::engine
