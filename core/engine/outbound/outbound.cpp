/*
 * Chooses which outbound carries a connection and opens its TCP stream or UDP socket.
 * OutboundManager::create builds the configured outbounds and sorts them so that dependencies come
 * first, and start and close walk that order forwards and backwards. At Stage::start a direct
 * outbound finds its interface and detour, and a selector its members; dials rely on that having
 * run. A dial then passes from a selector to its chosen member, and in a direct outbound to its
 * Dialer, which hands over to the detour or opens a socket itself. UDP sockets end up inside
 * DirectPacketConn.
 */
#include "engine/outbound/outbound.hpp"

#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>

#include <fmt/format.h>

#include "engine/base/connection.hpp"
#include "engine/base/timeout.hpp"
#include "engine/config/context.hpp"
#include "engine/dns/dns.hpp"
#include "engine/route/router.hpp"

namespace zv::engine {

namespace {

// dial_tcp calls this between open and connect, so that even the handshake leaves by the named
// interface. An empty name leaves the choice to the routing table.
template <class Socket>
Status bind_to_interface(Socket& s, const std::string& name) {
  if (name.empty()) return {};
  if (::setsockopt(s.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, name.data(), static_cast<socklen_t>(name.size())) != 0) {
    return fail(fmt::format("bind to interface {}: {}", name, std::strerror(errno)));
  }
  return {};
}

// Datagrams straight from a UDP socket. Batches go out with UDP segmentation offload (one buffer the
// kernel cuts into equal datagrams) where the socket allows it, else with one sendmmsg; they come in with
// recvmmsg. The socket is used from its own loop only, so trying first and waiting for readiness only
// after EAGAIN loses no wake-up.
class DirectPacketConn final : public PacketConn {
 public:
  DirectPacketConn(udp::socket s, ServiceContext& ctx, std::optional<DomainResolverOptions> resolver)
      : socket_(std::move(s)), ctx_(ctx), resolver_(std::move(resolver)) {
    boost::system::error_code ec;
    auto local = socket_.local_endpoint(ec);
    // endpoint_for reads this flag for each datagram, since an IPv6 socket needs IPv4 targets in
    // mapped form. If the local address cannot be read it stays false.
    v6_ = !ec && local.address().is_v6();
  }

  task<std::pair<size_t, Destination>> receive(asio::mutable_buffer buffer) override {
    udp::endpoint from;
    size_t n = co_await socket_.async_receive_from(buffer, from, asio::use_awaitable);
    // A dual-stack socket reports IPv4 senders in IPv6-mapped form; callers get the plain IPv4
    // address.
    co_return std::pair{n, Destination::from(unmap(from.address()), from.port())};
  }

  task<void> send(asio::const_buffer buffer, const Destination& to) override {
    auto ep = co_await endpoint_for(to);
    if (!ep) co_return;  // an unresolvable datagram is dropped like a lost one
    boost::system::error_code ec;
    // The error is taken and left unread, so a failed datagram does not throw.
    co_await socket_.async_send_to(buffer, *ep, asio::redirect_error(asio::use_awaitable, ec));
  }

  // Works in three passes: group the packets into runs, build one message per run, then push the
  // messages through sendmmsg. The messages only point at the packet data, so it must stay valid
  // until the task ends.
  task<void> send_batch(std::span<const asio::const_buffer> packets, const Destination& to) override {
    if (packets.empty()) co_return;
    auto ep = co_await endpoint_for(to);
    if (!ep) co_return;
    std::vector<iovec> iov(packets.size());
    for (size_t i = 0; i < packets.size(); ++i) {
      iov[i] = {const_cast<void*>(packets[i].data()), packets[i].size()};
    }
    // Messages of equal-sized runs (a shorter one may end a run), each one offloaded buffer; one per
    // datagram without offload.
    struct Run {
      size_t first, count, segment;
    };
    std::vector<Run> runs;
    for (size_t i = 0; i < packets.size();) {
      // With sizes 1200, 1200, 500, 1200 the first run takes three packets with segment 1200 and
      // the fourth starts a run of its own. The kernel cuts the 2900 bytes at 1200 and 2400, which
      // gives back the same three datagrams.
      size_t seg = packets[i].size(), bytes = 0, j = i;
      if (gso_) {
        while (j < packets.size() && j - i < kMaxSegments && bytes + packets[j].size() <= kMaxGsoBytes &&
               packets[j].size() <= seg) {
          bytes += packets[j].size();
          ++j;
          // Were more data to follow a short packet, the kernel's equal cuts would no longer fall
          // on the packet borders.
          if (packets[j - 1].size() < seg) break;
        }
      } else {
        j = i + 1;
      }
      runs.push_back({i, j - i, seg});
      i = j;
    }
    constexpr size_t kControl = CMSG_SPACE(sizeof(uint16_t));
    std::vector<mmsghdr> msgs(runs.size());
    std::vector<std::array<char, kControl>> control(runs.size());
    for (size_t r = 0; r < runs.size(); ++r) {
      msghdr& m = msgs[r].msg_hdr;
      m = {};
      m.msg_name = ep->data();
      m.msg_namelen = static_cast<socklen_t>(ep->size());
      // The packets of a run are neighbours in iov, so a first entry and a count describe them.
      // iov must not be resized from here on, as the messages point into it.
      m.msg_iov = &iov[runs[r].first];
      m.msg_iovlen = runs[r].count;
      // A lone packet needs no segment size. Its control length stays zero, which tells the error
      // branch below that offload played no part in a failure.
      if (runs[r].count > 1) {
        control[r].fill(0);
        m.msg_control = control[r].data();
        m.msg_controllen = kControl;
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        auto seg = static_cast<uint16_t>(runs[r].segment);
        std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
      }
    }
    size_t at = 0;
    while (at < msgs.size()) {
      // The kernel may take only the first few messages: with five waiting and a result of 3, the
      // next call starts at the fourth.
      int n = ::sendmmsg(socket_.native_handle(), &msgs[at], static_cast<unsigned>(msgs.size() - at), MSG_DONTWAIT);
      if (n > 0) {
        at += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        boost::system::error_code ec;
        co_await socket_.async_wait(udp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
        // A failed wait gives up the rest of the batch without an error.
        if (ec) co_return;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && msgs[at].msg_hdr.msg_controllen != 0 &&
          (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOPROTOOPT)) {
        // The path cannot take offloaded buffers (an interface without checksum offload, a small MTU):
        // this run and all later batches go datagram by datagram.
        gso_ = false;
        std::vector<asio::const_buffer> rest;
        for (size_t r = at; r < runs.size(); ++r) {
          for (size_t k = 0; k < runs[r].count; ++k) rest.push_back(packets[runs[r].first + k]);
        }
        // With gso_ now false the nested call builds runs of one packet without control data, so
        // it cannot enter this branch again. Messages already sent are not repeated, as rest
        // begins at the one that failed.
        co_await send_batch(rest, to);
        co_return;
      }
      // Anything else loses this datagram, as the network might.
      ++at;
    }
  }

  // Takes whatever has already arrived and waits only when there is nothing: asked for 100 with 3
  // waiting, it returns those 3. One call yields at most kMaxBatch datagrams.
  task<size_t> receive_batch(std::span<Datagram> out) override {
    if (out.empty()) co_return 0;
    size_t want = std::min(out.size(), kMaxBatch);
    // These arrays live in the coroutine frame, so the pointers in the messages hold across the
    // wait below.
    std::array<mmsghdr, kMaxBatch> msgs{};
    std::array<iovec, kMaxBatch> iov{};
    std::array<sockaddr_storage, kMaxBatch> from{};
    for (size_t i = 0; i < want; ++i) {
      iov[i] = {out[i].buffer.data(), out[i].buffer.size()};
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    for (;;) {
      int n = ::recvmmsg(socket_.native_handle(), msgs.data(), static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
      if (n > 0) {
        for (int i = 0; i < n; ++i) {
          out[i].size = msgs[i].msg_len;
          out[i].from = from_sockaddr(from[i]);
        }
        // Other work of this loop gets its turn before the next batch.
        co_await asio::post(socket_.get_executor(), asio::use_awaitable);
        // Entries from n on keep their old size and sender, so the caller may use only the first
        // n.
        co_return static_cast<size_t>(n);
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        throw boost::system::system_error(boost::system::error_code(errno, boost::system::system_category()));
      }
      co_await socket_.async_wait(udp::socket::wait_read, asio::use_awaitable);
    }
  }

  void close() override {
    boost::system::error_code ec;
    socket_.close(ec);
  }

  void set_buffer_sizes(size_t receive, size_t send) override {
    for (auto [option, size] : {std::pair{SO_RCVBUF, receive}, std::pair{SO_SNDBUF, send}}) {
      // Linux doubles the value it is given; the cap at half of INT32_MAX keeps the doubled number
      // within an int.
      int v = static_cast<int>(std::min<size_t>(size, INT32_MAX / 2));
      (void)::setsockopt(socket_.native_handle(), SOL_SOCKET, option, &v, sizeof v);
    }
  }

 private:
  static constexpr size_t kMaxBatch = 64;
  // The kernel's limits for one offloaded buffer.
  static constexpr size_t kMaxSegments = 64;
  static constexpr size_t kMaxGsoBytes = 65000;

  // Address bytes are copied as they are, already in network order, while the port needs ntohs. A
  // family other than AF_INET is read as IPv6.
  static Destination from_sockaddr(const sockaddr_storage& sa) {
    if (sa.ss_family == AF_INET) {
      const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &in.sin_addr, 4);
      return Destination::from(asio::ip::address_v4(b), ntohs(in.sin_port));
    }
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    return Destination::from(unmap(asio::ip::address_v6(b, in6.sin6_scope_id)), ntohs(in6.sin6_port));
  }

  // Looks a domain up once and keeps its first address, so later datagrams to that name go to the
  // same host. Failures are not kept, so the next datagram tries again.
  task<std::optional<udp::endpoint>> endpoint_for(const Destination& to) {
    ip_address a = to.address;
    if (to.is_domain()) {
      auto it = resolved_.find(to.domain);
      if (it == resolved_.end()) {
        LookupOptions lo;
        if (resolver_) {
          lo.server = resolver_->server;
          lo.strategy = resolver_->strategy;
        }
        auto r = co_await ctx_.dns().lookup(to.domain, lo);
        if (!r) co_return std::nullopt;
        // Tested before the insertion, so the cache reaches 257 names and then starts afresh
        // instead of growing with each new name.
        if (resolved_.size() > 256) resolved_.clear();
        it = resolved_.emplace(to.domain, r->front()).first;
      }
      a = it->second;
    }
    if (v6_ && a.is_v4()) co_return udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()), to.port);
    co_return udp::endpoint(a, to.port);
  }

  udp::socket socket_;
  // Held by reference: the context must outlive this connection.
  ServiceContext& ctx_;
  std::optional<DomainResolverOptions> resolver_;
  std::map<std::string, ip_address> resolved_;
  bool v6_ = false;
  // Offload is assumed until send_batch sees it refused; nothing sets the flag again after that.
  bool gso_ = true;
};

}  // namespace

// Looks nothing up yet, because outbounds are constructed before the manager can find them by tag.
Dialer::Dialer(ServiceContext& ctx, DialerOptions options) : ctx_(ctx), options_(std::move(options)) {}

// Must run before the first dial: until then detour_ is null and the interface name empty, so a
// dial would ignore both settings.
Status Dialer::resolve() {
  interface_ = options_.bind_interface;
  // The dialer's own interface wins, then the route's fixed one, then the detected one. If none
  // applies the name stays empty and sockets are left unbound.
  if (interface_.empty() && ctx_.options().route) {
    const auto& r = *ctx_.options().route;
    interface_ = !r.default_interface.empty() ? r.default_interface
                 : r.auto_detect_interface     ? default_route_interface()
                                               : std::string();
    interface_from_route_ = !interface_.empty();
  }
  if (options_.detour.empty()) return {};
  detour_ = ctx_.outbounds().find(options_.detour);
  if (detour_ == nullptr) return fail(fmt::format("outbound detour not found: {}", options_.detour));
  // Such a detour would dial just as this dialer does alone, so it is refused unless the options
  // allow it.
  if (auto* d = dynamic_cast<DirectOutbound*>(detour_); d != nullptr && !d->has_options() &&
                                                        !options_.allow_empty_direct_detour) {
    return fail(fmt::format("detour to direct outbound \"{}\" without options has no effect", options_.detour));
  }
  return {};
}

// Tries the cheapest source first: a literal address, then addresses already found for the same
// domain, then DNS. The domains are compared because a caller may dial another host than the one
// the metadata describes, whose addresses would be wrong here.
task<Result<std::vector<ip_address>>> Dialer::resolve_addresses(const Metadata& m, const Destination& to) {
  if (!to.is_domain()) co_return std::vector<ip_address>{to.address};
  if (m.destination.domain == to.domain && !m.destination_addresses.empty()) co_return m.destination_addresses;
  LookupOptions lo;
  // The dialer's own resolver goes before the route's default; with neither, the lookup keeps its
  // default options.
  const auto& resolver = options_.domain_resolver ? options_.domain_resolver
                         : ctx_.options().route   ? ctx_.options().route->default_domain_resolver
                                                  : std::nullopt;
  if (resolver) {
    lo.server = resolver->server;
    lo.strategy = resolver->strategy;
  }
  lo.metadata = &m;
  co_return co_await ctx_.dns().lookup(to.domain, lo);
}

// Leaves the job to the detour if there is one. Otherwise it tries the addresses in order, one at
// a time, and returns the first stream that connects. A failed address only updates last, the
// reason reported if none succeeds, but a failed interface binding ends the dial at once.
task<Result<StreamPtr>> Dialer::dial_tcp(const Metadata& m, const Destination& to) {
  if (detour_ != nullptr) {
    // The detour has to reach the given target, not the metadata's own destination, and addresses
    // found for the old destination would send it to the wrong host.
    Metadata copy = m;
    copy.destination = to;
    copy.destination_addresses.clear();
    co_return co_await detour_->dial(copy);
  }
  auto addresses = co_await resolve_addresses(m, to);
  if (!addresses) co_return fail(fmt::format("dial tcp {}: {}", to.to_string(), addresses.error()));
  auto ex = co_await asio::this_coro::executor;
  auto timeout = options_.connect_timeout.count() > 0 ? options_.connect_timeout : ctx_.tuning().connect_timeout;
  // Set once for all addresses: with a timeout of 5 seconds and a first address that fails after
  // 4, the second has 1 left.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string last = "no address";
  for (const auto& a : *addresses) {
    tcp::socket s(ex);
    boost::system::error_code ec;
    s.open(a.is_v4() ? tcp::v4() : tcp::v6(), ec);
    if (ec) {
      last = ec.message();
      continue;
    }
    if (!(interface_from_route_ && a.is_loopback())) {
      if (auto b = bind_to_interface(s, interface_); !b) co_return std::move(b).take_error();
    }
    if (options_.tcp_fast_open) {
      // With a cookie from an earlier connection, Linux lets connect return at once and sends the
      // SYN with the first write, so an unreachable host may show only then. The result is ignored
      // because the ordinary handshake works without the option.
      int one = 1;
      ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_FASTOPEN_CONNECT, &one, sizeof one);
    }
    // Non-blocking before the connect by hand below, which must not hold the loop; the loop's own reads
    // and waits then find the socket so and make no system call of their own for it.
    s.non_blocking(true, ec);
    if (ec) {
      // A blocking connect would hold the whole loop until the system gives up.
      last = ec.message();
      continue;
    }
    bool timed_out = false;
    // The callback refers to s and timed_out, so it is disarmed before they are read or moved
    // below. Closing the socket is what ends a pending wait.
    Timeout limit(ex, [&s, &timed_out] {
      timed_out = true;
      boost::system::error_code ignored;
      s.close(ignored);
    });
    limit.arm_at(deadline);
    // The connect by hand: the library's connect looks again with poll() before it asks for the result,
    // a system call a new connection need not pay, as the loop wakes us only once it is done.
    boost::system::error_code cec;
    tcp::endpoint ep(a, to.port);
    // An immediate success skips the wait. EINPROGRESS is the usual answer of a non-blocking
    // socket, and another errno fails this address.
    if (::connect(s.native_handle(), ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
      if (errno == EINPROGRESS) {
        auto [wec] = co_await s.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
        cec = wec;
        // A writable socket means only that the attempt is over; SO_ERROR tells how, with 0 for a
        // connection and, for example, ECONNREFUSED for a refusal.
        int err = 0;
        socklen_t len = sizeof err;
        if (!cec && ::getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (!cec && err != 0) cec = boost::system::error_code(err, boost::system::system_category());
      } else {
        cec = boost::system::error_code(errno, boost::system::system_category());
      }
    }
    limit.disarm();
    // Looked at before cec, since the closed socket ends the wait with an abort error that would
    // hide the real reason. The deadline is shared, so further addresses would have no time left.
    if (timed_out) {
      last = "connect timeout";
      break;
    }
    if (cec) {
      last = cec.message();
      continue;
    }
    s.set_option(tcp::no_delay(true), ec);
    enable_keep_alive(s);
    co_return StreamPtr(std::make_unique<SocketStream>(std::move(s)));
  }
  co_return fail(fmt::format("dial tcp {}: {}", to.to_string(), last));
}

// The socket is not tied to one peer, so a single connection serves many destinations.
// DirectPacketConn gets the resolver because it looks up domains itself while sending.
task<Result<PacketConnPtr>> Dialer::listen_udp(const Metadata& m) {
  if (detour_ != nullptr) {
    Metadata copy = m;
    co_return co_await detour_->listen_packet(copy);
  }
  auto ex = co_await asio::this_coro::executor;
  udp::socket s(ex);
  boost::system::error_code ec;
  // One IPv6 socket with v6_only off serves both families. Each step runs only if the one before
  // succeeded, so a failure anywhere leads to the fallback.
  s.open(udp::v6(), ec);
  if (!ec) s.set_option(asio::ip::v6_only(false), ec);
  if (!ec) s.bind(udp::endpoint(asio::ip::address_v6::any(), 0), ec);
  if (ec) {
    // A fresh socket replaces the half-prepared one, and IPv4 alone is used, as on a system
    // without IPv6. Only a failure here is reported.
    s = udp::socket(ex);
    ec.clear();
    s.open(udp::v4(), ec);
    if (!ec) s.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    if (ec) co_return fail(fmt::format("listen udp: {}", ec.message()));
  }
  if (auto b = bind_to_interface(s, interface_); !b) co_return std::move(b).take_error();
  const auto& resolver = options_.domain_resolver ? options_.domain_resolver
                         : ctx_.options().route   ? ctx_.options().route->default_domain_resolver
                                                  : std::nullopt;
  co_return PacketConnPtr(std::make_unique<DirectPacketConn>(std::move(s), ctx_, resolver));
}

// ---- outbound manager ----

Result<std::shared_ptr<OutboundManager>> OutboundManager::create(ServiceContext& ctx, const Options& options) {
  // Builds, indexes by tag, checks that dependencies exist, sorts, then picks the default; each
  // step relies on those before it. On a failure m and built are dropped, so no half-made manager
  // gets out.
  auto m = std::make_shared<OutboundManager>();
  std::vector<std::shared_ptr<Outbound>> built;
  auto build = [&](const std::vector<TypedOptions>& list, const TypeRegistry<Outbound>& reg,
                   const char* what) -> Status {
    for (size_t i = 0; i < list.size(); ++i) {
      const auto& o = list[i];
      std::string tag = o.tag.empty() ? fmt::format("{}", built.size()) : o.tag;
      const auto* entry = reg.find(o.type);
      if (entry == nullptr) return fail(fmt::format("unknown {} type: {}", what, o.type));
      auto r = entry->create(ctx, tag, *o.options);
      if (!r) return fail(fmt::format("initialize {}[{}]: {}", what, i, r.error()));
      built.push_back(std::move(*r));
    }
    return {};
  };
  if (auto s = build(options.outbounds, ctx.registries().outbounds, "outbound"); !s) return std::move(s).take_error();
  if (auto s = build(options.endpoints, ctx.registries().endpoints, "endpoint"); !s) return std::move(s).take_error();
  // With nothing configured there is still one outbound, which also keeps built.front() valid
  // further down.
  if (built.empty()) built.push_back(std::make_shared<DirectOutbound>(ctx, "direct", DialerOptions{}));

  std::map<std::string, Outbound*, std::less<>> by_tag;
  for (size_t i = 0; i < built.size(); ++i) {
    // emplace refuses a tag that is already there, so the error names the later of the two. With 2
    // outbounds, i = 3 is reported as endpoints[1].
    if (by_tag.emplace(built[i]->tag(), built[i].get()).second) continue;
    // Built in the order of the document: the outbounds, then the endpoints.
    std::string at = i < options.outbounds.size() ? fmt::format("outbounds[{}].tag", i)
                                                  : fmt::format("endpoints[{}].tag", i - options.outbounds.size());
    return fail(fmt::format("{}: duplicate outbound tag: {}", at, built[i]->tag()));
  }
  for (const auto& o : built) {
    // Done for all outbounds before the sort, because visit uses the result of find without
    // testing it.
    for (const auto& d : o->dependencies()) {
      if (by_tag.find(d) == by_tag.end()) return fail(fmt::format("outbound {}: dependency not found: {}", o->tag(), d));
    }
  }
  // Depth-first order with cycle detection; the path is kept to name the cycle.
  std::map<std::string, int, std::less<>> state;  // 1 = on the path, 2 = done
  std::vector<std::string> path;
  std::string cycle;
  // Appends an outbound to ordered_ after everything it depends on: if A needs B, visiting A first
  // visits and appends B, then appends A. False means a cycle, and the callers stop at once with
  // its text in cycle.
  std::function<bool(Outbound*)> visit = [&](Outbound* o) -> bool {
    int& st = state[o->tag()];
    if (st == 2) return true;
    if (st == 1) {
      // Begins at the repeated tag and leaves out what merely led to it: with X, A, B on the path
      // and B needing A, the text is A -> B -> A.
      auto it = std::find(path.begin(), path.end(), o->tag());
      for (; it != path.end(); ++it) cycle += *it + " -> ";
      cycle += o->tag();
      return false;
    }
    st = 1;
    path.push_back(o->tag());
    for (const auto& d : o->dependencies()) {
      if (!visit(by_tag.find(d)->second)) return false;
    }
    path.pop_back();
    state[o->tag()] = 2;
    // visit has only a bare pointer, so the owning shared_ptr is sought in built.
    for (const auto& b : built) {
      if (b.get() == o) m->ordered_.push_back(b);
    }
    return true;
  };
  for (const auto& o : built) {
    if (!visit(o.get())) return fail(fmt::format("outbound dependency cycle: {}", cycle));
  }
  // Has to come before the lookup of route.final, as find reads by_tag_.
  m->by_tag_ = std::move(by_tag);
  // The default is the first in the order of the document, not in the sorted order.
  m->default_ = built.front().get();
  if (options.route && !options.route->final.empty()) {
    m->default_ = m->find(options.route->final);
    if (m->default_ == nullptr) return fail(fmt::format("route.final: default outbound not found: {}", options.route->final));
  }
  return m;
}

Outbound* OutboundManager::find(std::string_view tag) const {
  auto it = by_tag_.find(tag);
  return it == by_tag_.end() ? nullptr : it->second;
}

// Runs one stage over all outbounds, dependencies first, and stops at the first failure.
Status OutboundManager::start(Stage stage, CloseList& closers) {
  for (const auto& o : ordered_) {
    auto s = o->start(stage, closers);
    if (!s) return fail(fmt::format("{} outbound/{}[{}]: {}", stage_name(stage), o->type(), o->tag(), s.error()));
  }
  return {};
}

// Goes backwards so that an outbound closes before those it depends on. A failure does not keep
// the others from closing, and the first error is returned.
Status OutboundManager::close() {
  Status first;
  for (auto it = ordered_.rbegin(); it != ordered_.rend(); ++it) {
    auto s = (*it)->close();
    if (!s && first) first = std::move(s);
  }
  return first;
}

// ---- direct, block ----

DirectOutbound::DirectOutbound(ServiceContext& ctx, std::string tag, const DialerOptions& options)
    : Outbound("direct", std::move(tag),
               options.network == "tcp"   ? static_cast<uint8_t>(Network::tcp)
               : options.network == "udp" ? static_cast<uint8_t>(Network::udp)
                                          : kNetworkBoth,
               options.detour.empty() ? std::vector<std::string>{} : std::vector<std::string>{options.detour}),
      dialer_(ctx, options) {}

// The constructor names the detour as a dependency, so the manager has checked that it exists and
// starts it earlier in the same stage.
Status DirectOutbound::start(Stage stage, CloseList&) { return stage == Stage::start ? dialer_.resolve() : Status{}; }

task<Result<StreamPtr>> DirectOutbound::dial(Metadata& m) {
  if (!supports(Network::tcp)) co_return fail(fmt::format("{}: TCP is not enabled", tag()));
  co_return co_await dialer_.dial_tcp(m, m.destination);
}

task<Result<PacketConnPtr>> DirectOutbound::listen_packet(Metadata& m) {
  if (!supports(Network::udp)) co_return fail(fmt::format("{}: UDP is not enabled", tag()));
  co_return co_await dialer_.listen_udp(m);
}

// Refuses without touching the network, and the caller gets an error rather than a silent drop.
task<Result<StreamPtr>> BlockOutbound::dial(Metadata&) { co_return fail("blocked"); }
task<Result<PacketConnPtr>> BlockOutbound::listen_packet(Metadata&) { co_return fail("blocked"); }

// ---- selector ----

SelectorOutbound::SelectorOutbound(ServiceContext& ctx, std::string tag, SelectorOptions options)
    : Outbound("selector", std::move(tag), kNetworkBoth, options.outbounds), ctx_(ctx), options_(std::move(options)) {}

// Turns the tags into pointers and picks the first choice: the cached tag if it is still in the
// list, else default_tag, else the first entry. The factory in register_builtin_outbounds refuses
// an empty list, which front() relies on.
Status SelectorOutbound::start(Stage stage, CloseList&) {
  if (stage != Stage::start) return {};
  for (const auto& t : options_.outbounds) {
    Outbound* o = ctx_.outbounds().find(t);
    if (o == nullptr) return fail(fmt::format("outbound not found: {}", t));
    members_.push_back(o);
  }
  std::string pick;
  if (const auto& cache = ctx_.cache_file()) pick = cache->load_selected(tag());
  if (std::find(options_.outbounds.begin(), options_.outbounds.end(), pick) == options_.outbounds.end()) {
    pick = options_.default_tag.empty() ? options_.outbounds.front() : options_.default_tag;
  }
  std::lock_guard lock(mu_);
  selected_ = ctx_.outbounds().find(pick);
  return {};
}

// The lock covers only the copy of the pointer. Callers dial after releasing it, so a switch does
// not wait for a slow connection.
Outbound* SelectorOutbound::selected() const {
  std::lock_guard lock(mu_);
  return selected_;
}

std::string SelectorOutbound::now() const {
  Outbound* o = selected();
  return o == nullptr ? std::string() : o->tag();
}

// Puts the inner tags first: if selector A has chosen selector B, B's tag comes before A's.
void SelectorOutbound::append_chain(std::vector<std::string>& chain) const {
  if (Outbound* o = selected()) o->append_chain(chain);
  chain.push_back(tag());
}

// New dials use the chosen member at once, while running ones keep theirs unless
// interrupt_exist_connections is set.
bool SelectorOutbound::select(const std::string& t) {
  Outbound* pick = nullptr;
  for (Outbound* o : members_) {
    if (o->tag() == t) pick = o;
  }
  if (pick == nullptr) return false;
  {
    std::lock_guard lock(mu_);
    // Choosing the current member again succeeds without writing the cache or closing connections.
    if (selected_ == pick) return true;
    selected_ = pick;
  }
  // The lock is released by now, so neither the cache write nor the closing of connections holds
  // up a dial. The choice stands even if storing it fails.
  if (const auto& cache = ctx_.cache_file()) (void)cache->store_selected(tag(), t);
  if (options_.interrupt_exist_connections) ctx_.connections().close_through(tag());
  return true;
}

task<Result<StreamPtr>> SelectorOutbound::dial(Metadata& m) {
  // Read once for both the test and the call, since a second reading could give another member
  // after a switch.
  Outbound* o = selected();
  if (o == nullptr) co_return fail(fmt::format("{}: no selected outbound", tag()));
  co_return co_await o->dial(m);
}

task<Result<PacketConnPtr>> SelectorOutbound::listen_packet(Metadata& m) {
  Outbound* o = selected();
  if (o == nullptr) co_return fail(fmt::format("{}: no selected outbound", tag()));
  co_return co_await o->listen_packet(m);
}

// Each type brings two functions: one reads the configuration into an options record, the other
// builds the outbound from it. The casts are unchecked and rely on the record coming from the same
// entry's reader.
void register_builtin_outbounds(Registries& r) {
  r.outbounds.add(
      "direct",
      [](Object& o) {
        auto rec = std::make_shared<DirectOptions>();
        read_dialer_options(o, rec->dial);
        return rec;
      },
      [](ServiceContext& ctx, const std::string& tag, const OptionsRecord& rec) -> Result<std::shared_ptr<Outbound>> {
        return std::shared_ptr<Outbound>(
            std::make_shared<DirectOutbound>(ctx, tag, static_cast<const DirectOptions&>(rec).dial));
      });
  r.outbounds.add(
      "block",
      [](Object& o) {
        auto rec = std::make_shared<DirectOptions>();
        read_dialer_options(o, rec->dial);
        return rec;
      },
      [](ServiceContext&, const std::string& tag, const OptionsRecord&) -> Result<std::shared_ptr<Outbound>> {
        return std::shared_ptr<Outbound>(std::make_shared<BlockOutbound>(tag));
      });
  r.outbounds.add(
      "selector",
      [](Object& o) {
        auto rec = std::make_shared<SelectorOptions>();
        rec->outbounds = o.strings("outbounds");
        rec->default_tag = o.string("default");
        rec->interrupt_exist_connections = o.boolean("interrupt_exist_connections");
        return rec;
      },
      [](ServiceContext& ctx, const std::string& tag, const OptionsRecord& rec) -> Result<std::shared_ptr<Outbound>> {
        const auto& o = static_cast<const SelectorOptions&>(rec);
        // Only the list itself can be checked here, as other outbounds may not be built yet;
        // whether the tags exist is left to the manager's dependency check.
        if (o.outbounds.empty()) return fail("missing tags");
        if (!o.default_tag.empty() &&
            std::find(o.outbounds.begin(), o.outbounds.end(), o.default_tag) == o.outbounds.end()) {
          return fail(fmt::format("default outbound not found: {}", o.default_tag));
        }
        return std::shared_ptr<Outbound>(std::make_shared<SelectorOutbound>(ctx, tag, o));
      });
}

}  // namespace zv::engine
