#include "socks_tls.hpp"

#include <fmt/format.h>

#include "engine/config/context.hpp"
#include "engine/outbound/outbound.hpp"
#include "engine/outbound/proxy.hpp"
#include "engine/transport/tls.hpp"
#include "engine/transport/udp_over_tcp.hpp"

namespace vesmark {

namespace {

using namespace zv::engine;
using zv::fail;
using zv::Result;
using zv::Status;

constexpr const char* kInvalidArgument = "invalid argument";

struct SocksTlsOptions : ServerOptions {
  std::string version;
  std::string username;
  std::string password;
  UdpOverTcpOptions udp_over_tcp;
  std::optional<TlsOptions> tls;
};

class SocksTlsOutbound final : public Outbound {
 public:
  SocksTlsOutbound(ServiceContext& ctx, std::string tag, const SocksTlsOptions& o, uint8_t networks,
                   std::shared_ptr<TlsConnector> tls)
      : Outbound("socks-tls", std::move(tag), networks, detour_dependency(o.dial)),
        ctx_(ctx),
        dialer_(ctx, o.dial),
        server_(o.destination()),
        tls_(std::move(tls)),
        username_(o.username),
        password_(o.password),
        udp_over_tcp_(o.udp_over_tcp),
        udp_(o.udp_over_tcp.enabled && supports(Network::udp)) {}

  Status start(Stage stage, CloseList&) override { return stage == Stage::start ? dialer_.resolve() : Status{}; }

  task<Result<StreamPtr>> dial(Metadata& m) override {
    if (!supports(Network::tcp)) co_return fail(kInvalidArgument);
    co_return co_await open(m, m.destination);
  }

  task<Result<PacketConnPtr>> listen_packet(Metadata& m) override {
    if (!udp_) co_return fail(kInvalidArgument);
    auto s = co_await open(m, udp_over_tcp_address(udp_over_tcp_.version));
    if (!s) co_return std::move(s).take_error();
    co_return co_await open_udp_over_tcp(std::move(*s), udp_over_tcp_.version, m.destination);
  }

 private:
  // TLS to the server, then a SOCKS5 CONNECT to `to`, all within the dial timeout.
  task<Result<StreamPtr>> open(const Metadata& m, const Destination& to) {
    Deadline deadline(co_await asio::this_coro::executor, dial_timeout(ctx_, dialer_.options()));
    auto s = co_await dial_layers(dialer_, m, server_, tls_.get(), std::nullopt, deadline);
    if (!s) co_return std::move(s).take_error();
    deadline.watch(s->get());
    try {
      (void)co_await socks5_request(**s, 1, to, username_, password_);
    } catch (const std::exception& e) {
      (*s)->close();
      co_return fail(fmt::format("socks5: {}", handshake_error(deadline, e)));
    }
    deadline.cancel();
    co_return std::move(*s);
  }

  ServiceContext& ctx_;
  Dialer dialer_;
  Destination server_;
  std::shared_ptr<TlsConnector> tls_;
  std::string username_, password_;
  UdpOverTcpOptions udp_over_tcp_;
  bool udp_;
};

Result<std::shared_ptr<Outbound>> create(ServiceContext& ctx, const std::string& tag, const SocksTlsOptions& o) {
  if (!o.tls || !o.tls->enabled) return fail("socks-tls requires TLS");
  if (!o.version.empty() && o.version != "5") return fail("socks-tls requires SOCKS5");
  // The login carries each field behind a one-byte length; longer ones cannot be sent intact.
  if (o.username.size() > 255 || o.password.size() > 255) return fail("username or password longer than 255 bytes");
  auto tls = TlsConnector::create(*o.tls, o.server);
  if (!tls) return std::move(tls).take_error();
  // UDP travels only over the stream; without UDP over TCP the outbound is TCP alone, whatever
  // `network` says.
  uint8_t networks = static_cast<uint8_t>(Network::tcp);
  if (o.udp_over_tcp.enabled) networks = offered_networks(o.dial);
  return std::shared_ptr<Outbound>(std::make_shared<SocksTlsOutbound>(ctx, tag, o, networks, std::move(*tls)));
}

}  // namespace

void register_socks_tls(Registries& registries) {
  registries.outbounds.add(
      "socks-tls",
      [](Object& o) {
        auto rec = std::make_shared<SocksTlsOptions>();
        read_server_options(o, *rec);
        rec->version = o.string("version");
        rec->username = o.string("username");
        rec->password = o.string("password");
        rec->udp_over_tcp = read_udp_over_tcp_options(o);
        rec->tls = read_tls_options(o);
        return rec;
      },
      [](ServiceContext& ctx, const std::string& tag, const OptionsRecord& rec) {
        return create(ctx, tag, static_cast<const SocksTlsOptions&>(rec));
      });
}

}  // namespace vesmark
