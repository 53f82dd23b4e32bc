/*
 * Creates a TUN device and gives it its link state, addresses, policy rules and default routes,
 * then finds and deletes those rules and routes again. Apart from the device's ioctl calls, the
 * work is rtnetlink requests: a Message is built from a fixed body plus attributes, and exchange
 * sends it and reads the kernel's answer. Clean-up keeps no list of what was added. find_ours
 * scans the kernel's tables and recognises rules by protocol tag and priority range, and routes by
 * table number, so callers must pass the same numbers to the add and remove calls.
 */
#include "engine/base/netlink.hpp"

#include <fcntl.h>
#include <linux/fib_rules.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>

#include <fmt/format.h>

namespace zv::engine::netlink {

namespace {

std::string errno_text(int e) { return std::strerror(e); }

// Owns one rtnetlink descriptor and closes it on destruction, hence no copying. The constructor
// reports nothing: a failed open leaves a negative descriptor, which exchange turns into an error.
class Socket {
 public:
  Socket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_;
};

// A netlink request in one owned buffer: header, fixed body, then attributes. nlmsg_len marks
// where the message ends, and each attribute is appended there.
class Message {
 public:
  Message(uint16_t type, uint16_t flags, const void* body, size_t len) {
    // The resize also zero-fills, so the padding after the body never carries stray bytes to the
    // kernel.
    buf_.resize(NLMSG_SPACE(len));
    auto* h = header();
    h->nlmsg_type = type;
    h->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
    h->nlmsg_seq = 1;
    std::memcpy(buf_.data() + NLMSG_HDRLEN, body, len);
    h->nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(len));
  }
  // A message as the kernel sent it, resent with another type.
  Message(const nlmsghdr* original, uint16_t type, uint16_t flags) {
    // Copies the bytes, because the original lies in a receive buffer that the next recv
    // overwrites. Keeping every attribute the kernel reported makes a delete name exactly that
    // rule or route.
    buf_.assign(reinterpret_cast<const uint8_t*>(original), reinterpret_cast<const uint8_t*>(original) + original->nlmsg_len);
    header()->nlmsg_type = type;
    header()->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
    // The dumped message carries the port number of the socket that received it; a request starts
    // with zero here.
    header()->nlmsg_pid = 0;
  }
  void attr(uint16_t type, const void* data, size_t len) {
    // Attributes start on 4-byte boundaries. After a 12-byte body the message is 28 bytes long, so
    // a u32 attribute goes at 28 and takes 8, giving 36. A one-byte value records rta_len 5 but
    // still takes 8.
    size_t at = NLMSG_ALIGN(header()->nlmsg_len);
    buf_.resize(at + RTA_SPACE(len));
    // The resize may have moved the buffer, so the attribute pointer is taken only now, and
    // header() is fetched afresh at each use.
    auto* a = reinterpret_cast<rtattr*>(buf_.data() + at);
    a->rta_type = type;
    a->rta_len = static_cast<uint16_t>(RTA_LENGTH(len));
    std::memcpy(RTA_DATA(a), data, len);
    header()->nlmsg_len = static_cast<uint32_t>(at + RTA_SPACE(len));
  }
  void u32(uint16_t type, uint32_t v) { attr(type, &v, sizeof v); }
  void address(uint16_t type, const ip_address& a) {
    if (a.is_v4()) {
      auto b = a.to_v4().to_bytes();
      attr(type, b.data(), b.size());
    } else {
      auto b = a.to_v6().to_bytes();
      attr(type, b.data(), b.size());
    }
  }
  [[nodiscard]] const std::vector<uint8_t>& bytes() const { return buf_; }

 private:
  nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }
  std::vector<uint8_t> buf_;
};

// Sends a request and reads until its acknowledgement (or, for dumps, the end), handing every other
// message to `each`.
Status exchange(Socket& s, const Message& m, const std::function<void(const nlmsghdr*)>& each = {}) {
  // Success is an empty Status. The whole exchange blocks the calling thread until the kernel has
  // answered.
  if (s.fd() < 0) return fail(fmt::format("netlink socket: {}", errno_text(errno)));
  // The port number stays zero, which addresses the kernel itself.
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  const auto& b = m.bytes();
  if (::sendto(s.fd(), b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
    return fail(fmt::format("netlink send: {}", errno_text(errno)));
  }
  std::vector<uint8_t> buf(1 << 16);
  // A dump can arrive as many datagrams with several messages in each, so only an end marker or an
  // error message finishes the loop. The pointer given to `each` is valid just for that call, as
  // the buffer is reused.
  for (;;) {
    ssize_t n = ::recv(s.fd(), buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("netlink receive: {}", errno_text(errno)));
    }
    auto left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return {};
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        // An acknowledgement is an error message with code 0; real failures carry a negative
        // errno.
        if (e->error == 0) return {};
        // The text stays bare, with no prefix, because remove_ours compares it with
        // errno_text(ESRCH) and errno_text(ENOENT).
        return fail(errno_text(-e->error));
      }
      if (each) each(h);
    }
  }
}

int family_of(const ip_address& a) { return a.is_v4() ? AF_INET : AF_INET6; }

// Calls `f` for each attribute behind a fixed body of `body` bytes. With a 12-byte rtmsg, a
// 60-byte message leaves 60 - 28 = 32 bytes of attributes. A message too short for any gives a
// length that RTA_OK refuses, so `f` is not called.
template <class F>
void for_attrs(const nlmsghdr* h, size_t body, F f) {
  auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const uint8_t*>(NLMSG_DATA(h)) + NLMSG_ALIGN(body));
  int len = static_cast<int>(h->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(NLMSG_ALIGN(body)));
  for (; RTA_OK(a, len); a = RTA_NEXT(a, len)) f(a);
}

// Delete requests ready to send, one for each rule or route found.
struct Found {
  std::vector<Message> rules, routes;
};

// Scans both address families and only builds the deletes, so counting and removing share one
// definition of what is ours. Either list failing fails the whole scan.
Result<Found> find_ours(uint32_t first, uint32_t last, uint32_t table) {
  Found found;
  Socket s;
  for (int family : {AF_INET, AF_INET6}) {
    fib_rule_hdr rh{};
    rh.family = static_cast<uint8_t>(family);
    auto r = exchange(s, Message(RTM_GETRULE, NLM_F_DUMP, &rh, sizeof rh), [&](const nlmsghdr* h) {
      if (h->nlmsg_type != RTM_NEWRULE) return;
      // These stay zero when the kernel leaves the attribute out.
      uint32_t priority = 0;
      uint8_t protocol = 0;
      for_attrs(h, sizeof(fib_rule_hdr), [&](const rtattr* a) {
        if (a->rta_type == FRA_PRIORITY && RTA_PAYLOAD(a) >= 4) std::memcpy(&priority, RTA_DATA(a), 4);
        if (a->rta_type == FRA_PROTOCOL && RTA_PAYLOAD(a) >= 1) protocol = *static_cast<const uint8_t*>(RTA_DATA(a));
      });
      // Both ends of the priority range are included. The protocol tag, set by add_rule, spares
      // rules of others that fall in the same range.
      if (protocol == kProtocol && priority >= first && priority <= last) {
        found.rules.emplace_back(h, RTM_DELRULE, NLM_F_ACK);
      }
    });
    if (!r) return fail(fmt::format("list rules: {}", r.error()));
    rtmsg rm{};
    rm.rtm_family = static_cast<uint8_t>(family);
    auto rr = exchange(s, Message(RTM_GETROUTE, NLM_F_DUMP, &rm, sizeof rm), [&](const nlmsghdr* h) {
      if (h->nlmsg_type != RTM_NEWROUTE) return;
      const auto* m = static_cast<const rtmsg*>(NLMSG_DATA(h));
      // The header field has only 8 bits, so a table number above 255 arrives in RTA_TABLE, which
      // takes precedence when present.
      uint32_t t = m->rtm_table;
      for_attrs(h, sizeof(rtmsg), [&](const rtattr* a) {
        if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= 4) std::memcpy(&t, RTA_DATA(a), 4);
      });
      // The table number alone decides, whatever protocol the route carries, so the table must not
      // be shared with other software.
      if (t == table) found.routes.emplace_back(h, RTM_DELROUTE, NLM_F_ACK);
    });
    if (!rr) return fail(fmt::format("list routes: {}", rr.error()));
  }
  return found;
}

}  // namespace

std::string Prefix::to_string() const { return fmt::format("{}/{}", address.to_string(), length); }

Prefix Prefix::network() const {
  if (address.is_v4()) {
    uint32_t a = address.to_v4().to_uint();
    // Length 0 needs its own case, since shifting a 32-bit value by 32 is undefined. Length 24
    // shifts by 8 and gives 0xffffff00. The length must not exceed 32; parse_prefix enforces that
    // for parsed text.
    uint32_t mask = length == 0 ? 0 : ~uint32_t{0} << (32 - length);
    return Prefix{asio::ip::address_v4(a & mask), length};
  }
  auto b = address.to_v6().to_bytes();
  for (unsigned i = 0; i < 16; ++i) {
    // Counts the leading bits kept in this byte. For length 20, bytes 0 and 1 keep 8, byte 2 keeps
    // 4 (mask 0xf0), and the rest become zero.
    unsigned keep = length > i * 8 ? std::min(8U, length - i * 8) : 0;
    b[i] = static_cast<uint8_t>(b[i] & (keep == 0 ? 0 : 0xff << (8 - keep)));
  }
  return Prefix{asio::ip::address_v6(b), length};
}

// Masks both sides to the same length, so this prefix may itself carry host bits. Families never
// match each other: an IPv4-mapped IPv6 address has to go through unmap first.
bool Prefix::contains(const ip_address& a) const {
  if (a.is_v4() != address.is_v4()) return false;
  return Prefix{a, length}.network().address == network().address;
}

// Without a slash the prefix covers the single address, 32 or 128 bits. Host bits are kept as
// written; network() clears them.
std::optional<Prefix> parse_prefix(std::string_view text) {
  auto slash = text.find('/');
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(text.substr(0, slash)), ec);
  if (ec) return std::nullopt;
  unsigned max = a.is_v4() ? 32 : 128;
  unsigned len = max;
  if (slash != std::string_view::npos) {
    auto digits = text.substr(slash + 1);
    auto [p, e] = std::from_chars(digits.data(), digits.data() + digits.size(), len);
    // The digits must be used up entirely, so an empty length, trailing characters, an overflow or
    // a length beyond the family's maximum gives no prefix.
    if (digits.empty() || e != std::errc() || p != digits.data() + digits.size() || len > max) return std::nullopt;
  }
  return Prefix{a, len};
}

// On success the descriptor leaves in the handle; each failure after the open closes it. The
// device is not made persistent, so it lasts only while a descriptor holds it.
Result<TunHandle> open_tun(const std::string& name) {
  // At most 15 bytes fit, leaving room for the terminating zero that the cleared ifreq supplies.
  if (name.size() >= IFNAMSIZ) return fail(fmt::format("interface name too long: {}", name));
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("open /dev/net/tun: {}", errno_text(errno)));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return fail(fmt::format("create tun {}: {}", name, errno_text(e)));
  }
  TunHandle h;
  h.fd = fd;
  int header = static_cast<int>(kVnetHeader);
  if (::ioctl(fd, TUNSETVNETHDRSZ, &header) != 0) {
    int e = errno;
    ::close(fd);
    return fail(fmt::format("tun {}: header size: {}", name, errno_text(e)));
  }
  // Offload is optional: a refusal is recorded, not treated as a failure. When it is on, reads may
  // return large unsegmented TCP packets, described by the header in front of each.
  h.offload = ::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) == 0;
  // The kernel writes back the name it really used, which differs from the request when that was a
  // pattern such as "tun%d".
  h.name.assign(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
  ifreq q{};
  std::memcpy(q.ifr_name, h.name.data(), h.name.size());
  // The index query needs some socket to go through; this one carries no traffic.
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0 || ::ioctl(s, SIOCGIFINDEX, &q) != 0) {
    int e = errno;
    if (s >= 0) ::close(s);
    ::close(fd);
    return fail(fmt::format("index of {}: {}", h.name, errno_text(e)));
  }
  ::close(s);
  h.index = q.ifr_ifindex;
  return h;
}

Status set_link(int index, unsigned mtu, bool up) {
  ifinfomsg ii{};
  ii.ifi_family = AF_UNSPEC;
  ii.ifi_index = index;
  // The change mask limits the request to the up flag, leaving the link's other flags alone.
  ii.ifi_change = IFF_UP;
  ii.ifi_flags = up ? IFF_UP : 0;
  Message m(RTM_NEWLINK, NLM_F_ACK, &ii, sizeof ii);
  m.u32(IFLA_MTU, mtu);
  Socket s;
  if (auto r = exchange(s, m); !r) return fail(fmt::format("set link: {}", r.error()));
  return {};
}

Status add_address(int index, const Prefix& p) {
  ifaddrmsg ia{};
  ia.ifa_family = static_cast<uint8_t>(family_of(p.address));
  ia.ifa_prefixlen = static_cast<uint8_t>(p.length);
  ia.ifa_index = static_cast<uint32_t>(index);
  // With the replace flag, adding the same address again succeeds.
  Message m(RTM_NEWADDR, NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE, &ia, sizeof ia);
  m.address(IFA_LOCAL, p.address);
  m.address(IFA_ADDRESS, p.address);
  // Nothing else can hold an address on a point-to-point device: no duplicate detection, so the
  // address is usable at once.
  if (!p.is_v4()) m.u32(IFA_FLAGS, IFA_F_NODAD);
  Socket s;
  if (auto r = exchange(s, m); !r) return fail(fmt::format("add address {}: {}", p.to_string(), r.error()));
  return {};
}

// Unlike addresses and routes, a rule is added exclusively: an identical one already present makes
// this fail. A destination must belong to the rule's family.
Status add_rule(const RouteRule& r) {
  fib_rule_hdr rh{};
  rh.family = static_cast<uint8_t>(r.family);
  rh.action = r.action == RuleAction::lookup ? FR_ACT_TO_TBL : FR_ACT_UNREACHABLE;
  if (r.to) rh.dst_len = static_cast<uint8_t>(r.to->length);
  Message m(RTM_NEWRULE, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, &rh, sizeof rh);
  m.u32(FRA_PRIORITY, r.priority);
  if (r.action == RuleAction::lookup) m.u32(FRA_TABLE, r.table);
  if (r.to) m.address(FRA_DST, r.to->network().address);
  // The attribute includes the terminating zero.
  if (!r.out_interface.empty()) m.attr(FRA_OIFNAME, r.out_interface.c_str(), r.out_interface.size() + 1);
  uint8_t proto = kProtocol;
  m.attr(FRA_PROTOCOL, &proto, 1);
  Socket s;
  if (auto e = exchange(s, m); !e) return fail(fmt::format("add rule {}: {}", r.priority, e.error()));
  return {};
}

Status add_default_route(int family, uint32_t table, int index) {
  rtmsg rm{};
  rm.rtm_family = static_cast<uint8_t>(family);
  // The table number goes in an attribute because this field holds only 8 bits. No destination is
  // given, and that makes it the default route; link scope fits a route with no gateway.
  rm.rtm_table = RT_TABLE_UNSPEC;
  rm.rtm_protocol = kProtocol;
  rm.rtm_scope = RT_SCOPE_LINK;
  rm.rtm_type = RTN_UNICAST;
  Message m(RTM_NEWROUTE, NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE, &rm, sizeof rm);
  m.u32(RTA_TABLE, table);
  m.u32(RTA_OIF, static_cast<uint32_t>(index));
  Socket s;
  if (auto e = exchange(s, m); !e) return fail(fmt::format("add default route: {}", e.error()));
  return {};
}

Result<Leftovers> count_ours(uint32_t first, uint32_t last, uint32_t table) {
  auto f = find_ours(first, last, table);
  if (!f) return std::move(f).take_error();
  return Leftovers{f->rules.size(), f->routes.size()};
}

// Tries every entry even after failures and joins their texts. Rules go first, so they stop
// steering look-ups to the table before its routes disappear. The counts returned are of entries
// found, including those that vanished before their delete.
Result<Leftovers> remove_ours(uint32_t first, uint32_t last, uint32_t table) {
  auto f = find_ours(first, last, table);
  if (!f) return std::move(f).take_error();
  Socket s;
  std::string errors;
  for (const auto* list : {&f->rules, &f->routes}) {
    for (const auto& m : *list) {
      auto r = exchange(s, m);
      // Gone already (the device went and took its routes with it) is what we wanted.
      if (!r && r.error() != errno_text(ESRCH) && r.error() != errno_text(ENOENT)) {
        errors += (errors.empty() ? "" : "; ") + r.error();
      }
    }
  }
  if (!errors.empty()) return fail(fmt::format("remove routes and rules: {}", errors));
  return Leftovers{f->rules.size(), f->routes.size()};
}

}  // namespace zv::engine::netlink
