/*
 * Takes IP packets from a TUN device and turns each accepted flow into a proxied connection. TCP
 * goes through a translation table: a packet is rewritten so that its connection ends at a local
 * listener (the kernel's, or one in the user-space stack), and the answers are rewritten back on
 * their way out. An accepted connection claims its table entry by port and goes from serve() to
 * handle_tcp() or to DNS. UDP flows are kept in a map that belongs to the device's executor, with
 * coroutines to open, send, receive and expire them. The table is shared between event loops and
 * guarded by nat_mu. open() sets up device, addresses, listeners, routes and redirection in that
 * order; close() stops the I/O on the device's loop before removing the rules.
 */
#include "engine/inbound/tun.hpp"

// GCC 12 at -O2 pairs Asio's coroutine-frame operator new (aligned_alloc) with its matching operator
// delete and wrongly reports them as mismatched (-Wmismatched-new-delete); the frames are freed correctly.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <unordered_map>

#include <linux/netfilter_ipv4.h>
#include <linux/netfilter_ipv6/ip6_tables.h>
#include <netinet/in.h>

#include <filesystem>

#include <fmt/format.h>

#include "common/process.hpp"

#include "engine/base/ip_packet.hpp"
#include "engine/base/netstack.hpp"
#include "engine/config/context.hpp"
#include "engine/dns/dns.hpp"
#include "engine/inbound/session.hpp"
#include "engine/route/router.hpp"

namespace zv::engine {

namespace {

using Clock = std::chrono::steady_clock;

// Both ends of a flow as one hashable value.
struct FlowKey {
  // Byte 0 is the IP version, 1 to 16 the source address, 17 to 32 the destination, 33 to 36 the
  // two ports with the high byte first. IPv4 addresses fill the first 4 bytes of their field and
  // the rest stay zero, so equal flows give equal bytes for both the comparison and the hash.
  std::array<uint8_t, 37> bytes{};
  bool operator==(const FlowKey&) const = default;
};

struct FlowKeyHash {
  size_t operator()(const FlowKey& k) const {
    return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(k.bytes.data()), k.bytes.size()));
  }
};

// Writes 4 or 16 bytes depending on the family and leaves what follows untouched. The caller
// provides the room and clears it beforehand if the remainder matters, as it does in a FlowKey.
void put_address(uint8_t* at, const ip_address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    std::memcpy(at, b.data(), 4);
  } else {
    auto b = a.to_v6().to_bytes();
    std::memcpy(at, b.data(), 16);
  }
}

// The key is directional: it describes packets from the application to its destination. Answers
// are not looked up by it; they are found through by_port. Port 443, for example, is stored as the
// bytes 1 and 187.
FlowKey key_of(const packet::View& v) {
  FlowKey k;
  k.bytes[0] = static_cast<uint8_t>(v.version);
  put_address(k.bytes.data() + 1, v.source);
  put_address(k.bytes.data() + 17, v.destination);
  k.bytes[33] = static_cast<uint8_t>(v.source_port >> 8);
  k.bytes[34] = static_cast<uint8_t>(v.source_port);
  k.bytes[35] = static_cast<uint8_t>(v.destination_port >> 8);
  k.bytes[36] = static_cast<uint8_t>(v.destination_port);
  return k;
}

// A second address of the device's prefix for the rewritten connections to come from: the one after
// the device's own address, or the one before it; never the network or broadcast address.
std::optional<ip_address> neighbour(const netlink::Prefix& p) {
  if (p.is_v4()) {
    // A /31 or /32 has no address left once the network, the broadcast and the device's own
    // address are taken.
    if (p.length > 30) return std::nullopt;
    uint32_t a = p.address.to_v4().to_uint();
    uint32_t net = p.network().address.to_v4().to_uint();
    // The host bits set to one. For a device at .1 in a /30, net ends in .0 and bcast in .3, so
    // the first candidate, .2, is taken; for a device at .2 the candidate .3 is the broadcast
    // address and .1 is taken instead. Length 0 is handled apart because shifting a 32-bit value
    // by 32 is undefined.
    uint32_t bcast = net | (p.length == 0 ? ~uint32_t{0} : ~(~uint32_t{0} << (32 - p.length)));
    for (uint32_t c : {a + 1, a - 1}) {
      if (c != net && c != bcast && c != a && p.contains(asio::ip::address_v4(c))) return asio::ip::address_v4(c);
    }
    return std::nullopt;
  }
  if (p.length > 126) return std::nullopt;
  // Adds one to, and subtracts one from, the 128-bit address byte by byte from the end. The upward
  // loop goes on only while a byte wraps to zero (a carry), the downward one only while the byte
  // was zero before (a borrow). Either result may leave the prefix, which the check below catches.
  auto up = p.address.to_v6().to_bytes();
  auto down = up;
  for (int i = 15; i >= 0; --i) {
    if (++up[static_cast<size_t>(i)] != 0) break;
  }
  for (int i = 15; i >= 0; --i) {
    if (down[static_cast<size_t>(i)]-- != 0) break;
  }
  for (const auto& b : {up, down}) {
    ip_address c = asio::ip::address_v6(b);
    if (p.contains(c) && c != p.address) return c;
  }
  return std::nullopt;
}

// A TCP reset from `source` to `destination` with sequence number `seq`, checksums complete.
std::string build_tcp_reset(const ip_address& source, uint16_t source_port, const ip_address& destination,
                            uint16_t destination_port, uint32_t seq) {
  // The result is a bare IP packet without the device's header, because it is fed to the
  // user-space stack and not written to the device. It has no TCP options and no payload, so it is
  // 40 bytes long for IPv4 and 60 for IPv6.
  bool v4 = source.is_v4();
  size_t ip_len = v4 ? 20 : 40;
  std::string out(ip_len + 20, '\0');
  auto* b = reinterpret_cast<uint8_t*>(out.data());
  auto put16 = [](uint8_t* at, uint32_t v) {
    at[0] = static_cast<uint8_t>(v >> 8);
    at[1] = static_cast<uint8_t>(v);
  };
  // The pseudo-header's sum: both addresses, the protocol and the TCP length.
  uint8_t pseudo[40] = {};
  size_t alen = v4 ? 4 : 16;
  put_address(pseudo, source);
  put_address(pseudo + alen, destination);
  uint32_t sum = 0;
  // Adds the addresses as big-endian 16-bit words. The carries stay in the upper half of the
  // 32-bit sum, which is handed to packet::checksum() as its starting value for the TCP segment.
  for (size_t i = 0; i < 2 * alen; i += 2) sum += static_cast<uint32_t>(pseudo[i] << 8 | pseudo[i + 1]);
  sum += packet::kTcp + 20;
  if (v4) {
    b[0] = 0x45;
    put16(b + 2, 40);
    b[6] = 0x40;  // do not fragment
    b[8] = 64;
    b[9] = packet::kTcp;
    put_address(b + 12, source);
    put_address(b + 16, destination);
    // Computed after the other header fields are filled and while the checksum field itself is
    // still zero; a header field changed later would make it wrong.
    put16(b + 10, packet::checksum(std::span<const uint8_t>(b, 20)));
  } else {
    b[0] = 0x60;
    // IPv6 counts only what follows its header, hence 20 here against 40 for IPv4, which counts
    // its own header too. IPv6 has no header checksum to fill in.
    put16(b + 4, 20);
    b[6] = packet::kTcp;
    b[7] = 64;
    put_address(b + 8, source);
    put_address(b + 24, destination);
  }
  uint8_t* t = b + ip_len;
  put16(t, source_port);
  put16(t + 2, destination_port);
  t[4] = static_cast<uint8_t>(seq >> 24);
  t[5] = static_cast<uint8_t>(seq >> 16);
  t[6] = static_cast<uint8_t>(seq >> 8);
  t[7] = static_cast<uint8_t>(seq);
  t[12] = 5 << 4;
  t[13] = packet::kTcpRst;
  put16(t + 16, packet::checksum(std::span<const uint8_t>(t, 20), sum));
  return out;
}

// The nftables program, where Debian and others put it.
std::string nft_program() {
  for (const char* p : {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"}) {
    if (std::filesystem::exists(p)) return p;
  }
  return {};
}

// Runs one nft command line; its error output on failure.
Status nft(const std::string& commands) {
  // The whole command text goes to nft as one argument, so several commands separated by
  // semicolons are applied in one run. A missing program, a run that fails or exceeds 20 seconds,
  // and a non-zero exit all come back as errors, the last with just the first line of nft's
  // message.
  std::string program = nft_program();
  if (program.empty()) return fail("nftables (nft) is not installed");
  SpawnOptions o;
  o.capture_stdout = true;
  o.capture_stderr = true;
  auto r = run_command({program, commands}, std::chrono::seconds(20), 1 << 16, o);
  if (!r) return fail(fmt::format("nft: {}", r.error()));
  if (!r->status.success()) {
    std::string err = r->err;
    while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
    return fail(fmt::format("nft: {}", err.substr(0, err.find('\n'))));
  }
  return {};
}

// The original destination of a connection the kernel redirected to one of our listeners.
std::optional<tcp::endpoint> original_destination(int fd, bool v4) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (v4) {
    // The kernel's connection tracking remembers where a redirected connection was going. The call
    // fails for a connection that was not redirected, such as one made straight to the loopback
    // port, and the caller then drops it.
    if (::getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &ss, &len) != 0) return std::nullopt;
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &in->sin_addr, 4);
    return tcp::endpoint(asio::ip::address_v4(b), ntohs(in->sin_port));
  }
  if (::getsockopt(fd, SOL_IPV6, IP6T_SO_ORIGINAL_DST, &ss, &len) != 0) return std::nullopt;
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), &in6->sin6_addr, 16);
  return tcp::endpoint(asio::ip::address_v6(b), ntohs(in6->sin6_port));
}

// Translation ports run from here to 65535, which allows 55536 entries at once. They are ports on
// the peer address and do not compete with ports used on the device's own address.
constexpr uint16_t kFirstNatPort = 10000;
// How long a closed entry keeps its port and goes on translating, so that late segments of the old
// connection still reach the right socket and a new one does not inherit them.
constexpr auto kClosedLinger = std::chrono::seconds(60);
// lwIP keeps a connection it closed first in TIME_WAIT for two minutes and ignores a new SYN on the same
// ends meanwhile, so the user-space stack's ports wait longer before reuse.
constexpr auto kClosedLingerUserStack = std::chrono::seconds(130);
// An entry whose connection has not been accepted after this time is dropped by sweep_nat(), so
// abandoned handshakes do not hold ports.
constexpr auto kPendingLife = std::chrono::seconds(30);

}  // namespace

// Held by a shared_ptr because the coroutines outlive single calls: each long-running one takes
// `self` first, which keeps the table, the acceptors and the device in place until it returns. The
// packet loop, the accept loops, the sweep and the UDP flows run on ctx.io(), while served TCP
// connections run on executors of their own and touch only what nat_mu guards.
struct TunInbound::Impl : std::enable_shared_from_this<Impl> {
  ServiceContext& ctx;
  std::string tag;
  TunOptions opt;
  TunLimits limits;
  netlink::TunHandle handle;
  std::optional<asio::posix::stream_descriptor> device;
  // The user-space stack ("gvisor"): TCP ends in it instead of the kernel, behind the same translation.
  bool user_stack = false;
  std::shared_ptr<netstack::Interface> stack;
  std::shared_ptr<netstack::Listener> stack_listener;
  size_t stack_left = 0;  // connections the stack held when it closed, for the summary
  // `auto_redirect`: TCP that is routed into the device is redirected by nftables to these listeners
  // on loopback before it gets there, so the kernel carries it to us without the device.
  std::optional<tcp::acceptor> redirect4, redirect6;
  // Set before the rules are attempted, not after they succeed, so that a failed start still tries
  // to delete the table. routes_installed works the same way.
  bool redirect_installed = false;
  std::atomic<bool> closed{false};
  bool routes_installed = false;

  // One per address family the device has an address of.
  struct Family {
    // With the kernel's TCP, the listener is bound to own.address and sees its clients as coming
    // from `peer`. Since peer lies inside the device's prefix, the kernel sends the listener's
    // answers back into the device, where they can be translated.
    netlink::Prefix own;
    ip_address peer;  // the source the rewritten connections come from
    std::optional<tcp::acceptor> acceptor;
    uint16_t port;  // zero: emplace() value-initializes (an initializer here stops clang building the emplace)
  };
  std::optional<Family> v4, v6;

  // ---- the TCP translation table ----
  struct NatEntry {
    // An entry moves from pending (SYN seen) to open (claimed by an accept loop) to closed
    // (serve() has ended), and is released from pending or closed only. `since` is the creation
    // time until the entry closes and the closing time afterwards.
    FlowKey key;
    ip_address source, destination;
    uint16_t source_port = 0, destination_port = 0;
    uint16_t port = 0;  // ours, on the peer address
    uint32_t syn_seq = 0;  // the application's first sequence number
    enum class State { pending, open, closed } state = State::pending;
    Clock::time_point since;
  };
  mutable std::mutex nat_mu;
  // Owns the entries. They sit behind unique_ptr so that the plain pointers in by_port stay valid
  // when the map rehashes; release() has to clear both sides together.
  std::unordered_map<FlowKey, std::unique_ptr<NatEntry>, FlowKeyHash> nat;
  std::vector<NatEntry*> by_port = std::vector<NatEntry*>(65536, nullptr);
  // Records are not removed when an entry is claimed or released, so one may be stale. It counts
  // only if the port still holds a pending entry with the same time stamp, which tells it from a
  // later entry on that port.
  std::deque<std::pair<uint16_t, Clock::time_point>> pending_order;  // oldest first
  // The number of entries in state pending. allocate() raises it, claim() and release() lower it;
  // a new path out of that state has to do so as well, or the limit on half-open connections
  // drifts.
  size_t pending = 0;
  uint16_t cursor = kFirstNatPort;
  // Handshakes in the user-space stack whose entries were dropped; they are reset there once nat_mu is
  // released (the stack's lock comes first: its output takes nat_mu).
  std::vector<std::string> stack_resets;

  // ---- UDP flows, used only on the device's executor ----
  struct UdpFlow {
    FlowKey key;
    ip_address source, destination;
    uint16_t source_port = 0, destination_port = 0;
    PacketConnPtr conn;
    TrackedPtr tracked;
    // Datagrams waiting to be sent, including those that arrive while the route and the outbound
    // connection are still being set up. udp_packet() bounds the length with limits.udp_queue.
    std::deque<std::string> queue;
    // `ready` means conn and tracked are set and drain() may run, `sending` that a drain() is at
    // work, and `dead` that further datagrams are dropped.
    bool ready = false, dead = false, sending = false;
    Clock::time_point last;
  };
  std::unordered_map<FlowKey, std::shared_ptr<UdpFlow>, FlowKeyHash> udp;

  std::atomic<uint64_t> packets{0}, malformed{0}, unsupported{0}, dropped{0};
  std::optional<asio::steady_timer> sweep;

  Impl(ServiceContext& c, std::string t, TunOptions o) : ctx(c), tag(std::move(t)), opt(std::move(o)) {}

  // The stack is closed first because its output callback holds a plain pointer to this object.
  // The descriptor is closed by hand only if `device` never took it over; otherwise the stream
  // descriptor owns it.
  ~Impl() {
    if (stack) stack->close();
    if (!device && handle.fd >= 0) ::close(handle.fd);
  }

  // ---- set-up ----

  Status open() {
    if (opt.auto_route) {
      // A killed engine leaves its nftables table behind as well.
      if (nft_program().empty()) {
        // Without nft there is no table to remove, and only auto_redirect cannot do without it.
        // With nft the deletion is simply tried: it fails when no such table exists, which is the
        // normal case and is ignored.
        if (opt.auto_redirect) return fail("auto_redirect needs nftables (nft), which is not installed");
      } else if (nft(fmt::format("delete table inet {}", kTunRedirectTable))) {
        ctx.logger().warn("inbound/tun[{}]: removed the nftables table {} left by an earlier run", tag,
                          kTunRedirectTable);
      }
      // A killed engine leaves its rules behind; they go before new ones are made.
      auto left = netlink::remove_ours(kTunRuleFirst, kTunRuleLast, kTunRouteTable);
      if (!left) return std::move(left).take_error();
      if (left->rules + left->routes > 0) {
        ctx.logger().warn("inbound/tun[{}]: removed {} rules and {} routes left by an earlier run", tag, left->rules,
                          left->routes);
      }
    }
    user_stack = opt.stack == "gvisor";
    // With offloads the kernel hands over TCP in packets of up to 64 KiB; the user-space stack takes
    // each as one segment (it checks no segment against its MSS), which spares most of the per-packet
    // work on the way in.
    auto h = netlink::open_tun(opt.interface_name);
    if (!h) return std::move(h).take_error();
    handle = *h;
    // From here on `device` owns the descriptor. handle.fd remains as a plain number for the
    // direct read and write calls.
    device.emplace(ctx.io(), handle.fd);
    if (auto s = netlink::set_link(handle.index, opt.mtu, true); !s) return s;
    for (const auto& p : opt.address) {
      if (auto s = netlink::add_address(handle.index, p); !s) return s;
      // Checked for each address, even one that will not serve as its family's translation
      // address. Further addresses of a family are still added to the device, but `own` and `peer`
      // come from the first.
      auto peer = neighbour(p);
      if (!peer) return fail(fmt::format("address {}: the prefix has no room for a second address", p.to_string()));
      auto& fam = p.is_v4() ? v4 : v6;
      if (fam) continue;  // the first address of a family serves
      fam = Family{};  // assigned: clang does not take the nested type as default-constructible for emplace
      fam->own = p;
      fam->peer = *peer;
    }
    if (user_stack) {
      // The listeners come before the routes: once traffic is steered into the device, the
      // translation needs a listening port to rewrite it to.
      if (auto s = open_stack(); !s) return s;
    } else {
      for (auto* fam : {&v4, &v6}) {
        if (!*fam) continue;
        if (auto s = listen(**fam); !s) return s;
      }
    }
    if (opt.auto_route) {
      if (auto s = install_routes(); !s) return s;
    }
    if (opt.auto_redirect) {
      if (auto s = install_redirect(); !s) return s;
    }
    return {};
  }

  Status install_redirect() {
    auto open_on = [this](std::optional<tcp::acceptor>& a, const ip_address& loopback) -> Status {
      boost::system::error_code ec;
      a.emplace(ctx.io());
      // Port 0 lets the kernel choose a free one; the rule built below reads it back from the
      // acceptor, so the acceptor has to be open before the rule text is made.
      tcp::endpoint ep(loopback, 0);
      a->open(ep.protocol(), ec);
      if (!ec && loopback.is_v6()) a->set_option(asio::ip::v6_only(true), ec);
      if (!ec) a->bind(ep, ec);
      if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
      if (ec) return fail(fmt::format("listen tcp {}: {}", Destination::from(ep).to_string(), ec.message()));
      return {};
    };
    // The chain hooks locally generated output, so it catches connections made on this machine.
    // The rules for both families are collected into one string and applied by a single nft call
    // after the listeners are open.
    std::string rules = fmt::format(
        "add table inet {0}; add chain inet {0} output {{ type nat hook output priority -100; policy accept; }}",
        kTunRedirectTable);
    for (auto* fam : {&v4, &v6}) {
      if (!*fam) continue;
      bool is4 = (*fam)->own.is_v4();
      auto& acceptor = is4 ? redirect4 : redirect6;
      if (auto s = open_on(acceptor, is4 ? ip_address(asio::ip::address_v4::loopback())
                                         : ip_address(asio::ip::address_v6::loopback()));
          !s) {
        return s;
      }
      // The device's own prefix has nothing behind it; what goes there stays the device's to drop.
      rules += fmt::format("; add rule inet {0} output meta nfproto {1} oifname \"{2}\" {3} daddr != {4} meta l4proto tcp "
                           "redirect to :{5}",
                           kTunRedirectTable, is4 ? "ipv4" : "ipv6", handle.name, is4 ? "ip" : "ip6",
                           (*fam)->own.network().to_string(), acceptor->local_endpoint().port());
    }
    redirect_installed = true;
    if (auto s = nft(rules); !s) return s;
    ctx.logger().info("inbound/tun[{}]: TCP into {} is redirected by the nftables table {}", tag, handle.name,
                      kTunRedirectTable);
    return {};
  }

  Status remove_redirect() {
    if (!redirect_installed) return {};
    redirect_installed = false;
    return nft(fmt::format("delete table inet {}", kTunRedirectTable));
  }

  task<void> redirect_loop(tcp::acceptor& acceptor) {
    auto self = shared_from_this();
    for (;;) {
      // Each accepted socket is placed on an event loop picked by next_io(), so the connections
      // are spread while this loop stays where it is.
      auto [ec, sock] = co_await acceptor.async_accept(ctx.next_io(), asio::as_tuple(asio::use_awaitable));
      if (closed) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
        ctx.logger().error("inbound/tun[{}]: accept: {}", tag, ec.message());
        // An accept error that persists, such as running out of descriptors, would return at once
        // each time; the pause keeps the loop from spinning and filling the log.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      boost::system::error_code rec;
      auto remote = sock.remote_endpoint(rec);
      auto to = original_destination(sock.native_handle(), remote.address().is_v4());
      if (rec || !to) continue;  // not redirected by our table: the socket closes
      // Only carries the connection's ends to serve(). It is never put into the table and has no
      // translation port, since the kernel does the translating for redirected connections.
      NatEntry entry;
      entry.source = unmap(remote.address());
      entry.source_port = remote.port();
      entry.destination = unmap(to->address());
      entry.destination_port = to->port();
      ctx.logger().debug("inbound/tun[{}]: redirected connection from {} to {}", tag,
                         Destination::from(entry.source, entry.source_port).to_string(),
                         Destination::from(entry.destination, entry.destination_port).to_string());
      // The executor and the raw pointer are taken before the objects holding them are moved away.
      // The pointer refers into the stream, so `reset` may be called only while that stream
      // exists.
      auto ex = sock.get_executor();
      sock.set_option(tcp::no_delay(true), rec);
      auto client = std::make_unique<SocketStream>(std::move(sock));
      tcp::socket* raw = client->socket();
      auto reset = [raw] {
        boost::system::error_code e;
        // Lingering with a time of zero makes the close send a reset instead of an orderly FIN, so
        // the application sees a refused connection rather than an empty one.
        raw->set_option(asio::socket_base::linger(true, 0), e);
        raw->close(e);
      };
      asio::co_spawn(ex, serve(std::move(client), std::move(reset), std::move(entry)), asio::detached);
    }
  }

  Status listen(Family& f) {
    boost::system::error_code ec;
    // Bound to the device's own address with a port chosen by the kernel. That address and port
    // are both the target of rewritten packets and the mark by which tcp_packet() recognises the
    // listener's answers.
    tcp::endpoint ep(f.own.address, 0);
    f.acceptor.emplace(ctx.io());
    f.acceptor->open(ep.protocol(), ec);
    if (!ec && f.own.address.is_v6()) f.acceptor->set_option(asio::ip::v6_only(true), ec);
    if (!ec) f.acceptor->bind(ep, ec);
    if (!ec) f.acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(fmt::format("listen tcp {}: {}", Destination::from(ep).to_string(), ec.message()));
    f.port = f.acceptor->local_endpoint().port();
    return {};
  }

  // The stack has the device's addresses and one listening port for both families; what it sends
  // goes back to the device through the translation table.
  Status open_stack() {
    std::vector<netlink::Prefix> own;
    for (auto* fam : {&v4, &v6}) {
      if (*fam) own.push_back((*fam)->own);
    }
    // The callback captures a plain `this`: a shared_ptr would form a cycle, as Impl owns the
    // stack. It may run while the stack's lock is held, so no code may call into the stack while
    // holding nat_mu.
    auto st = netstack::Interface::create(own, opt.mtu, [this](std::span<const uint8_t> p) { stack_output(p); },
                                          stack_limits());
    if (!st) return std::move(st).take_error();
    stack = std::move(*st);
    auto l = stack->listen(0, [this] { return ctx.next_io().get_executor(); });
    if (!l) return std::move(l).take_error();
    stack_listener = std::move(*l);
    for (auto* fam : {&v4, &v6}) {
      if (*fam) (*fam)->port = stack_listener->port();
    }
    return {};
  }

  [[nodiscard]] netstack::Limits stack_limits() const {
    netstack::Limits l;
    l.tcp = limits.stack_tcp;
    return l;
  }

  // A packet the stack sends: only its answers on translated connections go back to the device.
  void stack_output(std::span<const uint8_t> p) {
    thread_local std::vector<uint8_t> copy;
    // The stack's packet is read-only and the translation rewrites in place, so it works on a
    // copy. The buffer is per thread and keeps its capacity, which avoids an allocation per
    // packet.
    copy.assign(p.begin(), p.end());
    packet::View v;
    if (packet::parse(copy, v) != packet::Verdict::ok || v.protocol != packet::kTcp) return;
    Family* f = family_of(v);
    if (f == nullptr || v.source != f->own.address || v.source_port != f->port) return;
    {
      // The entry is read and the packet rewritten under the lock, because another thread may
      // release the entry as soon as it is dropped. The write to the device needs only the copy
      // and happens outside.
      std::lock_guard lock(nat_mu);
      NatEntry* e = by_port[v.destination_port];
      if (e == nullptr || e->destination.is_v4() != (v.version == 4)) {
        ++dropped;
        return;
      }
      packet::rewrite(std::span<uint8_t>(copy.data(), v.length), v, e->destination, e->destination_port, e->source,
                      e->source_port);
    }
    write_packet(std::span<const uint8_t>(copy.data(), v.length));
  }

  // Resets, inside the stack, the handshakes of entries dropped while nat_mu was held.
  void flush_stack_resets() {
    if (!stack) return;
    std::vector<std::string> resets;
    {
      std::lock_guard lock(nat_mu);
      // Swapped out under the lock and fed to the stack after it is released: input() can make the
      // stack send, which leads into stack_output() and its own lock on nat_mu.
      resets.swap(stack_resets);
    }
    for (const auto& r : resets) stack->input(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(r.data()), r.size()));
  }

  Status install_routes() {
    routes_installed = true;
    // The interface that currently leads outside. If none is found, the strict-routing exception
    // for the engine's own sockets is left out.
    std::string outside = default_route_interface();
    for (int family : {AF_INET, AF_INET6}) {
      bool has_address = family == AF_INET ? v4.has_value() : v6.has_value();
      // Without an address of the family the device can take no traffic of it; only strict routing
      // sends it there anyway, where it ends instead of leaving another way.
      if (!has_address && !opt.strict_route) continue;
      // Rules with a lower priority number are consulted first. The order is: excluded addresses,
      // local and multicast ranges, sockets bound to the outside interface, then the device's
      // table, and last, with strict routing, unreachable. The first three groups lead to the main
      // table and so bypass the device.
      auto rule = [&](uint32_t priority, std::optional<netlink::Prefix> to) {
        netlink::RouteRule r;
        r.family = family;
        r.priority = priority;
        r.table = 254;  // main
        r.to = std::move(to);
        return r;
      };
      for (const auto& p : opt.route_exclude_address) {
        if ((family == AF_INET) != p.is_v4()) continue;
        if (auto s = netlink::add_rule(rule(kTunRuleFirst, p)); !s) return s;
      }
      const char* local[] = {"169.254.0.0/16", "224.0.0.0/4", "255.255.255.255/32"};
      const char* local6[] = {"fe80::/10", "ff00::/8"};
      for (const char* text : family == AF_INET ? std::span<const char*>(local) : std::span<const char*>(local6)) {
        if (auto s = netlink::add_rule(rule(kTunRuleFirst + 1, netlink::parse_prefix(text))); !s) return s;
      }
      if (opt.strict_route && !outside.empty()) {
        // Strict routing ends with an unreachable rule; the engine's own sockets, bound to the outside
        // interface, must still find the main table before it.
        auto r = rule(kTunRuleFirst + 2, std::nullopt);
        r.out_interface = outside;
        if (auto s = netlink::add_rule(r); !s) return s;
      }
      // Has no destination, so it takes whatever the earlier rules did not settle. Its table holds
      // a single default route, added below, which points at the device.
      auto all = rule(kTunRuleFirst + 3, std::nullopt);
      all.table = kTunRouteTable;
      if (auto s = netlink::add_rule(all); !s) return s;
      if (opt.strict_route) {
        auto end = rule(kTunRuleFirst + 4, std::nullopt);
        end.action = netlink::RuleAction::unreachable;
        if (auto s = netlink::add_rule(end); !s) return s;
      }
      if (auto s = netlink::add_default_route(family, kTunRouteTable, handle.index); !s) return s;
    }
    ctx.logger().info("inbound/tun[{}]: routes through {} installed", tag, handle.name);
    return {};
  }

  Status remove_routes() {
    if (!routes_installed) return {};
    routes_installed = false;
    auto r = netlink::remove_ours(kTunRuleFirst, kTunRuleLast, kTunRouteTable);
    if (!r) return std::move(r).take_error();
    return {};
  }

  // ---- the packet loop ----

  task<void> read_loop() {
    auto self = shared_from_this();
    // Room for the device's header and a packet of 64 KiB, as the offloads can deliver. The buffer
    // is reused for each read, so whatever has to outlast handle_packet() must be copied, as the
    // UDP payloads are.
    std::vector<uint8_t> buf(netlink::kVnetHeader + 65536 + 64);
    for (;;) {
      auto [ec] = co_await device->async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
      if (closed || ec == asio::error::operation_aborted) co_return;
      // Reads several packets per wake-up to save waits, but stops after 256 so that a busy device
      // does not starve the other work on this event loop, such as accepting connections and UDP
      // answers.
      for (int i = 0; i < 256; ++i) {
        ssize_t n = ::read(handle.fd, buf.data(), buf.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno != EAGAIN && errno != EWOULDBLOCK) {
            ctx.logger().error("inbound/tun[{}]: read: {}", tag, std::strerror(errno));
            co_return;
          }
          break;
        }
        if (n == 0) break;
        handle_packet(std::span<uint8_t>(buf.data(), static_cast<size_t>(n)));
      }
    }
  }

  // Writes a frame (the device's header, then the packet). A full device queue loses it, as a network
  // would; TCP sends it again.
  void write_frame(std::span<const uint8_t> frame) {
    // Used for frames that came from the device: their header is kept, so the kernel's notes on
    // unfinished checksums and large segments stay with the packet when it goes back.
    if (::write(handle.fd, frame.data(), frame.size()) < 0) ++dropped;
  }

  // Writes a packet of ours, complete with its checksums, behind an empty header.
  void write_packet(std::span<const uint8_t> p) {
    static const uint8_t header[netlink::kVnetHeader] = {};
    // Both parts go out in a single writev() because the device takes one write as one packet. The
    // zeroed header asks the kernel for no checksum or segmentation work.
    iovec parts[2] = {{const_cast<uint8_t*>(header), sizeof header}, {const_cast<uint8_t*>(p.data()), p.size()}};
    if (::writev(handle.fd, parts, 2) < 0) ++dropped;
  }

  [[nodiscard]] Family* family_of(const packet::View& v) { return v.version == 4 ? (v4 ? &*v4 : nullptr) : (v6 ? &*v6 : nullptr); }

  void handle_packet(std::span<uint8_t> frame) {
    ++packets;
    if (frame.size() < netlink::kVnetHeader) {
      ++malformed;
      return;
    }
    // The header's first byte says whether the kernel left the transport checksum for us to complete.
    bool partial = (frame[0] & 1) != 0;
    std::span<uint8_t> data = frame.subspan(netlink::kVnetHeader);
    packet::View v;
    auto verdict = packet::parse(data, v);
    if (verdict == packet::Verdict::malformed) {
      ++malformed;
      return;
    }
    if (verdict == packet::Verdict::unsupported) {
      ++unsupported;  // fragments, ICMP and the rest are dropped
      return;
    }
    Family* f = family_of(v);
    if (f == nullptr || v.source.is_unspecified() || v.destination.is_unspecified() || v.destination_port == 0) {
      ++dropped;
      return;
    }
    if (v.protocol == packet::kTcp) {
      // The frame is cut to the length the IP header states, so bytes read beyond the packet are
      // not written back.
      tcp_packet(frame.first(netlink::kVnetHeader + v.length), v, *f, partial);
    } else if (f->own.contains(v.destination)) {
      ++dropped;
    } else {
      // The `partial` flag is not passed on, since udp_packet() takes just the payload and builds
      // no packet from this one.
      udp_packet(data, v);
    }
  }

  // ---- TCP ----

  void tcp_packet(std::span<uint8_t> frame, const packet::View& v, Family& f, bool partial) {
    // With the kernel's TCP a connection passes here in both directions. Take a device at .1 with
    // peer .2 and an application on port 40000 calling a server's port 443: its SYN becomes
    // .2:10000 to .1 at the listener's port and is written back. The listener answers to .2:10000,
    // that answer arrives here again, and by_port[10000] turns it into server:443 to .1:40000.
    std::span<uint8_t> data = frame.subspan(netlink::kVnetHeader);
    if (user_stack && f.own.contains(v.destination)) {
      ++dropped;
      return;
    }
    // This test has to come before the one that drops traffic to the device's own prefix, because
    // the listener's answers are addressed to the peer, which lies in that prefix.
    if (!user_stack && v.source == f.own.address && v.source_port == f.port) {
      // Our listener answering: back to the application, from the address it asked for.
      NatEntry* e = nullptr;
      {
        std::lock_guard lock(nat_mu);
        e = by_port[v.destination_port];
        if (e == nullptr || e->destination.is_v4() != (v.version == 4)) {
          ++dropped;
          return;
        }
        packet::rewrite(data, v, e->destination, e->destination_port, e->source, e->source_port, partial);
      }
      write_frame(frame);
      return;
    }
    if (f.own.contains(v.destination)) {
      ++dropped;  // the device's own prefix has nothing behind it
      return;
    }
    uint16_t port = 0;
    {
      std::lock_guard lock(nat_mu);
      FlowKey k = key_of(v);
      auto it = nat.find(k);
      // A SYN without ACK opens a connection. If it repeats the ends of a pending or open entry,
      // it is treated as a retransmission and keeps the same port; only a closed entry gives way
      // to a new one.
      bool syn = (v.tcp_flags & (packet::kTcpSyn | packet::kTcpAck)) == packet::kTcpSyn;
      if (it != nat.end() && syn && it->second->state == NatEntry::State::closed) {
        release(it->second.get());  // the application reuses its port for a new connection
        it = nat.end();
      }
      if (it == nat.end()) {
        // Segments of an unknown connection are dropped without a reset, for instance those of a
        // connection older than this device.
        if (!syn) {
          ++dropped;
          return;
        }
        auto* e = allocate(k, v);
        if (e == nullptr) {
          ++dropped;
          return;
        }
        // The sequence number is at offset 4 of the TCP header. It is kept for the reset that
        // release() may have to build for the user-space stack.
        const uint8_t* seq = data.data() + v.ip_header + 4;
        e->syn_seq = static_cast<uint32_t>(seq[0]) << 24 | static_cast<uint32_t>(seq[1]) << 16 |
                     static_cast<uint32_t>(seq[2]) << 8 | seq[3];
        // Copied out so that the rewrite below needs nothing from the entry after the lock is
        // gone.
        port = e->port;
      } else {
        port = it->second->port;
      }
    }
    packet::rewrite(data, v, f.peer, port, f.own.address, f.port, partial);
    if (user_stack) {
      if (partial) {
        // The field holds the pseudo-header's sum; lwIP wants the whole checksum.
        std::span<uint8_t> segment = data.subspan(v.ip_header, v.length - v.ip_header);
        // Summing the whole segment with the pseudo-header's sum still in the checksum field gives
        // the complete checksum. It has to follow the rewrite, which changes the addresses and
        // ports it covers.
        uint16_t sum = packet::checksum(segment);
        segment[16] = static_cast<uint8_t>(sum >> 8);
        segment[17] = static_cast<uint8_t>(sum);
      }
      // Comes before the new packet: allocate() may just have reused the port of a dropped
      // handshake, and the stack would otherwise match this SYN to the old half-open connection.
      flush_stack_resets();
      stack->input(data.first(v.length));
    } else {
      write_frame(frame);
    }
  }

  [[nodiscard]] std::chrono::seconds closed_linger() const { return user_stack ? kClosedLingerUserStack : kClosedLinger; }

  // Under nat_mu.
  NatEntry* allocate(const FlowKey& k, const packet::View& v) {
    auto now = Clock::now();
    // At the limit, the oldest handshakes give way to the new one, so a flood of SYNs cannot block
    // later connections. Stale records are popped on the way without releasing an entry.
    while (pending >= limits.pending_tcp && !pending_order.empty()) {
      auto [p, at] = pending_order.front();
      pending_order.pop_front();
      NatEntry* old = by_port[p];
      if (old != nullptr && old->state == NatEntry::State::pending && old->since == at) release(old);
    }
    constexpr unsigned span = 65536 - kFirstNatPort;
    // Tries each port at most once, starting after the last one handed out, so a port rests as
    // long as possible before reuse. After 65535 the cursor returns to 10000. Open and pending
    // entries are skipped, and so are closed ones still lingering; if no port is left, the result
    // is null and the SYN is dropped.
    for (unsigned tries = 0; tries < span; ++tries) {
      uint16_t p = cursor;
      cursor = cursor == 65535 ? kFirstNatPort : static_cast<uint16_t>(cursor + 1);
      NatEntry* old = by_port[p];
      if (old != nullptr) {
        if (old->state != NatEntry::State::closed || now - old->since < closed_linger()) continue;
        release(old);
      }
      auto e = std::make_unique<NatEntry>();
      e->key = k;
      e->source = v.source;
      e->source_port = v.source_port;
      e->destination = v.destination;
      e->destination_port = v.destination_port;
      e->port = p;
      e->since = now;
      by_port[p] = e.get();
      pending_order.emplace_back(p, now);
      ++pending;
      auto* raw = e.get();
      nat.emplace(k, std::move(e));
      return raw;
    }
    return nullptr;
  }

  // Under nat_mu.
  void release(NatEntry* e) {
    if (e->state == NatEntry::State::pending) {
      --pending;
      // The stack holds a half-open connection for it, which would otherwise answer for its port.
      if (user_stack) {
        Family* f = e->destination.is_v4() ? (v4 ? &*v4 : nullptr) : (v6 ? &*v6 : nullptr);
        // A SYN uses up one sequence number, so the stack expects the next one: after a SYN with
        // 1000 the reset carries 1001. It is only queued here because nat_mu is held.
        if (f != nullptr) stack_resets.push_back(build_tcp_reset(f->peer, e->port, f->own.address, f->port, e->syn_seq + 1));
      }
    }
    // The port is cleared before the erase, which destroys the entry; `e` and other pointers to it
    // are invalid afterwards.
    by_port[e->port] = nullptr;
    nat.erase(e->key);
  }

  // Drops entries whose connection never arrived and closed ones past their linger time.
  void sweep_nat() {
    std::lock_guard lock(nat_mu);
    auto now = Clock::now();
    // Collected first and released afterwards, since release() erases from the map that is being
    // walked.
    std::vector<NatEntry*> old;
    for (auto& [k, e] : nat) {
      if ((e->state == NatEntry::State::pending && now - e->since > kPendingLife) ||
          (e->state == NatEntry::State::closed && now - e->since > closed_linger())) {
        old.push_back(e.get());
      }
    }
    for (auto* e : old) release(e);
    // Trims stale records from the front and stops at the first one still pending. Stale records
    // behind it wait until they reach the front.
    while (!pending_order.empty()) {
      NatEntry* e = by_port[pending_order.front().first];
      if (e != nullptr && e->state == NatEntry::State::pending && e->since == pending_order.front().second) break;
      pending_order.pop_front();
    }
  }

  // Claims the entry of a connection whose handshake reached a listener, by the port it came from.
  std::optional<NatEntry> claim(uint16_t port) {
    std::lock_guard lock(nat_mu);
    NatEntry* e = by_port[port];
    if (e == nullptr || e->state != NatEntry::State::pending) return std::nullopt;
    // Leaving the pending state means an entry can be claimed once only and is no longer evicted
    // or expired. The caller gets a copy, so it can use the ends without the lock.
    e->state = NatEntry::State::open;
    --pending;
    return *e;
  }

  task<void> accept_loop(Family& f) {
    auto self = shared_from_this();
    for (;;) {
      auto [ec, sock] = co_await f.acceptor->async_accept(ctx.next_io(), asio::as_tuple(asio::use_awaitable));
      if (closed) co_return;
      if (ec) {
        // These errors come from stop_io() cancelling or closing the acceptor, and end the loop.
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
        ctx.logger().error("inbound/tun[{}]: accept: {}", tag, ec.message());
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      boost::system::error_code rec;
      auto remote = sock.remote_endpoint(rec);
      if (rec) continue;
      std::optional<NatEntry> found = claim(remote.port());
      if (!found) continue;  // an entry that was evicted: the socket closes
      auto ex = sock.get_executor();
      sock.set_option(tcp::no_delay(true), rec);
      auto client = std::make_unique<SocketStream>(std::move(sock));
      tcp::socket* raw = client->socket();
      // The kernel has completed the handshake already; a refusal resets the connection.
      auto reset = [raw] {
        boost::system::error_code e;
        raw->set_option(asio::socket_base::linger(true, 0), e);
        raw->close(e);
      };
      asio::co_spawn(ex, serve(std::move(client), std::move(reset), std::move(*found)), asio::detached);
    }
  }

  task<void> stack_accept_loop() {
    auto self = shared_from_this();
    // A reference of its own keeps the listener alive while accept() is waiting.
    auto listener = stack_listener;
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto a = co_await listener->accept(ex);
      if (!a || closed) co_return;
      std::optional<NatEntry> found = claim(a->stream->remote_port());
      if (!found) {
        a->stream->reset();
        continue;
      }
      // Taken before the stream is moved in the call below. As with the kernel's sockets, it may
      // be used only while serve() or its callee still holds the stream.
      netstack::TcpStream* raw = a->stream.get();
      asio::co_spawn(a->executor, serve(std::move(a->stream), [raw] { raw->reset(); }, std::move(*found)),
                     asio::detached);
    }
  }

  Metadata base_metadata(Network n, const ip_address& source, uint16_t source_port, const ip_address& destination,
                         uint16_t destination_port) const {
    Metadata m;
    m.inbound_tag = tag;
    m.inbound_type = "tun";
    m.network = n;
    m.source_ip = source;
    m.source_port = source_port;
    // The application's socket is connected to the destination, which is what the owner look-up needs.
    m.local_ip = destination;
    m.local_port = destination_port;
    m.destination = Destination::from(destination, destination_port);
    return m;
  }

  // Serves a translated connection once its handshake is complete; `reset` ends it with a reset.
  task<void> serve(StreamPtr client, std::function<void()> reset, NatEntry entry) {
    auto self = shared_from_this();
    auto ex = co_await asio::this_coro::executor;
    Metadata m = base_metadata(Network::tcp, entry.source, entry.source_port, entry.destination, entry.destination_port);
    {
      ConnectionScope scope(ctx, m, ex);
      scope.attach(client.get());
      try {
        if (opt.dns_mode == "hijack" && entry.destination_port == 53) {
          auto route = scope.tracked().route();
          route.rule = "dns_mode(hijack)";
          scope.tracked().set_route(std::move(route));
          // The stream stays owned by this coroutine on the DNS path, whereas the routed path
          // below hands it over to handle_tcp().
          co_await serve_dns_stream(ctx, *client, {}, m);
        } else {
          // The handshake is complete already; a refusal resets the connection.
          ReplyFn reply = [reset](ConnectOutcome o, const std::string&) -> task<bool> {
            if (o != ConnectOutcome::connected) reset();
            co_return o == ConnectOutcome::connected;
          };
          co_await handle_tcp(ctx, scope, std::move(client), std::move(m), {}, std::move(reply));
        }
      } catch (const std::exception&) {
      }
    }
    std::lock_guard lock(nat_mu);
    // Reached after an exception too; otherwise the entry would stay open and hold its port for
    // good. The entry is marked and not removed, since final segments still need translating.
    // Comparing the port makes sure it is the entry this connection claimed.
    auto it = nat.find(entry.key);
    if (it != nat.end() && it->second->port == entry.port) {
      it->second->state = NatEntry::State::closed;
      it->second->since = Clock::now();
    }
  }

  // ---- UDP ----

  void udp_packet(std::span<uint8_t> data, const packet::View& v) {
    FlowKey k = key_of(v);
    auto it = udp.find(k);
    std::shared_ptr<UdpFlow> flow;
    if (it == udp.end()) {
      // A full map refuses new flows and leaves the existing ones alone. Nothing is evicted; flows
      // go when reply_loop() or sweep_udp() removes them.
      if (udp.size() >= limits.udp_flows) {
        ++dropped;
        return;
      }
      flow = std::make_shared<UdpFlow>();
      flow->key = k;
      flow->source = v.source;
      flow->source_port = v.source_port;
      flow->destination = v.destination;
      flow->destination_port = v.destination_port;
      flow->last = Clock::now();
      udp.emplace(k, flow);
      std::string first(reinterpret_cast<const char*>(data.data() + v.payload), v.payload_size());
      // The first datagram is queued for sending and also copied for the sniffer. The copy is
      // moved into the coroutine because DatagramSniffer only holds a view and the read buffer is
      // soon overwritten.
      flow->queue.push_back(first);
      asio::co_spawn(device->get_executor(), open_flow(flow, std::move(first)), asio::detached);
      return;
    }
    flow = it->second;
    // A dead flow returns before `last` is renewed. An application that keeps sending to a
    // rejected destination is therefore routed afresh once the UDP timeout has passed, instead of
    // prolonging the rejection.
    if (flow->dead || flow->queue.size() >= limits.udp_queue) {
      ++dropped;
      return;
    }
    flow->last = Clock::now();
    flow->queue.emplace_back(reinterpret_cast<const char*>(data.data() + v.payload), v.payload_size());
    if (flow->ready && !flow->sending) asio::co_spawn(device->get_executor(), drain(flow), asio::detached);
  }

  task<void> open_flow(std::shared_ptr<UdpFlow> flow, std::string first) {
    auto self = shared_from_this();
    auto ex = co_await asio::this_coro::executor;
    Metadata m = base_metadata(Network::udp, flow->source, flow->source_port, flow->destination, flow->destination_port);
    RouteDecision d;
    if (opt.dns_mode == "hijack" && flow->destination_port == 53) {
      d.kind = RouteDecision::Kind::hijack_dns;
    } else {
      DatagramSniffer sniffer(first);
      try {
        // A routing error counts as a rejection, so the flow is marked dead below and does not
        // remain half-open with a growing queue.
        d = co_await ctx.router().route(m, &sniffer);
      } catch (const std::exception&) {
        d.kind = RouteDecision::Kind::reject;
      }
    }
    // Checked again after each wait here, because stop_io() may have run meanwhile and emptied the
    // map; a connection opened now would not be closed by it.
    if (closed) co_return;
    if (d.kind == RouteDecision::Kind::reject) {
      ctx.logger().info("inbound/tun[{}]: rejected packet connection from {} to {}{}", tag,
                        Destination::from(m.source_ip, m.source_port).to_string(), m.destination.to_string(),
                        d.rule ? " by rule " + d.rule->to_string() : std::string());
      flow->dead = true;
      flow->queue.clear();
      co_return;  // the sweep forgets the flow after the UDP timeout
    }
    // The flow owns its tracked connection, which owns this callback; a strong reference would
    // close the circle and keep all three alive. The close is posted because it may be requested
    // from another thread, while flows belong to this executor.
    std::weak_ptr<UdpFlow> weak = flow;
    auto close_flow = [weak, ex] {
      asio::post(ex, [weak] {
        if (auto f = weak.lock(); f && f->conn) f->conn->close();
      });
    };
    if (d.kind == RouteDecision::Kind::hijack_dns) {
      flow->conn = make_dns_hijack_conn(ctx, m, ex);
      flow->tracked = ctx.connections().add(m, close_flow);
      auto route = listed_route(m, d);
      if (!d.rule) route.rule = "dns_mode(hijack)";
      flow->tracked->set_route(std::move(route));
    } else {
      auto pc = co_await d.outbound->listen_packet(m);
      if (closed) co_return;
      if (!pc) {
        ctx.logger().error("outbound/{}[{}]: {}", d.outbound->type(), d.outbound->tag(), pc.error());
        flow->dead = true;
        flow->queue.clear();
        co_return;
      }
      PacketConnPtr conn = std::move(*pc);
      for (const auto& t : ctx.connections().trackers()) {
        // Each tracker may wrap the connection or refuse it by returning null. On refusal
        // flow->conn is left unset, which is what sweep_udp() looks for when it forgets failed
        // flows.
        conn = t->routed_packet_connection(std::move(conn), m, d.rule.get(), *d.outbound);
        if (!conn) {
          flow->dead = true;
          flow->queue.clear();
          co_return;
        }
      }
      flow->conn = std::move(conn);
      flow->tracked = ctx.connections().add(m, close_flow);
      flow->tracked->set_route(listed_route(m, d));
      flow->tracked->routed = true;
      ctx.logger().debug("inbound/tun[{}]: packet connection from {} to {} via {}", tag,
                         Destination::from(m.source_ip, m.source_port).to_string(), m.destination.to_string(),
                         d.outbound->tag());
    }
    // Set after conn and tracked, both of which drain() uses without checking. From now on
    // udp_packet() may start a drain() itself; what was queued during set-up is sent by the one
    // started here.
    flow->ready = true;
    asio::co_spawn(ex, drain(flow), asio::detached);
    asio::co_spawn(ex, reply_loop(flow, m.destination), asio::detached);
  }

  task<void> drain(std::shared_ptr<UdpFlow> flow) {
    auto self = shared_from_this();
    // One drain() at a time keeps the datagrams in order. The test and the assignment need no
    // lock, as there is no suspension between them and both run on the device's executor.
    if (flow->sending) co_return;
    flow->sending = true;
    // The outbound sees the destination the router decided on (a fake address stands for its domain).
    Destination to = flow->tracked->route().metadata.destination;
    while (!flow->queue.empty() && !flow->dead && !closed) {
      // Moved out before the send, which suspends: the queue may grow or be cleared meanwhile, and
      // the local string keeps the bytes valid. A failed send loses this datagram only, as UDP
      // allows, and the loop continues.
      std::string d = std::move(flow->queue.front());
      flow->queue.pop_front();
      try {
        co_await flow->conn->send(asio::buffer(d), to);
        flow->tracked->upload += d.size();
        ctx.connections().upload_total += d.size();
      } catch (const std::exception&) {
      }
    }
    flow->sending = false;
  }

  // Answers go back to the application from the address it sent to; the flow ends after the UDP timeout
  // without datagrams either way.
  task<void> reply_loop(std::shared_ptr<UdpFlow> flow, Destination) {
    auto self = shared_from_this();
    std::vector<char> buf(65536);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    using namespace asio::experimental::awaitable_operators;
    // The largest UDP payload. IPv4's 65535 bytes include 20 of IP header and 8 of UDP header,
    // leaving 65507; IPv6 does not count its own header, leaving 65527. Longer answers are cut to
    // this size.
    size_t room = flow->destination.is_v4() ? 65507 : 65527;
    try {
      while (!closed) {
        timer.expires_after(ctx.tuning().udp_timeout);
        auto r = co_await (flow->conn->receive(asio::buffer(buf)) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (r.index() == 1) {
          // The timer starts anew for each receive and does not know about datagrams sent
          // meanwhile, so `last` decides. With a timeout of 300 s and a datagram sent at 200 s,
          // the timer fires at 300 s, finds 100 s of silence and goes on; at 600 s the silence is
          // 400 s and the flow ends.
          if (Clock::now() - flow->last < ctx.tuning().udp_timeout) continue;
          break;
        }
        if (closed) break;
        size_t n = std::min(std::get<0>(r).first, room);
        flow->last = Clock::now();
        // Built from the flow's original destination, not from the sender the outbound reports,
        // because the application expects answers from the address it used.
        std::string p = packet::build_udp(flow->destination, flow->destination_port, flow->source, flow->source_port,
                                          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()), n));
        write_packet(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
        flow->tracked->download += n;
        ctx.connections().download_total += n;
      }
    } catch (const std::exception&) {
    }
    // The single way out for flows that got this far: marking the flow dead stops drain(), and
    // comparing the pointer avoids erasing another flow stored under the same key.
    flow->dead = true;
    flow->conn->close();
    ctx.connections().remove(flow->tracked->id);
    auto it = udp.find(flow->key);
    if (it != udp.end() && it->second == flow) udp.erase(it);
  }

  void sweep_udp() {
    auto now = Clock::now();
    for (auto it = udp.begin(); it != udp.end();) {
      // Flows that never got a connection (rejected, failed) are forgotten after the UDP timeout.
      if (it->second->dead && !it->second->conn && now - it->second->last > ctx.tuning().udp_timeout) {
        it = udp.erase(it);
      } else {
        ++it;
      }
    }
  }

  task<void> sweep_loop() {
    auto self = shared_from_this();
    for (;;) {
      // With a check every five seconds, a pending entry lives between 30 and about 35 seconds
      // unless it is evicted earlier.
      sweep->expires_after(std::chrono::seconds(5));
      auto [ec] = co_await sweep->async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec || closed) co_return;
      sweep_nat();
      // Has to follow sweep_nat(), which queues the resets under nat_mu and has released it by
      // now.
      flush_stack_resets();
      sweep_udp();
    }
  }

  void stop_io() {
    boost::system::error_code ec;
    if (device) device->cancel(ec);
    for (auto* fam : {&v4, &v6}) {
      if (*fam && (*fam)->acceptor) (*fam)->acceptor->close(ec);
    }
    if (sweep) sweep->cancel();
    if (stack_listener) stack_listener->close();
    for (auto* r : {&redirect4, &redirect6}) {
      if (*r) (*r)->close(ec);
    }
    if (stack) {
      // Read before the stack is closed, since close() reports how many connections it held.
      stack_left = netstack::tcp_in_stack();
      stack->close();
    }
    for (auto& [k, f] : udp) {
      f->dead = true;
      if (f->conn) f->conn->close();
    }
    // Coroutines still working on a flow hold their own reference, so clearing the map does not
    // free it under them; the dead flag and the closed connection make them finish.
    udp.clear();
    if (device) {
      device->close(ec);  // the device goes, and its addresses and routes with it
      // Closing `device` closed the descriptor, and the number may be reused by the system, so it
      // must not stay here for later writes.
      handle.fd = -1;
    }
  }
};

TunInbound::TunInbound(ServiceContext& ctx, std::string tag, TunOptions options)
    : Inbound("tun", tag), impl_(std::make_shared<Impl>(ctx, tag, std::move(options))) {}

TunInbound::~TunInbound() { (void)close(); }

Status TunInbound::start(Stage stage, CloseList&) {
  if (stage != Stage::start) return {};
  auto& impl = *impl_;
  if (auto s = impl.open(); !s) {
    // The loops have not been started at this point, so stop_io() can be called directly instead
    // of being posted. Rules and routes are removed even if set-up failed halfway, as their flags
    // are raised before the first one is added.
    impl.stop_io();
    (void)impl.remove_redirect();
    (void)impl.remove_routes();
    return s;
  }
  auto& log = impl.ctx.logger();
  log.info("inbound/tun[{}]: started at {} (stack {}, mtu {})", impl.tag, impl.handle.name, impl.opt.stack, impl.opt.mtu);
  if (impl.opt.platform_http_proxy) {
    log.warn("inbound/tun[{}]: platform.http_proxy is left to the desktop client on this system", impl.tag);
  }
  // The timer has to exist before sweep_loop() starts, and stop_io() cancels it through the same
  // member.
  impl.sweep.emplace(impl.ctx.io());
  asio::co_spawn(impl.ctx.io(), impl_->read_loop(), asio::detached);
  asio::co_spawn(impl.ctx.io(), impl_->sweep_loop(), asio::detached);
  for (auto* r : {&impl.redirect4, &impl.redirect6}) {
    if (*r) asio::co_spawn(impl.ctx.io(), impl_->redirect_loop(**r), asio::detached);
  }
  if (impl.stack_listener) {
    asio::co_spawn(impl.ctx.io(), impl_->stack_accept_loop(), asio::detached);
  } else {
    // With the kernel's TCP there is one acceptor per family; the user-space stack serves both
    // with a single listener.
    for (auto* fam : {&impl.v4, &impl.v6}) {
      if (*fam) asio::co_spawn(impl.ctx.io(), impl_->accept_loop(**fam), asio::detached);
    }
  }
  return {};
}

Status TunInbound::close() {
  // Makes a second call return at once, so the destructor can call close() after an explicit one.
  // Raising the flag first also makes the loops leave at their next check.
  if (impl_->closed.exchange(true)) return {};
  auto impl = impl_;
  if (impl->device) {
    // The loops run on the first event loop; they are stopped there, with a bounded wait in case that
    // loop is not running (a failed start).
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    asio::post(impl->ctx.io(), [impl, done] {
      impl->stop_io();
      done->set_value();
    });
    if (fut.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
      impl->ctx.logger().warn("inbound/tun[{}]: the device did not close within 2 s", impl->tag);
    }
  }
  if (impl->device) {
    size_t entries = 0;
    {
      std::lock_guard lock(impl->nat_mu);
      entries = impl->nat.size();
    }
    impl->ctx.logger().info(
        "inbound/tun[{}]: closed after {} packets ({} malformed, {} unsupported, {} dropped), {} TCP flow entries{}",
        impl->tag, impl->packets.load(), impl->malformed.load(), impl->unsupported.load(), impl->dropped.load(), entries,
        impl->user_stack ? fmt::format(", {} connections in the user-space stack", impl->stack_left)
                         : std::string());
  }
  // The kernel's state is removed after the I/O has stopped, and the routes are attempted even if
  // the redirection could not be removed. If both fail, both are logged and the routes' error is
  // returned.
  auto r = impl->remove_redirect();
  if (!r) impl->ctx.logger().error("inbound/tun[{}]: {}", impl->tag, r.error());
  auto s = impl->remove_routes();
  if (!s) impl->ctx.logger().error("inbound/tun[{}]: {}", impl->tag, s.error());
  return s ? r : s;
}

TunInbound::Counters TunInbound::counters() const {
  Counters c;
  c.packets = impl_->packets;
  c.malformed = impl_->malformed;
  c.unsupported = impl_->unsupported;
  c.dropped = impl_->dropped;
  // The counters are atomics and are read one by one without a lock, so they need not match each
  // other exactly; only the table's size needs nat_mu.
  std::lock_guard lock(impl_->nat_mu);
  c.tcp_entries = impl_->nat.size();
  return c;
}

void register_tun_inbound(Registries& r) {
  // Registers two functions: the first checks the configuration and produces a TunOptions record,
  // the second builds the inbound from it. Errors in the options are thus reported before a device
  // is touched.
  r.inbounds.add(
      "tun",
      [](Object& o) {
        auto rec = std::make_shared<TunOptions>();
        if (o.has("interface_name")) rec->interface_name = o.string("interface_name");
        // Linux allows 15 characters in an interface name and refuses slashes, colons and white
        // space.
        if (rec->interface_name.empty() || rec->interface_name.size() > 15 ||
            rec->interface_name.find_first_of("/ \t\n:") != std::string::npos) {
          o.fail("interface_name", fmt::format("invalid interface name \"{}\"", rec->interface_name));
        }
        auto prefixes = [&o](std::string_view key) {
          std::vector<netlink::Prefix> out;
          for (const auto& s : o.strings(key)) {
            auto p = netlink::parse_prefix(s);
            if (!p) o.fail(key, fmt::format("invalid prefix \"{}\"", s));
            out.push_back(*p);
          }
          return out;
        };
        rec->address = prefixes("address");
        for (const auto& p : rec->address) {
          // The same test as in open(), made here so that a prefix too small for translation is
          // reported as a configuration error.
          if (!neighbour(p)) o.fail("address", fmt::format("prefix {} has no room for a second address", p.to_string()));
        }
        if (rec->address.empty()) o.fail("address", "missing interface address");
        rec->mtu = static_cast<unsigned>(o.integer("mtu", 1280, 65535, rec->mtu));
        rec->auto_route = o.boolean("auto_route");
        rec->strict_route = o.boolean("strict_route");
        rec->auto_redirect = o.boolean("auto_redirect");
        rec->route_exclude_address = prefixes("route_exclude_address");
        rec->dns_mode = o.string("dns_mode");
        if (!rec->dns_mode.empty() && rec->dns_mode != "hijack") {
          o.fail("dns_mode", fmt::format("unknown DNS mode \"{}\"", rec->dns_mode));
        }
        if (o.has("stack")) rec->stack = o.string("stack");
        // Only "gvisor" selects the user-space stack in open(); "mixed" is accepted and runs on
        // the kernel's listeners like "system".
        if (rec->stack != "system" && rec->stack != "mixed" && rec->stack != "gvisor") {
          o.fail("stack", fmt::format("unknown stack \"{}\"", rec->stack));
        }
        if (rec->auto_redirect) {
          if (!rec->auto_route) o.fail("auto_redirect", "auto_redirect works with auto_route only");
          // The name goes into an nftables rule: nothing there may be read as syntax.
          for (char ch : rec->interface_name) {
            if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '_' && ch != '.') {
              o.fail("interface_name", "with auto_redirect the name may hold letters, digits, '-', '_' and '.' only");
            }
          }
        }
        if (auto platform = o.object("platform")) {
          if (auto proxy = platform->object("http_proxy")) {
            // The one proxy setting that is kept; start() uses it to log that the proxy is left to
            // the desktop client.
            rec->platform_http_proxy = proxy->boolean("enabled");
            (void)proxy->string("server");
            (void)proxy->integer("server_port", 0, 65535);
            (void)proxy->strings("bypass_domain");
            (void)proxy->strings("match_domain");
            proxy->finish();
          }
          platform->finish();
        }
        return rec;
      },
      [](ServiceContext& ctx, const std::string& tag, const OptionsRecord& rec) -> Result<std::shared_ptr<Inbound>> {
        // The cast relies on the record having been made by the first function of this
        // registration.
        const auto& o = static_cast<const TunOptions&>(rec);
        return std::shared_ptr<Inbound>(std::make_shared<TunInbound>(ctx, tag, o));
      });
}

}  // namespace zv::engine
