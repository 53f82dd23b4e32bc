// The WireGuard device reading datagrams from a peer made of the fuzzer's bytes: handshake responses,
// cookie replies and transport messages of any length and type, and the IP packets inside authentic
// transport messages (their lengths, sources and whatever the user-space stack makes of them). Random
// bytes would never carry the device's index or authenticate, so the target plays the responder: it
// answers the device's initiation as a real peer would and rewrites the datagrams the input marks.
// The first byte: bit 0 sends the genuine handshake response ahead of the input's datagrams (otherwise
// they meet the handshake still waiting), bit 1 adds a pre-shared key. Then datagrams, each a mark
// byte, a 16-bit big-endian length and the bytes:
//   mark % 3 == 0  sent as they are;
//   mark % 3 == 1  the device's index written in where the type puts the receiver (a response's mac1
//                  recomputed, so its keys are tried);
//   mark % 3 == 2  an 8-byte counter and an IP packet, sealed as a transport message of the session.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <memory>

#include "engine/base/net.hpp"
#include "engine/config/decode.hpp"
#include "engine/engine.hpp"
#include "engine/outbound/outbound.hpp"
#include "wireguard_responder.hpp"

using namespace zv::engine;
namespace wg = zv::engine::wireguard;

namespace {

// A fixed X25519 private key, clamped as the curve requires.
wg::Key fixed_private_key(size_t step, size_t start) {
  wg::Key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * step + start);
  k[0] &= 248;
  k[31] = static_cast<uint8_t>((k[31] & 127) | 64);
  return k;
}
const wg::Key kClientPrivate = fixed_private_key(7, 1);
const wg::Key kPeerPrivate = fixed_private_key(13, 5);
const wg::Key kPsk = [] {
  wg::Key k{};
  k.fill(0x5a);
  return k;
}();

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// One input's exchange: what the device sent, and the datagrams waiting for it.
struct Exchange {
  std::string input;
  bool genuine_response = false, psk = false;
  std::deque<std::string> queue;
  bool answered = false;
  std::promise<void> drained;
  bool drained_set = false;
};
Exchange* current = nullptr;

std::string put_index(std::string m, uint32_t index, size_t at) {
  if (m.size() >= at + 4) std::memcpy(m.data() + at, &index, 4);
  return m;
}

// Turns the input into datagrams once the device's initiation is known.
void answer(Exchange& x, std::span<const uint8_t> initiation) {
  x.answered = true;
  wg::Key peer_public = wg::public_key(kPeerPrivate);
  auto session = zv::engine::wireguard_responder::answer(initiation, kPeerPrivate, peer_public,
                                                         wg::public_key(kClientPrivate), x.psk ? kPsk : wg::Key{},
                                                         0x11223344u);
  if (!session) std::abort();  // our own initiation must open
  uint32_t device = session->remote_index;
  if (x.genuine_response) x.queue.push_back(session->response);
  wg::Key mac1_key = wg::hash({bytes(wg::kLabelMac1), wg::public_key(kClientPrivate)});
  std::string_view in = x.input;
  while (in.size() >= 3) {
    uint8_t mark = static_cast<uint8_t>(in[0]);
    size_t len = std::min<size_t>(static_cast<size_t>(static_cast<uint8_t>(in[1]) << 8 | static_cast<uint8_t>(in[2])),
                                  in.size() - 3);
    std::string d(in.substr(3, len));
    in.remove_prefix(3 + len);
    switch (mark % 3) {
      case 0:
        break;
      case 1:
        if (!d.empty() && d[0] == 2) {
          d = put_index(d, device, 8);
          if (d.size() >= 76) {
            auto m1 = wg::mac(mac1_key, bytes(d).first(60));
            std::memcpy(d.data() + 60, m1.data(), 16);
          }
        } else {
          d = put_index(d, device, 4);
        }
        break;
      default: {
        if (d.size() < 8) break;
        uint64_t counter = 0;
        std::memcpy(&counter, d.data(), 8);
        std::string msg(16, '\0');
        msg[0] = 4;
        std::memcpy(msg.data() + 4, &device, 4);
        std::memcpy(msg.data() + 8, &counter, 8);
        d = msg + wg::seal(session->send_key, counter, bytes(d).subspan(8), {});
        break;
      }
    }
    x.queue.push_back(std::move(d));
  }
}

// The device's socket: what it sends goes to the exchange, what it receives comes from it; once it
// asks for more after the last datagram, the input is done.
class FuzzConn final : public PacketConn {
 public:
  explicit FuzzConn(const asio::any_io_executor& ex) : wake_(ex) {}
  task<std::pair<size_t, Destination>> receive(asio::mutable_buffer b) override {
    for (;;) {
      if (closed_) throw boost::system::system_error(asio::error::operation_aborted);
      Exchange* x = current;
      if (x != nullptr && !x->queue.empty()) {
        std::string d = std::move(x->queue.front());
        x->queue.pop_front();
        size_t n = std::min(d.size(), b.size());
        std::memcpy(b.data(), d.data(), n);
        co_return std::pair{n, Destination::parse_host("127.0.0.1", 9)};
      }
      if (x != nullptr && x->answered && !x->drained_set) {
        x->drained_set = true;
        x->drained.set_value();
      }
      wake_.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  task<void> send(asio::const_buffer b, const Destination&) override {
    Exchange* x = current;
    auto* p = static_cast<const uint8_t*>(b.data());
    if (x != nullptr && !x->answered && b.size() == wg::kInitiationSize && p[0] == 1) {
      answer(*x, std::span<const uint8_t>(p, b.size()));
      wake_.cancel();
    }
    co_return;
  }
  void close() override {
    closed_ = true;
    wake_.cancel();
  }

 private:
  asio::steady_timer wake_;
  bool closed_ = false;
};

class FuzzPeerOutbound final : public Outbound {
 public:
  explicit FuzzPeerOutbound(const std::string& tag) : Outbound("fuzzpeer", tag, kNetworkBoth) {}
  task<zv::Result<StreamPtr>> dial(Metadata&) override { co_return zv::fail("the fuzz peer carries datagrams only"); }
  task<zv::Result<PacketConnPtr>> listen_packet(Metadata&) override {
    co_return PacketConnPtr(std::make_unique<FuzzConn>(co_await asio::this_coro::executor));
  }
};

std::string b64(const wg::Key& k) {
  return zv::base64_encode(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static std::shared_ptr<Registries> registries = [] {
    auto r = std::make_shared<Registries>(standard_registries());
    r->outbounds.add(
        "fuzzpeer", [](Object&) { return std::make_shared<OptionsRecord>(); },
        [](ServiceContext&, const std::string& tag, const OptionsRecord&) -> zv::Result<std::shared_ptr<Outbound>> {
          return std::shared_ptr<Outbound>(std::make_shared<FuzzPeerOutbound>(tag));
        });
    return r;
  }();
  Exchange x;
  x.genuine_response = (data[0] & 1) != 0;
  x.psk = (data[0] & 2) != 0;
  x.input.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  current = &x;

  std::string psk = x.psk ? R"(, "pre_shared_key": ")" + b64(kPsk) + "\"" : "";
  auto options = decode_options(R"({"log": {"disabled": true},
      "endpoints": [{"type": "wireguard", "tag": "wg", "private_key": ")" + b64(kClientPrivate) + R"(",
        "address": ["10.7.0.2/32", "fd07::2/128"], "mtu": 1420, "detour": "peer",
        "peers": [{"address": "127.0.0.1", "port": 9, "public_key": ")" + b64(wg::public_key(kPeerPrivate)) +
                                    R"(", "allowed_ips": ["10.7.0.0/24", "fd07::/64"])" + psk + R"(}]}],
      "outbounds": [{"type": "fuzzpeer", "tag": "peer"}]})",
                                *registries);
  CreateContext cc;
  cc.registries = registries;
  cc.tuning.threads = 1;
  auto e = Engine::create(std::move(cc), std::move(options));
  if (!e || !(*e)->start()) std::abort();
  Engine& engine = **e;
  auto drained = x.drained.get_future();
  // A datagram into the tunnel starts the handshake; the socket it opens stays open for the answers.
  auto holder = std::make_shared<PacketConnPtr>();
  asio::co_spawn(
      engine.context().io(),
      [&engine, holder]() -> task<void> {
        Metadata m;
        m.network = Network::udp;
        m.destination = Destination::parse_host("10.7.0.1", 7);
        auto c = co_await engine.context().outbounds().find("wg")->listen_packet(m);
        if (!c) co_return;
        *holder = std::move(*c);
        co_await (*holder)->send(asio::buffer(std::string("start")), m.destination);
      },
      asio::detached);
  if (drained.wait_for(std::chrono::seconds(20)) != std::future_status::ready) std::abort();  // the device stalled
  std::promise<void> closed;
  asio::post(engine.context().io(), [holder, &closed] {
    if (*holder) (*holder)->close();
    closed.set_value();
  });
  closed.get_future().wait();
  (void)engine.close();
  current = nullptr;
  return 0;
}
