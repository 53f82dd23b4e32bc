/*
 * Announces this device to an IPv4 multicast group and collects the announcements of others.
 * Beacon::start binds one receiving socket, sends a first announcement, then spawns a receiver and
 * a ticker that share one reference-counted Loop. Both run on the loop's strand, so its flags and
 * timers need no lock, and outside code must go through that strand to stop it. Stopping sets a
 * flag and breaks off the pending waits; dropping a Beacon only requests this, while shutdown also
 * waits for both coroutines to end.
 */
#include "beacon.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/await_on.hpp"
#include "discovery.hpp"

namespace lan_service::discovery {

namespace asio = boost::asio;
using asio::ip::address_v4;
using asio::ip::udp;

namespace {

void write_log(const LogFn& log, LogLevel level, const std::string& line) {
  if (log) log(level, line);
}

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

in_addr to_in_addr(const address_v4& a) {
  in_addr r{};
  r.s_addr = htonl(a.to_uint());
  return r;
}

sockaddr_in group_endpoint() {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kMulticastPort);
  to.sin_addr = to_in_addr(asio::ip::make_address_v4(kMulticastGroup));
  return to;
}

// Closes a raw descriptor on every way out.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

bool join_group(int fd, const address_v4& iface) {
  ip_mreq m{};
  m.imr_multiaddr = to_in_addr(asio::ip::make_address_v4(kMulticastGroup));
  m.imr_interface = to_in_addr(iface);
  return ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
}

std::vector<address_v4> interface_addresses() {
  std::vector<address_v4> out;
  auto list = usable_interfaces();
  if (!list) return out;
  for (const auto& i : list.value()) out.push_back(i.addr);
  return out;
}

}  // namespace

LanResult<udp::socket> bind_multicast(const asio::any_io_executor& ex, const LogFn& log) {
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return LanError::io(os_error(errno));
  int one = 1;
  // Both options must be set before bind; without them the port could not be shared with another
  // socket on this host that is already bound to it.
  if (::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
    return LanError::io(os_error(errno));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(kMulticastPort);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(s.fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return LanError::io(os_error(errno));

  std::size_t joined = 0;
  // Group membership belongs to an interface, so each address joins separately. A failure is
  // logged and the remaining addresses are still tried.
  for (const auto& a : interface_addresses()) {
    if (join_group(s.fd, a)) {
      ++joined;
    } else {
      write_log(log, LogLevel::Debug, fmt::format("网卡 {} 加入组播失败: {}", a.to_string(), os_error(errno)));
    }
  }
  // Nothing joined: let the system pick the interface; what it says is of no further use.
  if (joined == 0) (void)join_group(s.fd, address_v4::any());

  if (::setsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_LOOP, &one, sizeof one) != 0) return LanError::io(os_error(errno));
  udp::socket sock(ex);
  boost::system::error_code ec;
  // The socket takes the descriptor over only on success. Releasing the guard after the check
  // means that a failure here closes it through the guard, and a later error closes it through
  // sock, once in either case.
  sock.assign(udp::v4(), s.fd, ec);
  if (ec) return LanError::io(ec.message());
  s.release();
  sock.non_blocking(true, ec);
  if (ec) return LanError::io(ec.message());
  return sock;
}

void send_announce_all(const std::vector<address_v4>& addrs, std::string_view payload, const LogFn& log) {
  if (payload.empty()) return;
  auto to = group_endpoint();
  if (addrs.empty()) {
    Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (s.fd >= 0)
      (void)::sendto(s.fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return;
  }
  for (const auto& a : addrs) {
    // A fresh socket serves each address: IP_MULTICAST_IF chooses the outgoing interface, the bind
    // fixes the source address, and port 0 lets the system pick a port.
    Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int one = 1;
    in_addr ifaddr = to_in_addr(a);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = 0;
    from.sin_addr = ifaddr;
    bool sent = s.fd >= 0 && ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
                ::setsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr) == 0 &&
                ::bind(s.fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0 &&
                ::sendto(s.fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
                    static_cast<ssize_t>(payload.size());
    if (!sent)
      write_log(log, LogLevel::Debug, fmt::format("网卡 {} 组播发送失败: {}", a.to_string(), os_error(errno)));
  }
}

// What the loop owns while it runs. The receiver and the ticker are two coroutines on one strand;
// stopping closes the socket and cancels the tick, and `ended` wakes whoever waits in `shutdown`.
struct Beacon::Loop {
  Loop(asio::any_io_executor ex, udp::socket s)
      : strand(asio::make_strand(ex)), socket(std::move(s)), tick(strand), ended(strand) {
    ended.expires_at(asio::steady_timer::time_point::max());
  }
  asio::strand<asio::any_io_executor> strand;
  udp::socket socket;
  asio::steady_timer tick;
  asio::steady_timer ended;  // never expires; cancelled when both coroutines are done
  std::vector<address_v4> addrs;
  std::string announce_doc;
  std::string reply_doc;
  std::string local_fp;
  transport::DiscoveredSender tx;
  LogFn log;
  // Must equal the number of coroutines that start spawns, as the last one to end wakes shutdown.
  int running = 2;
  bool stopping = false;

  // On the strand.
  void stop() {
    if (stopping) return;
    stopping = true;
    boost::system::error_code ignored;
    socket.close(ignored);
    tick.cancel();
  }
  void coroutine_ended() {
    if (--running == 0) ended.cancel();
  }
};

namespace {

asio::awaitable<void> receive_loop(std::shared_ptr<Beacon::Loop> l) {
  std::vector<char> buf(65536);
  for (;;) {
    udp::endpoint src;
    auto [ec, n] = co_await l->socket.async_receive_from(asio::buffer(buf), src, asio::as_tuple(asio::use_awaitable));
    // Closing the socket completes the receive with an error, so the flag is tested first; other
    // errors just lead to the next receive.
    if (l->stopping) break;
    if (ec) continue;
    auto parsed = read_multicast_announce(std::string_view(buf.data(), n));
    if (!json_read::ok(parsed)) continue;
    const auto& a = std::get<0>(parsed);
    if (a.info.fingerprint == l->local_fp) continue;  // our own, looped back
    if (!src.address().is_v4()) continue;
    transport::Discovered d{a.info, asio::ip::tcp::endpoint(src.address(), a.info.port.value_or(kMulticastPort))};
    if (l->tx) l->tx(std::move(d));
    // reply_doc has announce set to false, so a device running this loop does not answer it in
    // turn and the exchange ends.
    if (a.announce) {
      auto [ignored, sent] = co_await l->socket.async_send_to(asio::buffer(l->reply_doc), src,
                                                               asio::as_tuple(asio::use_awaitable));
      (void)ignored;
      (void)sent;
      if (l->stopping) break;
    }
  }
  l->coroutine_ended();
}

asio::awaitable<void> tick_loop(std::shared_ptr<Beacon::Loop> l) {
  // The first announcement went out at start; the next one a period later, and so on without skipping.
  auto next = asio::steady_timer::clock_type::now();
  for (;;) {
    // Adding to the previous due time rather than to the current time keeps sending delays from
    // piling up: with period P and start T the ticks are due at T+P, T+2P, T+3P.
    next += kAnnouncePeriod;
    l->tick.expires_at(next);
    auto [ec] = co_await l->tick.async_wait(asio::as_tuple(asio::use_awaitable));
    // The timer may have expired just before stop ran, in which case ec is clear and the flag
    // alone ends the loop.
    if (l->stopping) break;
    if (ec) continue;
    send_announce_all(l->addrs, l->announce_doc, l->log);
  }
  l->coroutine_ended();
}

}  // namespace

LanResult<Beacon> Beacon::start(const asio::any_io_executor& ex, const protocol::DeviceInfo& info,
                                transport::DiscoveredSender tx, LogFn log) {
  auto sock = bind_multicast(ex, log);
  if (!sock) return sock.error();
  auto addrs = interface_addresses();
  if (addrs.empty()) {
    write_log(log, LogLevel::Warning, "未发现可用物理网卡，组播发现可能不可用，请改用手动添加");
  } else {
    std::string list;
    for (const auto& a : addrs) list += (list.empty() ? "" : ", ") + a.to_string();
    write_log(log, LogLevel::Info, fmt::format("组播发现网卡: [{}]", list));
  }
  Beacon b;
  b.announcement_ = protocol::MulticastAnnounce{info, true};
  b.addresses_ = addrs;
  auto l = std::make_shared<Loop>(ex, std::move(sock.value()));
  l->addrs = addrs;
  l->local_fp = info.fingerprint;
  l->announce_doc = write_json(b.announcement_);
  l->reply_doc = write_json(protocol::MulticastAnnounce{info, false});
  l->tx = std::move(tx);
  l->log = std::move(log);
  send_announce_all(l->addrs, l->announce_doc, l->log);
  // Each coroutine holds its own reference, so the Loop can outlive the Beacon until both have
  // ended.
  asio::co_spawn(l->strand, receive_loop(l), asio::detached);
  asio::co_spawn(l->strand, tick_loop(l), asio::detached);
  b.loop_ = std::move(l);
  return b;
}

Beacon& Beacon::operator=(Beacon&& other) noexcept {
  if (this != &other) {
    // The lambda keeps the old loop alive until the strand runs stop; the assignment itself does
    // not wait. The self check above prevents a beacon from stopping its own loop.
    if (loop_) asio::post(loop_->strand, [l = loop_] { l->stop(); });
    loop_ = std::move(other.loop_);
    announcement_ = std::move(other.announcement_);
    addresses_ = std::move(other.addresses_);
  }
  return *this;
}

Beacon::~Beacon() {
  if (loop_) asio::post(loop_->strand, [l = loop_] { l->stop(); });
}

namespace {

// On the loop's strand: stops it and waits until both of its coroutines have ended.
asio::awaitable<void> stop_and_wait(std::shared_ptr<Beacon::Loop> l) {
  l->stop();
  // coroutine_ended runs on the same strand, so it cannot slip between this test and the wait and
  // leave the wait without its wake-up.
  if (l->running > 0) {
    auto [ec] = co_await l->ended.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
}

}  // namespace

asio::awaitable<void> Beacon::shutdown() {
  // Moving the pointer out makes a second shutdown, and the destructor afterwards, find nothing to
  // do.
  auto l = std::move(loop_);
  if (!l) co_return;
  auto strand = l->strand;
  co_await zv::await_on(strand, stop_and_wait(std::move(l)));
}

}  // namespace lan_service::discovery
