// The responder's half of the WireGuard handshake, written from the protocol's description: checks an
// initiation and builds the response with the keys both sides then share. The WireGuard tests and the
// WireGuard bench answer the engine's initiations with it; `Responder` is a whole peer on loopback built
// on it, for the tests.
#pragma once

#include <openssl/rand.h>

#include <atomic>
#include <cstring>
#include <future>
#include <type_traits>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/encoding.hpp"
#include "engine/base/netstack.hpp"
#include "engine/outbound/wireguard.hpp"

namespace zv::engine::wireguard_responder {

using wireguard::Key;

struct Session {
  std::string response;       // the handshake response message to send back
  Key send_key{}, receive_key{};
  uint32_t remote_index = 0;  // the initiator's index, in the byte order of the wire
};

// Answers the initiation `b` (its MACs already checked) as the responder with the key pair
// (`private_key`, `public_key`) that expects `client_public` and the pre-shared key `psk`; nothing when
// the initiation does not open. `local_index` is written as the responder's index.
inline std::optional<Session> answer(std::span<const uint8_t> b, const Key& private_key, const Key& public_key,
                                     const Key& client_public, const Key& psk, uint32_t local_index) {
  using namespace wireguard;
  auto bytes = [](std::string_view s) { return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
  Key c = hash({bytes(kConstruction)});
  Key h = hash({c, bytes(kIdentifier)});
  h = hash({h, public_key});
  Key e_i{};
  std::memcpy(e_i.data(), b.data() + 8, 32);
  c = kdf(c, e_i, 1)[0];
  h = hash({h, e_i});
  auto shared = dh(private_key, e_i);
  if (!shared) return std::nullopt;
  auto k1 = kdf(c, *shared, 2);
  c = k1[0];
  auto s_i = open(k1[1], 0, b.subspan(40, 48), h);
  if (!s_i || s_i->size() != 32 || std::memcmp(s_i->data(), client_public.data(), 32) != 0) return std::nullopt;
  h = hash({h, b.subspan(40, 48)});
  auto static_shared = dh(private_key, client_public);
  if (!static_shared) return std::nullopt;
  auto k2 = kdf(c, *static_shared, 2);
  c = k2[0];
  if (!open(k2[1], 0, b.subspan(88, 28), h)) return std::nullopt;
  h = hash({h, b.subspan(88, 28)});

  Key e_r_priv = random_private_key();
  Key e_r = wireguard::public_key(e_r_priv);
  c = kdf(c, e_r, 1)[0];
  h = hash({h, e_r});
  c = kdf(c, *dh(e_r_priv, e_i), 1)[0];
  c = kdf(c, *dh(e_r_priv, client_public), 1)[0];
  auto k3 = kdf(c, psk, 3);
  c = k3[0];
  h = hash({h, k3[1]});
  std::string empty = seal(k3[2], 0, {}, h);
  Session s;
  s.response.assign(kResponseSize, '\0');
  std::string& reply = s.response;
  reply[0] = 2;
  std::memcpy(reply.data() + 4, &local_index, 4);  // little-endian machine
  std::memcpy(reply.data() + 8, b.data() + 4, 4);
  std::memcpy(reply.data() + 12, e_r.data(), 32);
  std::memcpy(reply.data() + 44, empty.data(), 16);
  auto m1 = mac(hash({bytes(kLabelMac1), client_public}), bytes(reply).first(60));
  std::memcpy(reply.data() + 60, m1.data(), 16);
  auto keys = kdf(c, {}, 2);
  s.receive_key = keys[0];
  s.send_key = keys[1];
  std::memcpy(&s.remote_index, b.data() + 4, 4);
  return s;
}

inline std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string hex(std::span<const uint8_t> b) {
  return hex_encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Answers handshakes on a loopback UDP port and ends the tunnel in a user-space interface of its own
// that runs TCP and UDP echo servers. With `under_load` it answers initiations without a valid mac2
// by a cookie reply, as a responder under load does. With `forward` its TCP connections go on to that
// loopback port instead of the echo, as a server's would go on to the internet.
class Responder {
 public:
  // The echo servers listen on `port` (TCP and UDP); lwIP keeps one port table for all interfaces.
  Responder(const std::vector<std::string>& addresses, uint16_t port, Key client_public, std::optional<Key> psk,
            bool under_load, uint16_t forward = 0)
      : socket_(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        client_public_(client_public),
        psk_(psk.value_or(Key{})),
        under_load_(under_load),
        forward_(forward) {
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

  // For tests that play a misbehaving peer: the last handshake response sent, the device's index, the
  // tunnel address its UDP echo last answered, a transport message of the current session (its key
  // and next counter unless `key` or `counter` say otherwise), and any datagram sent to the device.
  std::string response() { return on_io([this] { return response_; }); }
  uint32_t device_index() { return on_io([this] { return remote_; }); }
  Destination udp_peer() { return on_io([this] { return udp_peer_; }); }
  std::string transport(const std::string& inner, std::optional<Key> key = {}, std::optional<uint64_t> counter = {}) {
    return on_io([&] {
      uint64_t n = counter.value_or(counter_);
      if (!counter) ++counter_;
      return seal_transport(key.value_or(send_key_), n, inner);
    });
  }
  void send_raw(const std::string& msg) {
    on_io([&] {
      boost::system::error_code ec;
      socket_.send_to(asio::buffer(msg), client_, 0, ec);
      return 0;
    });
  }

 private:
  template <class F>
  std::invoke_result_t<F&> on_io(F f) {
    std::packaged_task<std::invoke_result_t<F&>()> t(std::move(f));
    auto result = t.get_future();
    asio::post(io_, [&t] { t(); });
    return result.get();
  }

  std::string seal_transport(const Key& key, uint64_t n, const std::string& inner) {
    std::string msg(16, '\0');
    msg[0] = 4;
    std::memcpy(msg.data() + 4, &remote_, 4);
    std::memcpy(msg.data() + 8, &n, 8);
    std::string plain = inner;
    plain.resize((plain.size() + 15) / 16 * 16, '\0');
    return msg + wireguard::seal(key, n, bytes(plain), {});
  }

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
    response_ = reply;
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
    std::string msg = seal_transport(send_key_, counter_++, pkt);
    boost::system::error_code ec;
    socket_.send_to(asio::buffer(msg), client_, 0, ec);
  }

  task<void> accept() {
    for (;;) {
      auto a = co_await listener_->accept(io_.get_executor());
      if (!a) co_return;
      if (forward_ != 0) {
        asio::co_spawn(a->executor, relay(std::move(a->stream), forward_), asio::detached);
      } else {
        asio::co_spawn(a->executor, echo(std::move(a->stream)), asio::detached);
      }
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

  static task<void> relay(std::unique_ptr<netstack::TcpStream> s, uint16_t port) {
    asio::ip::tcp::socket out(co_await asio::this_coro::executor);
    try {
      co_await out.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
      auto up = [&]() -> task<void> {
        std::vector<char> buf(16384);
        for (;;) {
          size_t n = co_await s->read_some(asio::buffer(buf));
          if (n == 0) break;
          co_await asio::async_write(out, asio::buffer(buf.data(), n), asio::use_awaitable);
        }
        boost::system::error_code ec;
        out.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
      };
      auto down = [&]() -> task<void> {
        std::vector<char> buf(16384);
        for (;;) {
          auto [ec, n] = co_await out.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
          if (ec || n == 0) break;
          co_await s->write_all(asio::buffer(buf.data(), n));
        }
        s->shutdown_write();
      };
      using namespace asio::experimental::awaitable_operators;
      co_await (up() && down());
    } catch (const std::exception&) {
    }
  }

  task<void> udp_echo() {
    std::vector<char> buf(65536);
    try {
      for (;;) {
        auto [n, from] = co_await udp_->receive(asio::buffer(buf));
        udp_peer_ = from;
        co_await udp_->send(asio::buffer(buf.data(), n), from);
      }
    } catch (const std::exception&) {
    }
  }

  asio::io_context io_;
  asio::ip::udp::socket socket_;
  Key private_{}, public_{}, client_public_{}, psk_{}, cookie_secret_{};
  bool under_load_;
  uint16_t forward_;
  std::string response_;
  Destination udp_peer_;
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

}  // namespace zv::engine::wireguard_responder
