#include "engine/base/netstack.hpp"

// GCC 12 at -O2 pairs Asio's coroutine-frame operator new (aligned_alloc) with its matching operator
// delete and wrongly reports them as mismatched (-Wmismatched-new-delete); the frames are freed correctly.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "engine/base/ip_packet.hpp"

extern "C" {
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
#include "lwip/udp.h"
#include "lwip/priv/tcp_priv.h"
}

#if LWIP_VERSION_MAJOR != 2 || LWIP_VERSION_MINOR < 1
#error "the user-space stack is written for lwIP 2.1"
#endif

namespace zv::engine::netstack {

namespace {

// The stack starts once per process, on first use, with its timer thread.
void start_stack() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::promise<void> ready;
    tcpip_init([](void* p) { static_cast<std::promise<void>*>(p)->set_value(); }, &ready);
    ready.get_future().wait();
  });
}

// Interfaces that sent packets during this thread's hold of the core lock and want to hear of it once
// the lock is let go, and whether an output call now running is one of them.
thread_local bool t_holding_lock = false;
thread_local bool t_flush_follows = false;
thread_local std::vector<std::shared_ptr<Interface::State>> t_flushes;

void take_flushes(std::vector<std::shared_ptr<Interface::State>>& out);

// Holds lwIP's core lock for a scope. Never held across a suspension, never taken twice by one thread.
// Letting it go calls the flush of every interface that sent packets meanwhile, outside the lock.
struct CoreLock {
  CoreLock() {
    LOCK_TCPIP_CORE();
    t_holding_lock = true;
  }
  ~CoreLock() {
    t_holding_lock = false;
    std::vector<std::shared_ptr<Interface::State>> flushes;
    if (!t_flushes.empty()) take_flushes(flushes);
    UNLOCK_TCPIP_CORE();
    run_flushes(flushes);
  }
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
  static void run_flushes(std::vector<std::shared_ptr<Interface::State>>& flushes);
};

ip_addr_t to_lwip(const ip_address& a) {
  ip_addr_t r{};
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    IP_ADDR4(&r, b[0], b[1], b[2], b[3]);
  } else {
    auto b = a.to_v6().to_bytes();
    std::memcpy(ip_2_ip6(&r)->addr, b.data(), 16);
    ip6_addr_clear_zone(ip_2_ip6(&r));
    IP_SET_TYPE_VAL(r, IPADDR_TYPE_V6);
  }
  return r;
}

ip_address from_lwip(const ip_addr_t& a) {
  if (IP_IS_V6_VAL(a)) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), ip_2_ip6(&a)->addr, 16);
    return unmap(asio::ip::address_v6(b));
  }
  asio::ip::address_v4::bytes_type b;
  uint32_t v = ip4_addr_get_u32(ip_2_ip4(&a));
  std::memcpy(b.data(), &v, 4);
  return asio::ip::address_v4(b);
}

boost::system::error_code code_of(err_t e, bool connected) {
  switch (e) {
    case ERR_RST:
      return connected ? asio::error::connection_reset : asio::error::connection_refused;
    case ERR_ABRT:
      return connected ? asio::error::connection_aborted : asio::error::timed_out;
    case ERR_CLSD:
      return asio::error::broken_pipe;
    case ERR_RTE:
      return asio::error::network_unreachable;
    case ERR_MEM:
    case ERR_BUF:
      return asio::error::no_buffer_space;
    default:
      return asio::error::connection_aborted;
  }
}

// Wakes one waiting coroutine on its event loop. `notify` may come from any thread; `wait` and the
// posted wake-up run on the event loop, so a notification after the waiter's last look at the state
// always finds it waiting (or marks it, when it comes first).
struct Signal {
  explicit Signal(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool notified = false;
  // A wake-up is on its way: more notifications before it runs need no post of their own.
  std::atomic<bool> posted{false};

  task<void> wait() {
    if (!notified) {
      timer.expires_at(asio::steady_timer::time_point::max());
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    notified = false;
  }
};

template <class Owner>
void post_wake(const std::shared_ptr<Owner>& o, Signal Owner::*which) {
  if ((o.get()->*which).posted.exchange(true)) return;
  asio::post(o->ex, [w = std::weak_ptr<Owner>(o), which] {
    if (auto s = w.lock()) {
      // Cleared first: a notification from here on posts again, and finds the waiter marked.
      (s.get()->*which).posted = false;
      (s.get()->*which).notified = true;
      (s.get()->*which).timer.cancel();
    }
  });
}

}  // namespace

struct TcpStream::Conn : std::enable_shared_from_this<TcpStream::Conn> {
  explicit Conn(asio::any_io_executor e) : ex(std::move(e)), readable(ex), writable(ex) {}
  asio::any_io_executor ex;
  Signal readable, writable;  // used on ex only
  // Under the core lock from here on.
  std::shared_ptr<Interface::State> owner;
  tcp_pcb* pcb = nullptr;
  std::deque<pbuf*> rx;
  size_t rx_offset = 0;
  bool eof = false, tx_shut = false, connected = false, closed = false, timed_out = false;
  size_t window = TCP_WND;  // the receive window, once the connection is made
  bool accepted = false;    // made by a peer's SYN, not by ours
  // A fast retransmit under way: the sequence number sent last when it began, and the acknowledgement
  // last seen since.
  bool recovering = false;
  uint32_t recover = 0, recovery_ack = 0;
  // What the window came down to when it began, and the window as last seen during it.
  tcpwnd_size_t recovery_ssthresh = 0, recovery_cwnd = 0;
  // When the segment at the acknowledgement went again, the duplicate acknowledgements counted then,
  // and the time such a segment took to be acknowledged (smoothed).
  std::chrono::steady_clock::time_point resent_at;
  u16_t resent_dupacks = 0;
  std::chrono::steady_clock::duration round_trip{};
  // Selective acknowledgements: what the peer holds beyond the acknowledgement, as it said (sorted
  // ranges of sequence numbers, apart), and the end of the last segment the recovery sent again.
  std::vector<std::pair<uint32_t, uint32_t>> sacked;
  uint32_t resent_to = 0;
  std::chrono::steady_clock::time_point resent_all_at;
  // Pacing: the round trip as measured here (smoothed; zero until the first measure), the end of the
  // segment being timed and when it left, the time the connection's next packet may leave, and its key
  // among the interface's flows (empty while not listed).
  std::chrono::steady_clock::duration srtt{}, rttvar{};
  bool timing = false;
  uint32_t timed_end = 0, sent_high = 0;  // the end of the segment timed, and of all data sent
  std::chrono::steady_clock::time_point timed_at, next_departure;
  std::string flow;
  // The retransmission timeout of a listed connection: when what it sent last made progress (its
  // acknowledgement moved, or it began sending after everything was acknowledged) and that
  // acknowledgement.
  std::chrono::steady_clock::time_point progress_at;
  uint32_t progress_ack = 0;
  // Timeouts since the acknowledgement last moved: each doubles the next (RFC 6298, 5.5).
  unsigned backoff = 0;
  // Acknowledgements of a listed connection: the number the last one sent carried (once one went) and
  // whether it repeated the one before, and one held back since it acknowledged little more, with the
  // time it goes at the latest.
  std::optional<uint32_t> ack_sent;
  bool sent_duplicate = false;
  std::string held_ack;
  uint32_t held_ack_number = 0;
  std::chrono::steady_clock::time_point held_ack_until;
  err_t error = ERR_OK;
  ip_address remote;
  uint16_t remote_port = 0;

  void wake_read() { post_wake(shared_from_this(), &Conn::readable); }
  void wake_write() { post_wake(shared_from_this(), &Conn::writable); }
  void wake() {
    wake_read();
    wake_write();
  }
};

struct Interface::State : std::enable_shared_from_this<Interface::State> {
  netif nif{};
  bool added = false;
  unsigned mtu = 1500;
  Output output;
  Flush flush;
  Wake wake;
  bool flush_pending = false;  // under the core lock: listed in the holding thread's flushes
  Limits limits;
  // Under the core lock.
  std::unordered_set<TcpStream::Conn*> conns;
  size_t udp_count = 0;
  uint64_t refused = 0;
  bool up = false;
  // While a batch of input runs, what the stack sends waits here, so that acknowledgements one batch
  // made redundant are dropped before they leave.
  bool holding = false;
  std::vector<std::string> held;
  // Pacing: connections by the bytes of their packets' addresses and ports, the packets held until
  // their time (each with how far ahead of it it may go, its connection's burst), and the earliest
  // time a wake is asked for.
  std::unordered_map<std::string, TcpStream::Conn*> flows;
  struct Paced {
    std::string packet;
    std::chrono::nanoseconds ahead;
  };
  std::multimap<std::chrono::steady_clock::time_point, Paced> paced;
  std::optional<std::chrono::steady_clock::time_point> wake_asked;
  // How late the owner's wakes come, smoothed.
  std::chrono::nanoseconds late{0};
  // No listed connection's retransmission timeout falls before this (none is pending without it).
  std::optional<std::chrono::steady_clock::time_point> timeouts_at;
  // No acknowledgement held back is due before this (none is held without it).
  std::optional<std::chrono::steady_clock::time_point> acks_at;
  // The window scale the SYNs of connections we open announce (lwIP's own at least).
  uint8_t rcv_scale = TCP_RCV_SCALE;

  ~State() {
    CoreLock lock;
    remove();
  }

  void remove() {
    if (added) {
      netif_remove(&nif);
      added = false;
    }
    up = false;
  }
};

namespace {

// Under the core lock: the pending flags go with the list, so that another thread's hold lists the
// interface again for its own packets.
void take_flushes(std::vector<std::shared_ptr<Interface::State>>& out) {
  out.swap(t_flushes);
  for (auto& s : out) s->flush_pending = false;
}

void CoreLock::run_flushes(std::vector<std::shared_ptr<Interface::State>>& flushes) {
  for (auto& s : flushes) s->flush();
  // An interface whose last owner was this list goes here, outside the lock its destructor takes.
  flushes.clear();
}

using Conn = TcpStream::Conn;

// The connection is no longer the interface's. Under the core lock.
void forget(Interface::State& s, Conn& c) {
  s.conns.erase(&c);
  if (c.flow.empty()) return;
  if (auto it = s.flows.find(c.flow); it != s.flows.end() && it->second == &c) s.flows.erase(it);
  c.flow.clear();
}

// The bytes of the addresses and ports of the packets the pcb sends, as they stand in them: source
// address, destination address, source port, destination port.
std::string flow_of(const tcp_pcb* p) {
  std::string k;
  for (const ip_addr_t* a : {&p->local_ip, &p->remote_ip}) {
    if (IP_IS_V6(a)) {
      k.append(reinterpret_cast<const char*>(ip_2_ip6(a)->addr), 16);
    } else {
      k.append(reinterpret_cast<const char*>(&ip_2_ip4(a)->addr), 4);
    }
  }
  for (u16_t port : {p->local_port, p->remote_port}) {
    k += static_cast<char>(port >> 8);
    k += static_cast<char>(port & 0xff);
  }
  return k;
}

// A connection just made is listed for pacing, on an interface that paces (one with a wake). Under the
// core lock.
void list_flow(Conn& c) {
  if (!c.owner->wake || c.pcb == nullptr) return;
  c.flow = flow_of(c.pcb);
  c.sent_high = c.pcb->snd_nxt;
  c.owner->flows[c.flow] = &c;
}

// Gives the connection's pcb back to lwIP: callbacks off, then a close (or a reset), and the pcb is
// not ours any more. Under the core lock.
void release_pcb(Conn& c, bool reset) {
  if (c.pcb != nullptr) {
    tcp_pcb* p = c.pcb;
    c.pcb = nullptr;
    tcp_arg(p, nullptr);
    tcp_recv(p, nullptr);
    tcp_sent(p, nullptr);
    tcp_err(p, nullptr);
    if (reset || tcp_close(p) != ERR_OK) tcp_abort(p);
  }
  if (c.owner) forget(*c.owner, c);
}

// Sizes the receive window of a connection just made: lwIP starts every pcb with its compiled window;
// with window scaling agreed the pcb takes up to what the scale can announce. Under the core lock.
void open_window(Conn& c) {
  tcp_pcb* p = c.pcb;
  // A connection of ours announced the scale of its window in its SYN (see rewrite_syn).
  if ((p->flags & TF_WND_SCALE) && !c.accepted) p->rcv_scale = c.owner->rcv_scale;
  size_t most = (p->flags & TF_WND_SCALE) ? size_t{0xffff} << p->rcv_scale : size_t{0xffff};
  size_t want = std::min(c.owner->limits.tcp_window, most) >> p->rcv_scale << p->rcv_scale;
  c.window = std::max<size_t>(TCP_WND_MAX(p), want);
  if (c.window > TCP_WND_MAX(p)) {
    p->rcv_wnd = static_cast<tcpwnd_size_t>(p->rcv_wnd + (c.window - TCP_WND_MAX(p)));
    tcp_update_rcv_ann_wnd(p);
  }
  const size_t send = std::min(c.owner->limits.tcp_send_buffer, size_t{TCP_SND_QUEUELEN} * p->mss);
  if (send > TCP_SND_BUF) p->snd_buf = static_cast<tcpwnd_size_t>(p->snd_buf + (send - TCP_SND_BUF));
}

// Sequence numbers in the order they are sent (RFC 9293's arithmetic modulo 2^32).
bool before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

// A block the peer holds, [left, right), joins the connection's record. Blocks at or below the
// acknowledgement (a duplicate the peer reports, RFC 2883) and beyond what was sent are left out.
constexpr size_t kMostSackedRanges = 64;

void add_sacked(Conn& c, uint32_t left, uint32_t right) {
  const tcp_pcb* p = c.pcb;
  if (!before(left, right) || !before(p->lastack, right) || before(p->snd_nxt, right)) return;
  if (before(left, p->lastack)) left = p->lastack;
  auto& r = c.sacked;
  auto at = std::find_if(r.begin(), r.end(), [&](const auto& x) { return !before(x.second, left); });
  // Every range from `at` that touches [left, right) merges into it.
  auto last = at;
  while (last != r.end() && !before(right, last->first)) {
    if (before(last->first, left)) left = last->first;
    if (before(right, last->second)) right = last->second;
    ++last;
  }
  if (at == last && r.size() >= kMostSackedRanges) return;
  r.insert(r.erase(at, last), {left, right});
}

// Forgets what the acknowledgement has passed.
void prune_sacked(Conn& c) {
  auto& r = c.sacked;
  const uint32_t ack = c.pcb->lastack;
  r.erase(r.begin(), std::find_if(r.begin(), r.end(), [&](const auto& x) { return before(ack, x.second); }));
  if (!r.empty() && before(r.front().first, ack)) r.front().first = ack;
}

// Sends one segment of the unacknowledged queue again (the one after `prev`, or the first), through
// lwIP's own output so that it carries the current acknowledgement and window: alone, and whatever
// the congestion window, as it was in flight already. lwIP puts it back in its place among the
// unacknowledged. Returns whether it went.
bool resend_segment(tcp_pcb* p, tcp_seg* prev, tcp_seg* g) {
  if (g->p->ref != 1) return false;  // the interface still has it (lwIP's "busy")
  tcp_seg*& link = prev != nullptr ? prev->next : p->unacked;
  link = g->next;
  tcp_seg* const unsent = p->unsent;
#if TCP_OVERSIZE
  const auto oversize = p->unsent_oversize;
#endif
  const tcpwnd_size_t cwnd = p->cwnd;
  g->next = nullptr;
  p->unsent = g;
  p->cwnd = std::numeric_limits<tcpwnd_size_t>::max();
  tcp_output(p);
  p->cwnd = cwnd;
  const bool sent = p->unsent != g;
  if (!sent) {
    // Outside the peer's window now: back where it was.
    tcp_seg*& again = prev != nullptr ? prev->next : p->unacked;
    g->next = again;
    again = g;
  }
  p->unsent = unsent;
#if TCP_OVERSIZE
  p->unsent_oversize = oversize;
#endif
  return sent;
}

uint32_t sacked_bytes(const Conn& c) {
  uint32_t n = 0;
  for (const auto& [left, right] : c.sacked) n += right - left;
  return n;
}

// During a recovery, what the peer holds has left the path, but lwIP counts its window from the
// acknowledgement: the window takes those bytes in too, so that new segments go as the blocks tell
// of arrivals (RFC 6675's pipe), however few acknowledgements carry them.
void count_out_sacked(Conn& c) {
  if (c.sacked.empty()) return;
  tcp_pcb* p = c.pcb;
  p->cwnd = static_cast<tcpwnd_size_t>(std::min<uint64_t>(uint64_t{p->ssthresh} + sacked_bytes(c), 0xffffffffu >> 2));
  tcp_output(p);
}

// How long a segment sent again may go unacknowledged while later ones arrive, before it is taken for
// lost once more: two round trips (or the connection's timeout without its floor, if longer), or this
// before any measure.
constexpr std::chrono::milliseconds kFirstResendPatience{20}, kLeastResendPatience{2};

std::chrono::steady_clock::duration resend_patience(const Conn& c) {
  using D = std::chrono::steady_clock::duration;
  // On an interface that paces, the connection's own measure of its round trip (a recovery's spans
  // stalls as well).
  if (c.srtt.count() != 0) return std::max<D>({2 * c.srtt, c.srtt + 4 * c.rttvar, kLeastResendPatience});
  return c.round_trip.count() == 0 ? D(kFirstResendPatience) : std::max<D>(2 * c.round_trip, kLeastResendPatience);
}

void note_timeout(Interface::State& s, std::chrono::steady_clock::time_point at);

// During a recovery, each segment the peer's blocks show lost goes again: one the peer does not hold
// with three segments' worth it holds beyond (RFC 6675's rule, since a path that reorders that much is
// rare), in order from the acknowledgement on. Each goes once; what went and is still missing after
// the recovery's patience was lost again (the socket that dropped it still full) and goes once more,
// rather than wait for the timeout.
void resend_lost(Conn& c, std::chrono::steady_clock::time_point now) {
  tcp_pcb* p = c.pcb;
  prune_sacked(c);
  if (c.sacked.empty()) return;
  if (now - c.resent_all_at > resend_patience(c)) {
    c.resent_to = p->lastack;
    c.resent_all_at = now;
  }
  const uint32_t enough = 3u * p->mss;
  tcp_seg* prev = nullptr;
  for (tcp_seg* g = p->unacked; g != nullptr; prev = g, g = g->next) {
    const uint32_t start = lwip_ntohl(g->tcphdr->seqno), end = start + TCP_TCPLEN(g);
    if (before(start, c.resent_to)) continue;
    uint32_t beyond = 0;
    bool held = false;
    for (const auto& [left, right] : c.sacked) {
      if (!before(start, right)) continue;
      beyond += right - (before(left, start) ? start : left);
      held |= !before(start, left) && !before(right, end);
    }
    if (beyond < enough) return;  // the segments after it have less beyond them still
    if (held) continue;
    if (!resend_segment(p, prev, g)) return;
    c.resent_to = end;
  }
}

// lwIP has no selective acknowledgements and ends a fast retransmit at the first acknowledgement that
// moves, so of several segments lost from one window only the first is sent again at once; each further
// one waited for the retransmission timer (half a second and more), which a burst of drops at a full
// receive buffer turns into seconds of stall. Leaving the retransmit there also set the window back to
// what the loss left, less than what was still unacknowledged beyond the next hole (segments that had
// arrived out of order), so nothing new went out for a round trip per hole and the path ran dry. Here
// a window's losses are one recovery, as in NewReno (RFC 6582): each acknowledgement that moves but
// stops short of what was in flight when it began names the next lost segment, which goes again at
// once, and the recovery goes on with the grown window less what that acknowledgement took, one segment
// added back. With selective acknowledgements agreed, the blocks name every lost segment at once
// (resend_lost) and the partial acknowledgements find them sent already. Under the core lock, after a
// batch of input (a retransmit and the acknowledgement of it are a round trip apart).
void repair_losses(Interface::State& s) {
  const auto now = std::chrono::steady_clock::now();
  for (Conn* c : s.conns) {
    tcp_pcb* p = c->pcb;
    // After the retransmission timer lwIP sends everything in flight again itself. The timer ends a
    // recovery: its fast-recovery flag, which a recovery keeps set here, goes too, or the next
    // acknowledgement that moves would set the window to the threshold instead of growing it from one
    // segment.
    if (p == nullptr || p->unacked == nullptr || (p->flags & TF_RTO) != 0) {
      if (p != nullptr && c->recovering && (p->flags & TF_RTO) != 0) tcp_clear_flags(p, TF_INFR);
      c->recovering = false;
      c->sacked.clear();
      continue;
    }
    bool retransmitting = (p->flags & TF_INFR) != 0;
    if (c->recovering && static_cast<int32_t>(p->lastack - c->recover) >= 0) c->recovering = false;
    if (!c->recovering) {
      if (!c->sacked.empty()) prune_sacked(*c);
      // The peer compresses its acknowledgements of segments out of order (the kernel's does, with
      // selective acknowledgements agreed): a run of losses can bring fewer than the three duplicates
      // lwIP waits for, and then only the timeout. The blocks tell of the loss as well.
      if (!retransmitting && sacked_bytes(*c) >= 3u * p->mss) {
        tcp_rexmit_fast(p);
        retransmitting = (p->flags & TF_INFR) != 0;
        if (retransmitting) tcp_output(p);
      }
      if (!retransmitting) continue;
      c->recovering = true;
      c->recover = p->snd_nxt;
      c->recovery_ack = p->lastack;
      // lwIP halved the window it had (ssthresh is half of it); the loss leaves 0.7 of it instead, as
      // CUBIC does (RFC 9438): a peer whose socket overflows now and then drops a datagram every few
      // hundred KiB, and halving at each put the upload through the tunnel at 0.7-0.8 of what the
      // same path carries for the kernel's TCP.
      const tcpwnd_size_t grown = p->ssthresh * 2 / 5;
      p->ssthresh += grown;
      p->cwnd += grown;
      c->recovery_ssthresh = p->ssthresh;
      c->recovery_cwnd = p->cwnd;
      c->resent_at = now;
      c->resent_dupacks = p->dupacks;
      // lwIP's fast retransmit sent the first unacknowledged segment; the blocks show the rest.
      c->resent_to = lwip_ntohl(p->unacked->tcphdr->seqno) + TCP_TCPLEN(p->unacked);
      c->resent_all_at = now;
      resend_lost(*c, now);
      count_out_sacked(*c);
      if (!c->sacked.empty()) note_timeout(s, c->resent_all_at + resend_patience(*c));
      c->recovery_cwnd = p->cwnd;
      continue;
    }
    // lwIP began another retransmit at the duplicate acknowledgements of the next loss, halving again
    // and sending that segment itself.
    const bool again = retransmitting && p->ssthresh < c->recovery_ssthresh;
    if (again) p->ssthresh = c->recovery_ssthresh;
    if (p->lastack != c->recovery_ack) {
      const uint32_t acked = p->lastack - c->recovery_ack;
      c->recovery_ack = p->lastack;
      const auto took = now - c->resent_at;
      c->round_trip = c->round_trip.count() == 0 ? took : (c->round_trip * 7 + took) / 8;
      c->resent_at = now;
      c->resent_dupacks = 0;
      const size_t left = c->recovery_cwnd > acked ? c->recovery_cwnd - acked : 0;
      p->cwnd = static_cast<tcpwnd_size_t>(std::max<size_t>(p->ssthresh, std::min<size_t>(left + p->mss, 0xffffffffu >> 2)));
      // The segment at the acknowledgement goes again, unless it went with those the blocks showed
      // lost (or lwIP's own retransmit sent it). The others the blocks show go with it.
      const bool resent = before(p->lastack, c->resent_to);
      const uint32_t head_end = lwip_ntohl(p->unacked->tcphdr->seqno) + TCP_TCPLEN(p->unacked);
      const bool go = again || resent || tcp_rexmit(p) == ERR_OK;
      if (go && !resent) c->resent_to = head_end;
      resend_lost(*c, now);
      if (go) {
        tcp_set_flags(p, TF_INFR);
        tcp_output(p);
      }
    } else if (!c->sacked.empty()) {
      resend_lost(*c, now);
    } else {
      if (again) p->cwnd = std::max(p->cwnd, c->recovery_cwnd);
      // The segment sent again was lost too (the peer's socket still full): segments sent after it keep
      // arriving (their duplicate acknowledgements come) and it is not acknowledged within two round
      // trips. Sent once more rather than left to the retransmission timer's second and more.
      const auto patience = resend_patience(*c);
      // (lwIP's count stops at 255: from there, time alone.)
      const bool arriving = p->dupacks >= std::min(c->resent_dupacks + 3, 255);
      if (!again && arriving && now - c->resent_at > patience && tcp_rexmit(p) == ERR_OK) {
        c->resent_at = now;
        c->resent_dupacks = p->dupacks;
        tcp_output(p);
      }
    }
    count_out_sacked(*c);
    if (!c->sacked.empty()) note_timeout(s, c->resent_all_at + resend_patience(*c));
    c->recovery_cwnd = p->cwnd;
  }
}

// The reader took `len` bytes: they go back to the window. lwIP's tcp_recved would cap the window at
// its compiled size and announce every few segments taken; here the window update goes out on its own
// only when the window the peer knows of is under half and has opened past half, since the
// acknowledgements of arriving data carry the window anyway. Under the core lock.
void recved(Conn& c, size_t len) {
  tcp_pcb* p = c.pcb;
  if (p == nullptr || len == 0) return;
  size_t known = p->rcv_ann_right_edge - p->rcv_nxt;
  p->rcv_wnd = static_cast<tcpwnd_size_t>(std::min<size_t>(p->rcv_wnd + len, c.window));
  tcp_update_rcv_ann_wnd(p);
  if (known < c.window / 2 && p->rcv_ann_wnd >= c.window / 2) {
    tcp_ack_now(p);
    tcp_output(p);
  }
}

// Frees what was received and not read (its window is opened again unless the pcb is gone).
void drop_received(Conn& c) {
  size_t freed = 0;
  for (pbuf* p : c.rx) {
    freed += p->tot_len;
    pbuf_free(p);
  }
  freed -= c.rx_offset;
  c.rx.clear();
  c.rx_offset = 0;
  recved(c, freed);
}

// Both directions are over: the pcb goes back to lwIP, which finishes the close (and TIME_WAIT) alone.
void finish_if_done(Conn& c) {
  if (c.pcb != nullptr && c.eof && c.tx_shut && c.rx.empty()) release_pcb(c, false);
}

err_t on_recv(void* arg, tcp_pcb*, pbuf* p, err_t err) {
  auto* c = static_cast<Conn*>(arg);
  if (c == nullptr) {
    if (p != nullptr) pbuf_free(p);
    return ERR_OK;
  }
  if (p == nullptr) {
    c->eof = true;
  } else if (err != ERR_OK) {
    pbuf_free(p);
    return ERR_OK;
  } else {
    c->rx.push_back(p);
  }
  c->wake_read();
  return ERR_OK;
}

err_t on_sent(void* arg, tcp_pcb*, u16_t) {
  if (auto* c = static_cast<Conn*>(arg)) c->wake_write();
  return ERR_OK;
}

void on_error(void* arg, err_t err) {
  auto* c = static_cast<Conn*>(arg);
  if (c == nullptr) return;
  c->pcb = nullptr;  // lwIP has freed it already
  c->error = err;
  if (c->owner) forget(*c->owner, *c);
  c->wake();
}

err_t on_connected(void* arg, tcp_pcb*, err_t) {
  auto* c = static_cast<Conn*>(arg);
  if (c == nullptr) return ERR_OK;
  c->connected = true;
  open_window(*c);
  list_flow(*c);
  c->wake_write();
  return ERR_OK;
}

void attach(Conn& c, tcp_pcb* p) {
  c.pcb = p;
  tcp_arg(p, &c);
  tcp_recv(p, on_recv);
  tcp_sent(p, on_sent);
  tcp_err(p, on_error);
  tcp_nagle_disable(p);
  c.owner->conns.insert(&c);
}

thread_local std::vector<uint8_t> out_buffer;

// The options of a TCP header (`header` bytes at `t`): `f(kind, at)` for each but the no-operations,
// with `at` the offset of its kind byte and a length byte there that stays within the header.
// Returns whether the list is sound, and then whether it ended before the header did (in `ended`).
template <class F>
bool walk_options(const uint8_t* t, size_t header, F f, bool* ended = nullptr) {
  for (size_t i = 20; i < header;) {
    if (t[i] == 0) {
      if (ended != nullptr) *ended = true;
      return true;
    }
    if (t[i] == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= header || t[i + 1] < 2 || i + t[i + 1] > header) return false;
    f(t[i], i);
    i += t[i + 1];
  }
  return true;
}

void put_checksum(uint8_t* at, uint16_t checksum) {
  at[0] = static_cast<uint8_t>(checksum >> 8);
  at[1] = static_cast<uint8_t>(checksum);
}

// lwIP writes its compiled window scale into every SYN it sends, and 2.1 knows nothing of selective
// acknowledgements. A SYN of a connection we open (no ACK flag) announces the interface's scale
// instead, and the connection takes that scale once the peer agrees (open_window); with selective
// acknowledgements wanted it offers them too (RFC 2018). lwIP passes over options it does not know in
// the peer's segments, so the blocks the peer then sends reach it harmlessly; they are read before it
// sees them (take_selective_acks).
template <class Buffer>
void rewrite_syn(Interface::State& s, Buffer& bytes) {
  const bool scale = s.rcv_scale != TCP_RCV_SCALE,
             sack = s.limits.tcp_repair_losses && s.limits.tcp_selective_acks && static_cast<bool>(s.wake);
  if (!scale && !sack) return;
  auto* pkt = reinterpret_cast<uint8_t*>(bytes.data());
  const size_t size = bytes.size();
  const bool v4 = size >= 20 && (pkt[0] >> 4) == 4;
  size_t ip = 0;
  if (v4 && pkt[9] == IP_PROTO_TCP) {
    ip = static_cast<size_t>(pkt[0] & 0x0f) * 4;
  } else if (size >= 40 && (pkt[0] >> 4) == 6 && pkt[6] == IP_PROTO_TCP) {
    ip = 40;
  } else {
    return;
  }
  if (size < ip + 20 || (pkt[ip + 13] & (TCP_SYN | TCP_ACK)) != TCP_SYN) return;
  size_t header = static_cast<size_t>(pkt[ip + 12] >> 4) * 4;
  if (header < 20 || size < ip + header) return;
  bool offered = false, ended = false;
  size_t scale_at = 0;
  const bool sound = walk_options(pkt + ip, header, [&](uint8_t kind, size_t at) {
    if (kind == 3 && pkt[ip + at + 1] == 3) scale_at = ip + at + 2;
    offered |= kind == 4;
  }, &ended);
  if (!sound) return;
  if (scale && scale_at != 0) pkt[scale_at] = s.rcv_scale;
  if (sack && !offered && !ended && header + 4 <= 60) {
    // Two no-operations keep the options in 32-bit words.
    const uint8_t option[4] = {1, 1, 4, 2};
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(ip + header), option, option + 4);
    pkt = reinterpret_cast<uint8_t*>(bytes.data());
    header += 4;
    pkt[ip + 12] = static_cast<uint8_t>(header / 4 << 4 | (pkt[ip + 12] & 0x0f));
    const size_t length = v4 ? bytes.size() : bytes.size() - 40;
    pkt[v4 ? 2 : 4] = static_cast<uint8_t>(length >> 8);
    pkt[v4 ? 3 : 5] = static_cast<uint8_t>(length);
    if (v4) {
      pkt[10] = pkt[11] = 0;
      put_checksum(pkt + 10, packet::checksum({pkt, ip}));
    }
  }
  // The segment's checksum again, over its pseudo-header (RFC 9293, RFC 8200): the addresses' sum
  // (a checksum's complement), the protocol and the length.
  const size_t tcp_length = bytes.size() - ip;
  const std::span<const uint8_t> addresses = v4 ? std::span<const uint8_t>(pkt + 12, 8) : std::span<const uint8_t>(pkt + 8, 32);
  const uint32_t pseudo = static_cast<uint16_t>(~packet::checksum(addresses)) + IP_PROTO_TCP +
                          static_cast<uint32_t>(tcp_length >> 16) + static_cast<uint32_t>(tcp_length & 0xffff);
  pkt[ip + 16] = pkt[ip + 17] = 0;
  put_checksum(pkt + ip + 16, packet::checksum({pkt + ip, tcp_length}, pseudo));
}

// Hands a packet to the interface's output; within one of our holds of the lock (not on lwIP's timer
// thread), an interface with a flush is listed for it.
void emit(Interface::State& s, std::span<const uint8_t> packet) {
  const bool flushed = t_holding_lock && s.flush;
  if (flushed && !s.flush_pending) {
    if (auto owner = s.weak_from_this().lock()) {
      s.flush_pending = true;
      t_flushes.push_back(std::move(owner));
    }
  }
  t_flush_follows = flushed && s.flush_pending;
  s.output(packet);
  t_flush_follows = false;
}

// A packet kept back for its time (pacing, a held acknowledgement) goes, unless the interface went
// down meanwhile.
void emit_kept(Interface::State& s, const std::string& packet) {
  if (s.up && s.output) emit(s, std::span(reinterpret_cast<const uint8_t*>(packet.data()), packet.size()));
}

// The TCP segment of an IP packet the stack sends.
struct SegmentView {
  std::string_view addresses;  // source, then destination
  const uint8_t* tcp = nullptr;
  size_t header = 0;   // of the TCP segment
  size_t payload = 0;
  [[nodiscard]] uint8_t flags() const { return tcp[13]; }
  [[nodiscard]] uint32_t number(size_t at) const {
    return static_cast<uint32_t>(tcp[at]) << 24 | static_cast<uint32_t>(tcp[at + 1]) << 16 |
           static_cast<uint32_t>(tcp[at + 2]) << 8 | tcp[at + 3];
  }
  [[nodiscard]] uint32_t seq() const { return number(4); }
  [[nodiscard]] uint32_t ack() const { return number(8); }
  // The addresses, then the ports: the key of its connection among the interface's flows.
  [[nodiscard]] std::string flow() const {
    return std::string(addresses).append(reinterpret_cast<const char*>(tcp), 4);
  }
};

std::optional<SegmentView> segment_of(std::span<const uint8_t> packet) {
  const uint8_t* b = packet.data();
  const size_t total = packet.size();
  size_t ip = 0;
  SegmentView v;
  if (total >= 20 && (b[0] >> 4) == 4) {
    ip = static_cast<size_t>(b[0] & 0x0f) * 4;
    if (b[9] != IP_PROTO_TCP || ip < 20) return std::nullopt;
    v.addresses = std::string_view(reinterpret_cast<const char*>(b) + 12, 8);
  } else if (total >= 40 && (b[0] >> 4) == 6) {
    ip = 40;
    if (b[6] != IP_PROTO_TCP) return std::nullopt;
    v.addresses = std::string_view(reinterpret_cast<const char*>(b) + 8, 32);
  } else {
    return std::nullopt;
  }
  if (total < ip + 20) return std::nullopt;
  v.tcp = b + ip;
  v.header = static_cast<size_t>(v.tcp[12] >> 4) * 4;
  if (v.header < 20 || total < ip + v.header) return std::nullopt;
  v.payload = total - ip - v.header;
  return v;
}

// Pacing. A packet of a connection that carries data (or its end) leaves at the connection's next
// departure time, which it then moves on by its share of the round trip. A packet goes at once when
// its time is within the connection's burst of now (the time of `tcp_pace_burst` segments, the horizon
// at least); later ones wait in the interface's queue, and a wake at the first one's time sends it with
// the burst behind it. The horizon lets a few packets go together even then: the owner's timer cannot
// wake for each. Nor is a pace finer than the owner's wakes worth keeping: when the processors are
// busy, a wake comes a millisecond late and more, and the device loop then spends its turns on wakes
// that send a few segments each. Whatever is due within twice the wakes' smoothed lateness goes too.
constexpr std::chrono::microseconds kPaceHorizon{100};

// How long a packet of `bytes` takes of the connection's pace: the window 1.2 times per round trip,
// twice while it grows from a loss or the start (the kernel's pacing ratios).
std::chrono::nanoseconds pace_of(const tcp_pcb* p, std::chrono::nanoseconds srtt, size_t bytes) {
  const uint64_t tenths = p->cwnd < p->ssthresh ? 20 : 12;
  const uint64_t window = std::max<uint64_t>(p->cwnd, p->mss);
  return std::chrono::nanoseconds(static_cast<int64_t>(bytes * static_cast<uint64_t>(srtt.count()) * 10 / (tenths * window)));
}

// The owner's wake: for the first held packet, held acknowledgement or retransmission timeout due.
void ask_wake(Interface::State& s) {
  std::optional<std::chrono::steady_clock::time_point> at = s.timeouts_at;
  if (s.acks_at && (!at || *s.acks_at < *at)) at = s.acks_at;
  if (!s.paced.empty() && (!at || s.paced.begin()->first < *at)) at = s.paced.begin()->first;
  if (!at || (s.wake_asked && *s.wake_asked <= *at)) return;
  s.wake_asked = at;
  s.wake(*at);
}

// Retransmission timeouts. lwIP counts its timer in half-second ticks and waits one and a half seconds
// at least. On a path of a millisecond that is a stall a thousand round trips long, whenever a window
// is lost whole: a peer whose socket is full while it does not read drops all of it, and no duplicate
// acknowledgement comes to tell of the loss. A listed connection times out here instead after its own
// measured round trip and four times its variation, at least 200 ms (RFC 6298, with the kernel's
// floor). If what it sent again is lost too, the next timeout comes twice as late, and so on up to 64
// times; lwIP's own timer, later still, stays behind them.
constexpr std::chrono::milliseconds kLeastTimeout{200};
constexpr unsigned kMostBackoffs = 6;

std::chrono::steady_clock::duration timeout_of(const Conn& c) {
  return std::max<std::chrono::steady_clock::duration>(c.srtt + 4 * c.rttvar, kLeastTimeout) * (1u << c.backoff);
}

void note_timeout(Interface::State& s, std::chrono::steady_clock::time_point at) {
  if (!s.limits.tcp_repair_losses || !s.wake) return;
  if (!s.timeouts_at || at < *s.timeouts_at) s.timeouts_at = at;
}

// What lwIP's timer does at a timeout: the threshold half the window, the window one segment, and
// everything unacknowledged sent again, its own timer started over.
void time_out(tcp_pcb* p) {
  if (tcp_rexmit_rto_prepare(p) != ERR_OK) return;
  const tcpwnd_size_t in_flight = std::min(p->cwnd, p->snd_wnd);
  p->ssthresh = std::max<tcpwnd_size_t>(in_flight >> 1, static_cast<tcpwnd_size_t>(p->mss << 1));
  p->cwnd = p->mss;
  p->bytes_acked = 0;
  p->rtime = 0;
  tcp_rexmit_rto_commit(p);
}

// Under the core lock, once the first timeout to check has come.
void check_timeouts(Interface::State& s, std::chrono::steady_clock::time_point now) {
  if (!s.timeouts_at || now < *s.timeouts_at) return;
  s.timeouts_at.reset();
  for (auto& [flow, c] : s.flows) {
    tcp_pcb* p = c->pcb;
    // Handshakes and a peer's closed window are lwIP's.
    if (p == nullptr || p->unacked == nullptr || c->srtt.count() == 0 || p->state < ESTABLISHED ||
        p->persist_backoff != 0) {
      continue;
    }
    // A segment sent again in a recovery and lost again, with nothing behind it to bring an
    // acknowledgement (the send buffer in flight, the rest held by the peer), goes once more at the
    // recovery's patience rather than at the timeout.
    if (c->recovering && !c->sacked.empty()) {
      if (now - c->resent_all_at > resend_patience(*c)) resend_lost(*c, now);
      note_timeout(s, c->resent_all_at + resend_patience(*c));
    }
    const auto due = c->progress_at + timeout_of(*c);
    if (due > now) {
      note_timeout(s, due);
    } else {
      time_out(p);
      c->progress_at = now;
      c->backoff = std::min(c->backoff + 1, kMostBackoffs);
      note_timeout(s, now + timeout_of(*c));
    }
  }
}

// Sends the held packets whose time is within their burst of `now`, in the order of their times.
void release_due(Interface::State& s, std::chrono::steady_clock::time_point now) {
  while (!s.paced.empty() && s.paced.begin()->first <= now + s.paced.begin()->second.ahead) {
    auto node = s.paced.extract(s.paced.begin());
    emit_kept(s, node.mapped().packet);
  }
}

// A retransmission makes a round trip ambiguous (RFC 6298's Karn's rule): no timing while one is
// under way.
bool resending(const Conn& c) { return c.recovering || (c.pcb->flags & (TF_INFR | TF_RTO)) != 0; }

// Sends a packet, or holds it for its time. Under the core lock.
void send_paced(Interface::State& s, std::span<const uint8_t> packet) {
  Conn* c = nullptr;
  std::optional<SegmentView> v;
  if (!s.flows.empty()) {
    v = segment_of(packet);
    if (v && (v->payload > 0 || (v->flags() & TCP_FIN) != 0)) {
      if (auto it = s.flows.find(v->flow()); it != s.flows.end() && it->second->pcb != nullptr) c = it->second;
    } else if (v && v->flags() == TCP_ACK) {
      // A pure acknowledgement (a window update, one lwIP's timer sends) makes a held one redundant.
      if (auto it = s.flows.find(v->flow()); it != s.flows.end()) {
        it->second->held_ack.clear();
        it->second->ack_sent = v->ack();
      }
    }
  }
  if (c == nullptr) {
    emit(s, packet);
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  // What is due goes first, so that a packet going at once does not pass one of its own connection.
  release_due(s, now);
  // It acknowledges as much as any acknowledgement held back.
  c->held_ack.clear();
  c->ack_sent = v->ack();
  c->sent_duplicate = false;
  // Sending after everything was acknowledged (or sending it all again) starts the timeout.
  if (c->pcb->unacked == nullptr) {
    c->progress_at = now;
    c->progress_ack = c->pcb->lastack;
    c->backoff = 0;
    note_timeout(s, now + timeout_of(*c));
  }
  const auto leaves = std::max(now, c->next_departure);
  // New data: the segment starts at the next sequence number (sent from a write), or ends at it (the
  // last of what a batch of input let go, held until the batch ended).
  const uint32_t start = v->seq(), end = start + static_cast<uint32_t>(v->payload);
  // Data sent again (a timeout's, a recovery's) leaves no end beyond what went before: the timing of
  // anything it could be taken for is off (Karn's rule; lwIP's flags of a retransmission are gone by
  // the time its acknowledgement is seen).
  if (before(c->sent_high, end)) {
    c->sent_high = end;
  } else if (c->timing && before(start, c->timed_end)) {
    c->timing = false;
  }
  if (!c->timing && !resending(*c) && (start == c->pcb->snd_nxt || end == c->pcb->snd_nxt)) {
    c->timing = true;
    c->timed_end = end;
    c->timed_at = leaves;
  }
  if (c->srtt.count() == 0) {
    emit(s, packet);
    return;
  }
  c->next_departure = leaves + pace_of(c->pcb, c->srtt, packet.size());
  const size_t burst = std::max<size_t>(s.limits.tcp_pace_burst, 1);
  const std::chrono::nanoseconds ahead =
      std::max<std::chrono::nanoseconds>({kPaceHorizon, pace_of(c->pcb, c->srtt, packet.size() * (burst - 1)), 2 * s.late});
  // Bursts differ (a short segment's is shorter, the lateness moves), so one going at once could pass
  // a packet of its own connection still held with a shorter one: behind any held packet due no later,
  // it waits its turn.
  const bool behind = !s.paced.empty() && s.paced.begin()->first <= leaves;
  if (!behind && leaves <= now + ahead) {
    emit(s, packet);
  } else {
    s.paced.emplace(leaves, Interface::State::Paced{std::string(reinterpret_cast<const char*>(packet.data()), packet.size()), ahead});
  }
  ask_wake(s);
}

// After input: the acknowledgement of a timed segment gives a measure of the round trip (smoothed as
// RFC 6298 has it), and one that moves restarts the connection's timeout.
void time_round_trips(Interface::State& s, std::chrono::steady_clock::time_point now) {
  for (Conn* c : s.conns) {
    if (c->pcb == nullptr) continue;
    if (c->pcb->lastack != c->progress_ack) {
      c->progress_ack = c->pcb->lastack;
      c->progress_at = now;
      c->backoff = 0;
      if (c->pcb->unacked != nullptr) note_timeout(s, now + timeout_of(*c));
    }
    if (!c->timing) continue;
    if (resending(*c)) {
      c->timing = false;
    } else if (static_cast<int32_t>(c->pcb->lastack - c->timed_end) >= 0) {
      c->timing = false;
      const auto took = now - c->timed_at;
      if (took.count() <= 0) continue;
      if (c->srtt.count() == 0) {
        c->srtt = took;
        c->rttvar = took / 2;
      } else {
        c->rttvar = (c->rttvar * 3 + (c->srtt > took ? c->srtt - took : took - c->srtt)) / 4;
        c->srtt = (c->srtt * 7 + took) / 8;
      }
    }
  }
}

// What a call into the stack does after its input, under the core lock.
void after_input(Interface::State& s) {
  if (s.limits.tcp_repair_losses) repair_losses(s);
  if (s.flows.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  time_round_trips(s, now);
  check_timeouts(s, now);
}

err_t send_out(struct netif* n, pbuf* p) {
  auto* s = static_cast<Interface::State*>(n->state);
  if (s == nullptr || !s->up || !s->output) return ERR_OK;
  if (s->holding) {
    std::string& h = s->held.emplace_back(p->tot_len, '\0');
    pbuf_copy_partial(p, h.data(), p->tot_len, 0);
    rewrite_syn(*s, h);
    return ERR_OK;
  }
  out_buffer.resize(p->tot_len);
  pbuf_copy_partial(p, out_buffer.data(), p->tot_len, 0);
  rewrite_syn(*s, out_buffer);
  send_paced(*s, out_buffer);
  return ERR_OK;
}

err_t output4(struct netif* n, pbuf* p, const ip4_addr_t*) { return send_out(n, p); }
err_t output6(struct netif* n, pbuf* p, const ip6_addr_t*) { return send_out(n, p); }

err_t init_netif(struct netif* n) {
  auto* s = static_cast<Interface::State*>(n->state);
  n->name[0] = 'z';
  n->name[1] = 'v';
  n->output = output4;
  n->output_ip6 = output6;
  n->mtu = static_cast<u16_t>(std::min(s->mtu, 65535u));
#if LWIP_ND6_ALLOW_RA_UPDATES
  n->mtu6 = n->mtu;
#endif
  n->flags = 0;  // a point-to-point link: no ARP, no multicast listener reports
  return ERR_OK;
}

}  // namespace

// ---- TcpStream ----

TcpStream::TcpStream(std::shared_ptr<Conn> c) : conn_(std::move(c)) {}

TcpStream::~TcpStream() { close(); }

task<size_t> TcpStream::read_some(asio::mutable_buffer buffer) {
  auto c = conn_;
  for (;;) {
    size_t n = 0;
    bool end = false;
    boost::system::error_code ec;
    {
      CoreLock lock;
      auto* out = static_cast<uint8_t*>(buffer.data());
      while (n < buffer.size() && !c->rx.empty()) {
        pbuf* p = c->rx.front();
        size_t take = std::min<size_t>(buffer.size() - n, p->tot_len - c->rx_offset);
        pbuf_copy_partial(p, out + n, static_cast<u16_t>(take), static_cast<u16_t>(c->rx_offset));
        n += take;
        c->rx_offset += take;
        if (c->rx_offset == p->tot_len) {
          c->rx.pop_front();
          c->rx_offset = 0;
          pbuf_free(p);
        }
      }
      recved(*c, n);
      if (n == 0) {
        if (c->eof) {
          end = true;
        } else if (c->error != ERR_OK) {
          ec = code_of(c->error, true);
        } else if (c->closed) {
          ec = asio::error::operation_aborted;
        }
      }
      finish_if_done(*c);
    }
    if (n > 0 || end || buffer.size() == 0) co_return n;
    if (ec) throw boost::system::system_error(ec);
    co_await c->readable.wait();
  }
}

task<void> TcpStream::wait_readable() {
  auto c = conn_;
  for (;;) {
    {
      CoreLock lock;
      if (!c->rx.empty() || c->eof || c->error != ERR_OK || c->closed) co_return;
    }
    co_await c->readable.wait();
  }
}

task<void> TcpStream::write_all(asio::const_buffer buffer) {
  auto c = conn_;
  while (buffer.size() > 0) {
    boost::system::error_code ec;
    {
      CoreLock lock;
      if (c->pcb == nullptr || c->tx_shut) {
        ec = c->error != ERR_OK ? code_of(c->error, true) : asio::error::broken_pipe;
      } else {
        while (buffer.size() > 0) {
          size_t room = tcp_sndbuf(c->pcb);
          if (room == 0 || tcp_sndqueuelen(c->pcb) >= TCP_SND_QUEUELEN) break;
          size_t n = std::min({room, buffer.size(), size_t{0xffff}});
          u8_t flags = TCP_WRITE_FLAG_COPY | (n < buffer.size() ? TCP_WRITE_FLAG_MORE : 0);
          err_t e = tcp_write(c->pcb, buffer.data(), static_cast<u16_t>(n), flags);
          if (e == ERR_MEM) break;
          if (e != ERR_OK) {
            ec = code_of(e, true);
            break;
          }
          buffer += n;
        }
        if (c->pcb != nullptr) tcp_output(c->pcb);
      }
    }
    if (ec) throw boost::system::system_error(ec);
    if (buffer.size() > 0) co_await c->writable.wait();
  }
}

void TcpStream::shutdown_write() {
  CoreLock lock;
  auto& c = *conn_;
  if (c.pcb == nullptr || c.tx_shut) return;
  c.tx_shut = true;
  if (tcp_shutdown(c.pcb, 0, 1) != ERR_OK) {
    release_pcb(c, true);
    return;
  }
  finish_if_done(c);
}

void TcpStream::close() {
  {
    CoreLock lock;
    auto& c = *conn_;
    if (c.closed) return;
    c.closed = true;
    drop_received(c);
    release_pcb(c, false);
  }
  conn_->wake();
}

void TcpStream::reset() {
  {
    CoreLock lock;
    auto& c = *conn_;
    c.closed = true;
    drop_received(c);
    release_pcb(c, true);
  }
  conn_->wake();
}

ip_address TcpStream::remote_address() const { return conn_->remote; }
uint16_t TcpStream::remote_port() const { return conn_->remote_port; }

// ---- Listener ----

struct Listener::Queue : std::enable_shared_from_this<Listener::Queue> {
  std::shared_ptr<Interface::State> owner;
  std::function<asio::any_io_executor()> pick;
  // Under the core lock.
  tcp_pcb* pcb = nullptr;
  uint16_t port = 0;
  std::deque<std::shared_ptr<Conn>> ready;
  bool closed = false;
  asio::any_io_executor ex;  // the accepting coroutine's, once it waits
  std::unique_ptr<Signal> signal;
};

namespace {

err_t on_accept(void* arg, tcp_pcb* np, err_t err) {
  auto* q = static_cast<Listener::Queue*>(arg);
  if (np == nullptr || err != ERR_OK) return ERR_VAL;
  if (q == nullptr || q->closed || !q->owner->up || q->owner->conns.size() >= q->owner->limits.tcp) {
    if (q != nullptr) ++q->owner->refused;
    tcp_abort(np);
    return ERR_ABRT;
  }
  auto c = std::make_shared<Conn>(q->pick());
  c->owner = q->owner;
  c->connected = true;
  c->accepted = true;
  c->remote = from_lwip(np->remote_ip);
  c->remote_port = np->remote_port;
  attach(*c, np);
  open_window(*c);
  list_flow(*c);
  q->ready.push_back(std::move(c));
  if (q->signal) {
    asio::post(q->ex, [w = q->weak_from_this()] {
      if (auto s = w.lock(); s && s->signal) {
        s->signal->notified = true;
        s->signal->timer.cancel();
      }
    });
  }
  return ERR_OK;
}

}  // namespace

Listener::Listener(std::shared_ptr<Queue> q) : q_(std::move(q)) {}
Listener::~Listener() { close(); }

uint16_t Listener::port() const { return q_->port; }

task<std::optional<Listener::Accepted>> Listener::accept(const asio::any_io_executor& ex) {
  {
    CoreLock lock;
    if (!q_->signal) {
      q_->ex = ex;
      q_->signal = std::make_unique<Signal>(ex);
    }
  }
  auto q = q_;
  for (;;) {
    std::shared_ptr<Conn> c;
    bool closed = false;
    {
      CoreLock lock;
      if (!q->ready.empty()) {
        c = std::move(q->ready.front());
        q->ready.pop_front();
      }
      closed = q->closed;
    }
    if (c) {
      Accepted a;
      a.executor = c->ex;
      a.stream = std::make_unique<TcpStream>(std::move(c));
      co_return a;
    }
    if (closed) co_return std::nullopt;
    co_await q->signal->wait();
  }
}

void Listener::close() {
  std::deque<std::shared_ptr<Conn>> left;
  {
    CoreLock lock;
    if (q_->closed) return;
    q_->closed = true;
    if (q_->pcb != nullptr) {
      tcp_arg(q_->pcb, nullptr);
      tcp_accept(q_->pcb, nullptr);
      tcp_close(q_->pcb);
      q_->pcb = nullptr;
    }
    for (auto& c : q_->ready) {
      drop_received(*c);
      release_pcb(*c, true);
    }
    left.swap(q_->ready);
    if (q_->signal) {
      asio::post(q_->ex, [w = q_->weak_from_this()] {
        if (auto s = w.lock(); s && s->signal) {
          s->signal->notified = true;
          s->signal->timer.cancel();
        }
      });
    }
  }
  // The connections are destroyed here, outside the lock.
}

// ---- Interface ----

Interface::Interface(std::shared_ptr<State> s) : state_(std::move(s)) {}

Interface::~Interface() { close(); }

Result<std::shared_ptr<Interface>> Interface::create(const std::vector<netlink::Prefix>& addresses, unsigned mtu,
                                                     Output output, Limits limits, Flush flush, Wake wake) {
  start_stack();
  auto s = std::make_shared<State>();
  s->mtu = mtu;
  s->output = std::move(output);
  s->flush = std::move(flush);
  if (limits.tcp_pacing) s->wake = std::move(wake);
  s->limits = limits;
  while (s->rcv_scale < 14 && (size_t{0xffff} << s->rcv_scale) < limits.tcp_window) ++s->rcv_scale;
  std::optional<netlink::Prefix> v4;
  std::vector<netlink::Prefix> v6;
  for (const auto& p : addresses) {
    if (p.is_v4()) {
      if (v4) return fail("the user-space stack takes one IPv4 address per interface");
      v4 = p;
    } else {
      v6.push_back(p);
    }
  }
  if (v6.size() > LWIP_IPV6_NUM_ADDRESSES) return fail("too many IPv6 addresses for the user-space stack");
  CoreLock lock;
  if (v4) {
    ip_addr_t a = to_lwip(v4->address);
    uint32_t mask = v4->length == 0 ? 0 : ~uint32_t{0} << (32 - v4->length);
    ip4_addr_t m;
    ip4_addr_set_u32(&m, lwip_htonl(mask));
    ip4_addr_t gw;
    ip4_addr_set_zero(&gw);
    if (netif_add(&s->nif, ip_2_ip4(&a), &m, &gw, s.get(), init_netif, ip_input) == nullptr) {
      return fail("the user-space stack refused the interface");
    }
  } else if (netif_add_noaddr(&s->nif, s.get(), init_netif, ip_input) == nullptr) {
    return fail("the user-space stack refused the interface");
  }
  s->added = true;
  for (const auto& p : v6) {
    ip_addr_t a = to_lwip(p.address);
    s8_t index = -1;
    if (netif_add_ip6_address(&s->nif, ip_2_ip6(&a), &index) != ERR_OK || index < 0) {
      s->remove();
      return fail(fmt::format("the user-space stack refused the address {}", p.to_string()));
    }
    netif_ip6_addr_set_state(&s->nif, index, IP6_ADDR_PREFERRED);
  }
  netif_set_up(&s->nif);
  netif_set_link_up(&s->nif);
#if LWIP_IPV6_SEND_ROUTER_SOLICIT
  s->nif.rs_count = 0;  // nobody on the other side answers router solicitations
#endif
#if LWIP_IPV6_AUTOCONFIG
  s->nif.ip6_autoconfig_enabled = 0;
#endif
  s->up = true;
  return std::shared_ptr<Interface>(new Interface(std::move(s)));
}

namespace {

// The selective acknowledgement blocks of a segment from the peer of a listed connection join its
// record before lwIP, which does not know them, takes the segment.
void take_selective_acks(Interface::State& s, std::span<const uint8_t> packet) {
  auto v = segment_of(packet);
  if (!v || v->header <= 20 || (v->flags() & TCP_ACK) == 0) return;
  const uint8_t* t = v->tcp;
  size_t block = 0, blocks = 0;
  const bool sound = walk_options(t, v->header, [&](uint8_t kind, size_t at) {
    if (kind == 5 && t[at + 1] >= 10) {
      block = at + 2;
      blocks = (t[at + 1] - 2u) / 8;
    }
  });
  if (!sound || blocks == 0) return;
  // Its flow as our own segments carry it: addresses and ports the other way round.
  const size_t half = v->addresses.size() / 2;
  std::string flow = std::string(v->addresses.substr(half)).append(v->addresses.substr(0, half));
  flow.append(reinterpret_cast<const char*>(t) + 2, 2).append(reinterpret_cast<const char*>(t), 2);
  auto it = s.flows.find(flow);
  if (it == s.flows.end() || it->second->pcb == nullptr) return;
  for (size_t b = 0; b < blocks; ++b, block += 8) add_sacked(*it->second, v->number(block), v->number(block + 4));
}

// Under the core lock, with the interface up.
void take_packet(Interface::State& s, std::span<const uint8_t> packet) {
  if (packet.empty() || packet.size() > 0xffff) return;
  if (s.limits.tcp_repair_losses && s.limits.tcp_selective_acks && !s.flows.empty()) take_selective_acks(s, packet);
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
  if (p == nullptr) return;
  pbuf_take(p, packet.data(), static_cast<u16_t>(packet.size()));
  // ip_input takes the buffer in every case.
  s.nif.input(p, &s.nif);
}

}  // namespace

void Interface::input(std::span<const uint8_t> packet) {
  CoreLock lock;
  if (!state_->up) return;
  take_packet(*state_, packet);
  after_input(*state_);
  if (!state_->paced.empty()) release_due(*state_, std::chrono::steady_clock::now());
}

namespace {
void send_held_acks(Interface::State& s, std::chrono::steady_clock::time_point now);
}  // namespace

void Interface::pace() {
  CoreLock lock;
  if (!state_->up) return;
  const auto now = std::chrono::steady_clock::now();
  if (state_->wake_asked) {
    const auto l = now > *state_->wake_asked ? std::chrono::nanoseconds(now - *state_->wake_asked) : std::chrono::nanoseconds(0);
    state_->late = (state_->late * 7 + l) / 8;
  }
  state_->wake_asked.reset();
  release_due(*state_, now);
  check_timeouts(*state_, now);
  send_held_acks(*state_, now);
  ask_wake(*state_);
}

namespace {

// A TCP segment that only acknowledges (no data, no other flag, no options): its flow (addresses and
// ports, as bytes) and acknowledgement number.
struct PureAck {
  std::string flow;
  uint32_t ack = 0;
};

std::optional<PureAck> pure_ack(const std::string& packet) {
  auto v = segment_of(std::span(reinterpret_cast<const uint8_t*>(packet.data()), packet.size()));
  if (!v || v->header != 20 || v->payload != 0 || v->flags() != TCP_ACK) return std::nullopt;
  return PureAck{v->flow(), v->ack()};
}

// Stretched acknowledgements. A batch of input is acknowledged once, but a batch is often only a few
// segments, and each acknowledgement is a message through the tunnel: sealed and sent here (a fifth
// of the WireGuard device's loop in a download went to them), opened and processed by the peer. As
// the kernel's receiver acknowledges what its receive offload coalesced, an acknowledgement of a
// listed connection that acknowledges fewer than this many full segments since the last one sent
// waits, for the next batch or at most this long.
// Duplicates always go (the sender counts them), and the one after them (the hole is filled: the
// sender's recovery waits for it); anything that carries data acknowledges too.
constexpr uint32_t kStretchSegments = 8;
constexpr std::chrono::microseconds kAckDelay{500};

// Under the core lock: whether a pure acknowledgement the batch leaves is held back.
bool held_back(Interface::State& s, const std::string& packet, std::chrono::steady_clock::time_point now) {
  if (s.flows.empty()) return false;
  auto a = pure_ack(packet);
  if (!a) return false;
  auto it = s.flows.find(a->flow);
  if (it == s.flows.end() || it->second->pcb == nullptr) return false;
  Conn& c = *it->second;
  if (!c.held_ack.empty() && a->ack == c.held_ack_number) {
    // A duplicate of the one held: that one goes first, as the acknowledgement the duplicates repeat.
    emit_kept(s, c.held_ack);
    c.ack_sent = c.held_ack_number;
  } else if (c.ack_sent && !c.sent_duplicate) {
    const auto fresh = static_cast<int32_t>(a->ack - *c.ack_sent);
    if (fresh > 0 && static_cast<uint32_t>(fresh) < kStretchSegments * c.pcb->mss) {
      if (c.held_ack.empty()) {
        c.held_ack_until = now + kAckDelay;
        if (!s.acks_at || c.held_ack_until < *s.acks_at) s.acks_at = c.held_ack_until;
      }
      c.held_ack = packet;
      c.held_ack_number = a->ack;
      return true;
    }
  }
  c.sent_duplicate = c.ack_sent == a->ack;
  c.ack_sent = a->ack;
  c.held_ack.clear();
  return false;
}

// Sends the held acknowledgements whose time has come. Under the core lock.
void send_held_acks(Interface::State& s, std::chrono::steady_clock::time_point now) {
  if (!s.acks_at || now < *s.acks_at) return;
  s.acks_at.reset();
  for (auto& [flow, c] : s.flows) {
    if (c->held_ack.empty()) continue;
    if (c->held_ack_until > now) {
      if (!s.acks_at || c->held_ack_until < *s.acks_at) s.acks_at = c->held_ack_until;
      continue;
    }
    const std::string packet = std::move(c->held_ack);
    c->held_ack.clear();
    c->ack_sent = c->held_ack_number;
    c->sent_duplicate = false;
    emit_kept(s, packet);
  }
}

// Sends what a batch held back, less the pure acknowledgements that a later one of the same flow
// acknowledges past. Duplicate acknowledgements (the same number again) all go: the sender counts them.
void release_held(Interface::State& s) {
  std::vector<std::string> held;
  held.swap(s.held);
  std::vector<bool> drop(held.size());
  struct Later {
    std::string flow;  // addresses, then ports
    uint32_t ack;
  };
  std::vector<Later> later;
  for (size_t i = held.size(); i-- > 0;) {
    auto a = pure_ack(held[i]);
    if (!a) continue;
    auto it = std::find_if(later.begin(), later.end(), [&](const Later& l) { return l.flow == a->flow; });
    if (it == later.end()) {
      later.push_back({std::move(a->flow), a->ack});
    } else if (static_cast<int32_t>(it->ack - a->ack) > 0) {
      drop[i] = true;
    } else {
      it->ack = a->ack;
    }
  }
  const auto now = std::chrono::steady_clock::now();
  for (size_t i = 0; i < held.size(); ++i) {
    if (drop[i] || !s.up || !s.output || held_back(s, held[i], now)) continue;
    send_paced(s, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(held[i].data()), held[i].size()));
  }
  ask_wake(s);
}

}  // namespace

bool Interface::flush_follows() { return t_flush_follows; }

void Interface::input_batch(std::span<const std::span<const uint8_t>> packets) {
  CoreLock lock;
  state_->holding = true;
  for (auto packet : packets) {
    if (!state_->up) break;
    take_packet(*state_, packet);
  }
  after_input(*state_);
  state_->holding = false;
  release_held(*state_);
  if (!state_->paced.empty()) release_due(*state_, std::chrono::steady_clock::now());
}

Result<std::shared_ptr<Listener>> Interface::listen(uint16_t port, std::function<asio::any_io_executor()> pick) {
  auto q = std::make_shared<Listener::Queue>();
  q->owner = state_;
  q->pick = std::move(pick);
  CoreLock lock;
  if (!state_->up) return fail("the interface is closed");
  tcp_pcb* p = tcp_new_ip_type(IPADDR_TYPE_ANY);
  if (p == nullptr) return fail("the user-space stack is out of memory");
  tcp_bind_netif(p, &state_->nif);
  if (tcp_bind(p, IP_ANY_TYPE, port) != ERR_OK) {
    tcp_abort(p);
    return fail(fmt::format("the user-space stack could not bind port {}", port));
  }
  err_t e = ERR_OK;
  tcp_pcb* l = tcp_listen_with_backlog_and_err(p, TCP_DEFAULT_LISTEN_BACKLOG, &e);
  if (l == nullptr) {
    tcp_abort(p);
    return fail("the user-space stack could not listen");
  }
  q->pcb = l;
  q->port = l->local_port;
  tcp_arg(l, q.get());
  tcp_accept(l, on_accept);
  return std::make_shared<Listener>(std::move(q));
}

task<std::unique_ptr<TcpStream>> Interface::connect(ip_address address, uint16_t port,
                                                    std::chrono::nanoseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  auto c = std::make_shared<Conn>(ex);
  c->owner = state_;
  c->remote = address;
  c->remote_port = port;
  boost::system::error_code ec;
  {
    CoreLock lock;
    if (!state_->up) {
      ec = asio::error::network_down;
    } else if (state_->conns.size() >= state_->limits.tcp) {
      ++state_->refused;
      ec = asio::error::no_buffer_space;
    } else if (tcp_pcb* p = tcp_new_ip_type(address.is_v6() ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4); p == nullptr) {
      ec = asio::error::no_buffer_space;
    } else {
      tcp_bind_netif(p, &state_->nif);
      attach(*c, p);
      ip_addr_t to = to_lwip(address);
      if (err_t e = tcp_connect(p, &to, port, on_connected); e != ERR_OK) {
        ec = code_of(e, false);
        release_pcb(*c, true);
      }
    }
  }
  if (ec) throw boost::system::system_error(ec);
  asio::steady_timer deadline(ex, timeout);
  deadline.async_wait([w = std::weak_ptr<Conn>(c)](const boost::system::error_code& e) {
    if (e) return;
    if (auto cc = w.lock()) {
      cc->timed_out = true;
      cc->writable.notified = true;
      cc->writable.timer.cancel();
    }
  });
  for (;;) {
    bool ok = false;
    {
      CoreLock lock;
      if (c->connected) {
        ok = true;
      } else if (c->error != ERR_OK) {
        ec = code_of(c->error, false);
      } else if (c->timed_out || c->closed) {
        ec = asio::error::timed_out;
        release_pcb(*c, true);
      }
    }
    if (ok) break;
    if (ec) throw boost::system::system_error(ec);
    co_await c->writable.wait();
  }
  deadline.cancel();
  co_return std::make_unique<TcpStream>(std::move(c));
}

// ---- UDP ----

namespace {

struct UdpState : std::enable_shared_from_this<UdpState> {
  explicit UdpState(asio::any_io_executor e) : ex(std::move(e)), readable(ex) {}
  asio::any_io_executor ex;
  Signal readable;
  // Under the core lock.
  std::shared_ptr<Interface::State> owner;
  udp_pcb* pcb = nullptr;
  std::deque<std::pair<std::string, Destination>> queue;
  bool closed = false;
};

void on_datagram(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* addr, u16_t port) {
  auto* s = static_cast<UdpState*>(arg);
  if (s != nullptr && !s->closed && s->queue.size() < s->owner->limits.udp_queue) {
    std::string data(p->tot_len, '\0');
    pbuf_copy_partial(p, data.data(), p->tot_len, 0);
    s->queue.emplace_back(std::move(data), Destination::from(from_lwip(*addr), port));
    post_wake(s->shared_from_this(), &UdpState::readable);
  }
  pbuf_free(p);
}

class UdpSocket final : public PacketConn {
 public:
  explicit UdpSocket(std::shared_ptr<UdpState> s) : s_(std::move(s)) {}
  ~UdpSocket() override { close(); }

  task<std::pair<size_t, Destination>> receive(asio::mutable_buffer buffer) override {
    auto s = s_;
    for (;;) {
      std::optional<std::pair<std::string, Destination>> got;
      bool closed = false;
      {
        CoreLock lock;
        if (!s->queue.empty()) {
          got = std::move(s->queue.front());
          s->queue.pop_front();
        }
        closed = s->closed;
      }
      if (got) {
        size_t n = std::min(buffer.size(), got->first.size());
        std::memcpy(buffer.data(), got->first.data(), n);
        co_return std::pair{n, got->second};
      }
      if (closed) throw boost::system::system_error(asio::error::operation_aborted);
      co_await s->readable.wait();
    }
  }

  task<void> send(asio::const_buffer buffer, const Destination& to) override {
    if (to.is_domain()) throw boost::system::system_error(asio::error::host_not_found);
    if (buffer.size() > 65507) throw boost::system::system_error(asio::error::message_size);
    boost::system::error_code ec;
    {
      CoreLock lock;
      if (s_->closed || s_->pcb == nullptr || !s_->owner->up) {
        ec = asio::error::operation_aborted;
      } else if (pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(buffer.size()), PBUF_RAM); p == nullptr) {
        ec = asio::error::no_buffer_space;
      } else {
        pbuf_take(p, buffer.data(), static_cast<u16_t>(buffer.size()));
        ip_addr_t a = to_lwip(to.address);
        err_t e = udp_sendto_if(s_->pcb, p, &a, to.port, &s_->owner->nif);
        pbuf_free(p);
        if (e != ERR_OK && e != ERR_MEM) ec = code_of(e, true);
      }
    }
    if (ec) throw boost::system::system_error(ec);
    co_return;
  }

  void close() override {
    {
      CoreLock lock;
      if (s_->closed) return;
      s_->closed = true;
      if (s_->pcb != nullptr) {
        udp_remove(s_->pcb);
        s_->pcb = nullptr;
        --s_->owner->udp_count;
      }
      s_->queue.clear();
    }
    post_wake(s_, &UdpState::readable);
  }

 private:
  std::shared_ptr<UdpState> s_;
};

}  // namespace

Result<PacketConnPtr> Interface::open_udp(const asio::any_io_executor& ex, uint16_t port) {
  auto s = std::make_shared<UdpState>(ex);
  s->owner = state_;
  CoreLock lock;
  if (!state_->up) return fail("the interface is closed");
  if (state_->udp_count >= state_->limits.udp) {
    ++state_->refused;
    return fail("too many UDP sockets on the user-space stack");
  }
  udp_pcb* p = udp_new_ip_type(IPADDR_TYPE_ANY);
  if (p == nullptr) return fail("the user-space stack is out of memory");
  udp_bind_netif(p, &state_->nif);
  if (udp_bind(p, IP_ANY_TYPE, port) != ERR_OK) {
    udp_remove(p);
    return fail(fmt::format("the user-space stack could not bind UDP port {}", port));
  }
  udp_recv(p, on_datagram, s.get());
  s->pcb = p;
  ++state_->udp_count;
  return PacketConnPtr(std::make_unique<UdpSocket>(std::move(s)));
}

void Interface::close() {
  std::vector<std::shared_ptr<Conn>> woken;
  {
    CoreLock lock;
    if (!state_->up && !state_->added) return;
    state_->up = false;
    for (Conn* c : std::vector<Conn*>(state_->conns.begin(), state_->conns.end())) {
      c->closed = true;
      drop_received(*c);
      release_pcb(*c, true);
      woken.push_back(c->shared_from_this());
    }
    state_->paced.clear();
    state_->remove();
  }
  for (auto& c : woken) c->wake();
}

size_t tcp_in_stack() {
  start_stack();
  CoreLock lock;
  size_t n = 0;
  for (tcp_pcb* p = tcp_active_pcbs; p != nullptr; p = p->next) ++n;
  return n;
}

Interface::Counts Interface::counts() const {
  CoreLock lock;
  return Counts{state_->conns.size(), state_->udp_count, state_->refused};
}

}  // namespace zv::engine::netstack
