// The socks outbound: SOCKS5 with optional username and password, CONNECT for TCP and UDP ASSOCIATE for
// datagrams (the association lives as long as its control connection), or UDP over TCP when asked.
#include <cstring>

#include <fmt/format.h>

#include "engine/config/context.hpp"
#include "engine/dns/dns.hpp"
#include "engine/outbound/outbound.hpp"
#include "engine/outbound/proxy.hpp"
#include "engine/transport/udp_over_tcp.hpp"

namespace zv::engine {

namespace {

// Reaches destinations through a SOCKS5 server, with TCP and UDP sharing one routine, `open`, that
// dials the server, runs the request and reports the address the server bound. A TCP connection
// uses the resulting stream directly and ignores that address. For UDP the stream either carries
// framed datagrams itself or stays open as the control connection, while a separate socket
// exchanges datagrams with the relay at the bound address. Options are checked when the outbound
// is created, before anything is dialed.
struct SocksOptions : ServerOptions {
  std::string version;
  std::string username;
  std::string password;
  UdpOverTcpOptions udp_over_tcp;
};

// Owns both the UDP socket and the control stream. The stream is only held and closed here, since
// dropping it would end the association at the server.
class SocksPacketConn final : public PacketConn {
 public:
  SocksPacketConn(StreamPtr control, udp::socket s, udp::endpoint relay)
      : control_(std::move(control)), socket_(std::move(s)), relay_(relay) {}

  task<std::pair<size_t, Destination>> receive(asio::mutable_buffer b) override {
    for (;;) {
      udp::endpoint from;
      size_t n = co_await socket_.async_receive_from(asio::buffer(rx_), from, asio::use_awaitable);
      // The payload follows three header bytes and the source address. With an IPv4 source the
      // address takes 7 bytes (type, 4 of address, 2 of port), so a 50-byte packet has its payload
      // at 10 and yields 40 bytes. Malformed packets are skipped rather than ending the loop.
      if (n < 4 || rx_[0] != 0 || rx_[1] != 0 || rx_[2] != 0) continue;  // fragments are not used
      Destination src;
      int used = read_socks_address(std::string_view(rx_.data() + 3, n - 3), src);
      if (used <= 0) continue;
      size_t at = 3 + static_cast<size_t>(used);
      // A payload larger than the caller's buffer is cut to fit and the rest is lost.
      size_t copy = std::min(n - at, b.size());
      std::memcpy(b.data(), rx_.data() + at, copy);
      co_return std::pair{copy, src};
    }
  }

  task<void> send(asio::const_buffer b, const Destination& to) override {
    // The explicit length matters: without it the string would stop at the first zero byte and be
    // empty.
    std::string pkt("\0\0\0", 3);
    write_socks_address(pkt, to);
    pkt.append(static_cast<const char*>(b.data()), b.size());
    boost::system::error_code ec;
    // A send error lands in `ec` and is dropped, so the datagram is lost without an exception.
    co_await socket_.async_send_to(asio::buffer(pkt), relay_, asio::redirect_error(asio::use_awaitable, ec));
  }

  void close() override {
    boost::system::error_code ec;
    socket_.close(ec);
    control_->close();
  }

 private:
  StreamPtr control_;
  udp::socket socket_;
  udp::endpoint relay_;
  // Larger than the biggest UDP payload, so no datagram is truncated on arrival. It is shared by
  // successive receives, so only one may run at a time.
  std::vector<char> rx_ = std::vector<char>(65536);
};

class SocksOutbound final : public ServerOutbound {
 public:
  SocksOutbound(ServiceContext& ctx, std::string tag, const SocksOptions& o)
      : ServerOutbound(ctx, "socks", std::move(tag), o, std::nullopt),
        username_(o.username),
        password_(o.password),
        udp_over_tcp_(o.udp_over_tcp) {}

  task<Result<PacketConnPtr>> listen_packet(Metadata& m) override {
    if (!supports(Network::udp)) co_return fail(fmt::format("{}: UDP is not enabled", tag()));
    Destination bound;
    if (udp_over_tcp_.enabled) {
      // Datagrams framed in one CONNECT stream to the magic address, for servers without UDP ASSOCIATE.
      auto s = co_await open(m, 1, udp_over_tcp_address(udp_over_tcp_.version), bound);
      if (!s) co_return std::move(s).take_error();
      // The stream leads to the magic address, so the real destination has to be passed on here.
      co_return co_await open_udp_over_tcp(std::move(*s), udp_over_tcp_.version, m.destination);
    }
    auto control = co_await open(m, 3, Destination::from(asio::ip::address_v4::any(), 0), bound);
    if (!control) co_return std::move(control).take_error();
    // A server that answers with the unspecified address means "my own address".
    ip_address relay_ip = bound.is_domain() || bound.address.is_unspecified() ? ip_address() : bound.address;
    // Also true when the server answered with a domain, because a default `ip_address` is
    // unspecified. An unspecified answer with port 4000 thus becomes the server's own address with
    // port 4000.
    if (relay_ip.is_unspecified()) {
      if (server_.is_domain()) {
        auto addrs = co_await ctx_.dns().lookup(server_.domain, LookupOptions{});
        if (!addrs) co_return fail(fmt::format("resolve {}: {}", server_.domain, addrs.error()));
        relay_ip = addrs->front();
      } else {
        relay_ip = server_.address;
      }
    }
    udp::socket s(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    s.open(relay_ip.is_v4() ? udp::v4() : udp::v6(), ec);
    // The socket must match the relay's address family to reach it; port 0 lets the system choose
    // a local port.
    if (!ec) s.bind(udp::endpoint(relay_ip.is_v4() ? ip_address(asio::ip::address_v4::any()) : ip_address(asio::ip::address_v6::any()), 0), ec);
    if (ec) co_return fail(fmt::format("listen udp: {}", ec.message()));
    co_return PacketConnPtr(
        std::make_unique<SocksPacketConn>(std::move(*control), std::move(s), udp::endpoint(relay_ip, bound.port)));
  }

 private:
  task<Result<StreamPtr>> open_tcp(const Metadata& m, const Destination& to) override {
    Destination bound;
    co_return co_await open(m, 1, to, bound);
  }

  task<Result<StreamPtr>> open(const Metadata& m, char command, const Destination& to, Destination& bound) {
    Deadline deadline(co_await asio::this_coro::executor, dial_timeout());
    auto conn = co_await dialer_.dial_tcp(m, server_);
    if (!conn) co_return std::move(conn).take_error();
    StreamPtr s = std::move(*conn);
    deadline.watch(s.get());
    try {
      // `bound` is written only on success. Exceptions become a failed Result here, after the
      // stream is closed.
      bound = co_await socks5_request(*s, command, to, username_, password_);
    } catch (const std::exception& e) {
      s->close();
      co_return fail(fmt::format("socks5: {}", handshake_error(deadline, e)));
    }
    deadline.cancel();
    co_return s;
  }

  std::string username_, password_;
  UdpOverTcpOptions udp_over_tcp_;
};

}  // namespace

void register_socks_outbound(Registries& r) {
  r.outbounds.add(
      "socks",
      [](Object& o) {
        auto rec = std::make_shared<SocksOptions>();
        read_server_options(o, *rec);
        rec->version = o.string("version", "5");
        rec->username = o.string("username");
        rec->password = o.string("password");
        rec->udp_over_tcp = read_udp_over_tcp_options(o);
        return rec;
      },
      [](ServiceContext& ctx, const std::string& tag, const OptionsRecord& rec) -> Result<std::shared_ptr<Outbound>> {
        const auto& o = static_cast<const SocksOptions&>(rec);
        if (o.version != "5") return fail(fmt::format("socks version {} is not supported", o.version));
        // SOCKS5 sends each of these lengths in a single byte.
        if (o.username.size() > 255 || o.password.size() > 255) return fail("username or password longer than 255 bytes");
        return std::shared_ptr<Outbound>(std::make_shared<SocksOutbound>(ctx, tag, o));
      });
}

}  // namespace zv::engine
