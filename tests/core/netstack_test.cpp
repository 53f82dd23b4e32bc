// The user-space stack's acknowledgements and receive window, seen from a TCP peer written here that
// speaks raw IPv4 packets to one interface: a batch of segments in order is acknowledged once, the
// duplicate acknowledgements of a gap all go out, and with window scaling the window grows past lwIP's
// compiled 64 KiB (without it, it stays within); a connection the stack opens announces the window
// scale its window needs, with a valid checksum, and then offers that window (and, wanted, selective
// acknowledgements); a second segment lost from one window goes again as soon as a partial
// acknowledgement shows it missing, or with the first when the peer's blocks show both lost.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/base/netstack.hpp"

namespace zv::engine {
namespace {

using namespace std::chrono_literals;

constexpr uint8_t kSyn = 0x02, kAck = 0x10;
constexpr uint16_t kPort = 5301;

uint16_t sum16(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v & 0xffff);
}
uint32_t get32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

// A segment from 10.50.0.2:40000 to the stack's 10.50.0.1:`to_port`.
std::string segment(uint8_t flags, uint32_t seq, uint32_t ack, const std::string& options, const std::string& payload,
                    uint16_t to_port = kPort) {
  size_t tcp = 20 + options.size(), total = 20 + tcp + payload.size();
  std::string pkt(total, '\0');
  auto* b = reinterpret_cast<uint8_t*>(pkt.data());
  b[0] = 0x45;
  put16(b + 2, static_cast<uint32_t>(total));
  b[8] = 64;
  b[9] = 6;
  const uint8_t from[4] = {10, 50, 0, 2}, to[4] = {10, 50, 0, 1};
  std::memcpy(b + 12, from, 4);
  std::memcpy(b + 16, to, 4);
  put16(b + 10, static_cast<uint16_t>(~sum16(b, 20)));
  uint8_t* t = b + 20;
  put16(t, 40000);
  put16(t + 2, to_port);
  put32(t + 4, seq);
  put32(t + 8, ack);
  t[12] = static_cast<uint8_t>(tcp / 4 << 4);
  t[13] = flags;
  put16(t + 14, 0xffff);
  std::memcpy(t + 20, options.data(), options.size());
  std::memcpy(t + tcp, payload.data(), payload.size());
  uint8_t pseudo[12] = {10, 50, 0, 2, 10, 50, 0, 1, 0, 6, 0, 0};
  put16(pseudo + 10, static_cast<uint32_t>(tcp + payload.size()));
  put16(t + 16, static_cast<uint16_t>(~sum16(t, tcp + payload.size(), sum16(pseudo, 12))));
  return pkt;
}

struct Sent {
  uint8_t flags = 0;
  uint32_t seq = 0, ack = 0;
  uint16_t window = 0;
  size_t payload = 0;
  bool window_scale = false;
  int scale = -1;
  bool sack_permitted = false;
  uint16_t from_port = 0;
  bool checksum_ok = false;
  bool ip_ok = false;  // the IPv4 header's checksum, and its length the packet's
};

Sent parse(const std::string& pkt) {
  auto* b = reinterpret_cast<const uint8_t*>(pkt.data());
  const uint8_t* t = b + (b[0] & 0x0f) * 4;
  size_t tcp = static_cast<size_t>(t[12] >> 4) * 4;
  Sent s;
  s.flags = t[13];
  s.seq = get32(t + 4);
  s.ack = get32(t + 8);
  s.window = static_cast<uint16_t>(t[14] << 8 | t[15]);
  s.payload = pkt.size() - (t - b) - tcp;
  for (size_t i = 20; i < tcp && t[i] != 0;) {
    if (t[i] == 1) {
      ++i;
      continue;
    }
    if (t[i] == 3) {
      s.window_scale = true;
      s.scale = t[i + 2];
    }
    s.sack_permitted |= t[i] == 4 && t[i + 1] == 2;
    i += std::max<size_t>(t[i + 1], 2);
  }
  s.from_port = static_cast<uint16_t>(t[0] << 8 | t[1]);
  uint8_t pseudo[12] = {};
  std::memcpy(pseudo, b + 12, 8);
  pseudo[9] = 6;
  size_t tcp_length = pkt.size() - static_cast<size_t>(t - b);
  put16(pseudo + 10, static_cast<uint32_t>(tcp_length));
  s.checksum_ok = sum16(t, tcp_length, sum16(pseudo, 12)) == 0xffff;
  s.ip_ok = sum16(b, static_cast<size_t>(t - b)) == 0xffff && static_cast<size_t>(b[2] << 8 | b[3]) == pkt.size();
  return s;
}

// One interface with a listener whose connections are read to the end into `received`.
class Peer {
 public:
  explicit Peer(size_t window = size_t{128} << 10) : Peer([&] {
    netstack::Limits limits;
    limits.tcp_window = window;
    return limits;
  }()) {}
  // `watch` sees every packet the stack sends as well; `flush` and `wake` are the interface's.
  explicit Peer(netstack::Limits limits, netstack::Interface::Output watch = {}, netstack::Interface::Flush flush = {},
                netstack::Interface::Wake wake = {})
      : guard_(io_.get_executor()) {
    auto st = netstack::Interface::create({*netlink::parse_prefix("10.50.0.1/24")}, 1500,
                                          [this, watch = std::move(watch)](std::span<const uint8_t> p) {
                                            if (watch) watch(p);
                                            std::lock_guard lock(mu_);
                                            out_.emplace_back(reinterpret_cast<const char*>(p.data()), p.size());
                                          },
                                          limits, std::move(flush), std::move(wake));
    stack_ = std::move(*st);
    listener_ = std::move(*stack_->listen(kPort, [this] { return io_.get_executor(); }));
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Peer() {
    asio::post(io_, [this] {
      listener_->close();
      opened_.reset();
    });
    stack_->close();
    guard_.reset();
    io_.stop();
    thread_.join();
  }

  std::vector<Sent> take() {
    std::lock_guard lock(mu_);
    std::vector<Sent> s;
    for (const auto& p : out_) s.push_back(parse(p));
    out_.clear();
    return s;
  }
  void input(const std::vector<std::string>& packets) {
    std::vector<std::span<const uint8_t>> spans;
    for (const auto& p : packets) spans.emplace_back(reinterpret_cast<const uint8_t*>(p.data()), p.size());
    stack_->input_batch(spans);
  }
  size_t received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  void pace() { stack_->pace(); }
  // Writes n bytes on the connection the stack opened; the future holds whether they were all taken.
  std::future<bool> write(size_t n) {
    return asio::co_spawn(
        io_,
        [this, n]() -> task<bool> {
          std::string data(n, 'w');
          try {
            co_await opened_->write_all(asio::buffer(data));
            co_return true;
          } catch (const std::exception&) {
            co_return false;
          }
        },
        asio::use_future);
  }
  // Opens a connection from the stack to 10.50.0.2:40000; the future holds whether it was made.
  std::future<bool> connect() {
    return asio::co_spawn(
        io_,
        [this]() -> task<bool> {
          try {
            opened_ = co_await stack_->connect(asio::ip::make_address("10.50.0.2"), 40000, 10s);
            co_return true;
          } catch (const std::exception&) {
            co_return false;
          }
        },
        asio::use_future);
  }

 private:
  task<void> serve() {
    auto ex = co_await asio::this_coro::executor;
    auto a = co_await listener_->accept(ex);
    if (!a) co_return;
    std::vector<char> buf(65536);
    try {
      for (;;) {
        size_t n = co_await a->stream->read_some(asio::buffer(buf));
        if (n == 0) break;
        std::lock_guard lock(mu_);
        received_ += n;
      }
    } catch (const std::exception&) {
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::shared_ptr<netstack::Interface> stack_;
  std::shared_ptr<netstack::Listener> listener_;
  std::unique_ptr<netstack::TcpStream> opened_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> out_;
  size_t received_ = 0;
};

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  for (auto until = std::chrono::steady_clock::now() + limit; !done();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The owner's side of a paced interface's wake: the time it was last asked for.
class Wakes {
 public:
  using Clock = std::chrono::steady_clock;
  netstack::Interface::Wake callback() {
    return [this](Clock::time_point at) {
      std::lock_guard lock(mu_);
      last_ = at;
    };
  }
  std::optional<Clock::time_point> last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  std::mutex mu_;
  std::optional<Clock::time_point> last_;
};

TEST(Netstack, BatchesAreAcknowledgedOnceGapsByEveryDuplicateAndTheWindowScales) {
  // Maximum segment size 1460, then window scale 7 when the peer offers scaling.
  const std::string mss("\x02\x04\x05\xb4", 4), scale("\x01\x03\x03\x07", 4);
  for (bool scaling : {true, false}) {
    SCOPED_TRACE(scaling ? "with window scaling" : "without window scaling");
    Peer peer;
    const uint32_t isn = 1000;
    peer.input({segment(kSyn, isn, 0, mss + (scaling ? scale : ""), "")});
    auto syn_ack = peer.take();
    ASSERT_EQ(syn_ack.size(), 1u);
    ASSERT_EQ(syn_ack[0].flags, kSyn | kAck);
    EXPECT_EQ(syn_ack[0].window_scale, scaling);
    const uint32_t ours = syn_ack[0].seq + 1;
    uint32_t next = isn + 1;
    peer.input({segment(kAck, next, ours, "", "")});

    // Eight segments in one batch: one acknowledgement of them all.
    const std::string data(1000, 'd');
    std::vector<std::string> batch;
    for (int i = 0; i < 8; ++i, next += 1000) batch.push_back(segment(kAck, next, ours, "", data));
    peer.input(batch);
    auto acks = peer.take();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].ack, next);
    EXPECT_EQ(acks[0].payload, 0u);

    // One segment lost: each one after the gap is answered with the same number, and they all go.
    peer.input({segment(kAck, next, ours, "", data), segment(kAck, next + 2000, ours, "", data),
                segment(kAck, next + 3000, ours, "", data), segment(kAck, next + 4000, ours, "", data)});
    size_t duplicates = 0;
    for (const auto& a : peer.take()) duplicates += a.ack == next + 1000 ? 1 : 0;
    EXPECT_GE(duplicates, 3u);
    peer.input({segment(kAck, next + 1000, ours, "", data)});
    next += 5000;
    ASSERT_TRUE(wait_for([&] { return peer.received() == 13000; })) << peer.received();

    // Everything was read: the next acknowledgement offers the whole window.
    peer.take();
    batch.clear();
    for (int i = 0; i < 2; ++i, next += 1000) batch.push_back(segment(kAck, next, ours, "", data));
    peer.input(batch);
    // (Acknowledged at once or, by the delayed acknowledgement, a moment later.)
    Sent last;
    ASSERT_TRUE(wait_for([&] {
      for (const auto& a : peer.take()) last = a;
      return last.ack == next;
    }));
    size_t offered = scaling ? size_t{last.window} << 1 : last.window;  // lwIP's own scale is 1
    if (scaling) {
      EXPECT_GT(offered, 100000u);
    } else {
      EXPECT_LE(offered, 65535u);
    }
  }
}

// With selective acknowledgements wanted (on an interface that paces and repairs losses), the SYN
// offers them too, its lengths and both checksums made right for the longer header.
TEST(Netstack, ConnectionsTheStackOpensAnnounceTheScaleTheirWindowNeeds) {
  const std::string mss("\x02\x04\x05\xb4", 4), scale("\x01\x03\x03\x07", 4);
  struct Case {
    size_t window;
    bool sack;
    int scale;  // announced in the SYN
  } cases[] = {{0xffff, false, 1}, {size_t{512} << 10, false, 4}, {0xffff, true, 1}, {size_t{512} << 10, true, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.window) + (c.sack ? ", selective acknowledgements" : ""));
    netstack::Limits limits;
    limits.tcp_window = c.window;
    limits.tcp_repair_losses = limits.tcp_pacing = limits.tcp_selective_acks = c.sack;
    Wakes wakes;
    Peer peer(limits, {}, {}, c.sack ? wakes.callback() : netstack::Interface::Wake{});
    auto made = peer.connect();
    Sent syn;
    ASSERT_TRUE(wait_for([&] {
      for (const auto& a : peer.take()) syn = a;
      return syn.flags == kSyn;
    }));
    EXPECT_EQ(syn.scale, c.scale);
    EXPECT_EQ(syn.sack_permitted, c.sack);
    EXPECT_TRUE(syn.checksum_ok);
    EXPECT_TRUE(syn.ip_ok);
    const uint32_t theirs = 7000;
    peer.input({segment(kSyn | kAck, theirs, syn.seq + 1, mss + scale, "", syn.from_port)});
    ASSERT_EQ(made.wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(made.get());
    Sent ack;
    ASSERT_TRUE(wait_for([&] {
      for (const auto& a : peer.take()) ack = a;
      return ack.flags == kAck && ack.ack == theirs + 1;
    }));
    EXPECT_TRUE(ack.checksum_ok);
    EXPECT_GE(size_t{ack.window} << c.scale, c.window - (size_t{1} << c.scale));
  }
}

// A connection the stack opened, writing 150000 bytes (all taken into its send queue at once, so no
// later write sends anything), with at least eight segments in flight at once.
struct InFlight {
  uint32_t theirs = 7000;
  uint16_t port = 0;
  Sent syn;
  std::vector<Sent> segments;
  std::future<bool> wrote;
  [[nodiscard]] std::string ack_of(uint32_t n, const std::string& options = "") const {
    return segment(kAck, theirs + 1, n, options, "", port);
  }
};

// The connection made (the peer's MSS 1000 bytes, selective acknowledgements agreed when the SYN
// offered them) and the write begun.
void open_writing(Peer& peer, InFlight& f) {
  const std::string mss("\x02\x04\x03\xe8", 4), sack_permitted("\x01\x01\x04\x02", 4);
  auto made = peer.connect();
  Sent& syn = f.syn;
  ASSERT_TRUE(wait_for([&] {
    for (const auto& a : peer.take()) syn = a;
    return syn.flags == kSyn;
  }));
  f.port = syn.from_port;
  const uint32_t ours = syn.seq + 1;
  peer.input({segment(kSyn | kAck, f.theirs, ours, mss + (syn.sack_permitted ? sack_permitted : ""), "", syn.from_port)});
  ASSERT_EQ(made.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(made.get());
  f.wrote = peer.write(150000);
}

void fill_flight(Peer& peer, InFlight& f) {
  ASSERT_NO_FATAL_FAILURE(open_writing(peer, f));
  // Everything sent is acknowledged until at least eight segments are in flight at once (on an
  // interface that paces, the owner's wakes taken as they come).
  ASSERT_TRUE(wait_for([&] {
    peer.pace();
    for (const auto& s : peer.take()) {
      if (s.payload > 0) f.segments.push_back(s);
    }
    if (f.segments.size() >= 8) return true;
    if (!f.segments.empty()) {
      const uint32_t acked = f.segments.back().seq + static_cast<uint32_t>(f.segments.back().payload);
      f.segments.clear();
      peer.input({f.ack_of(acked)});
    }
    return false;
  }));
}

bool sent_again(Peer& peer, uint32_t seq) {
  bool found = false;
  for (const auto& s : peer.take()) found |= s.payload > 0 && s.seq == seq;
  return found;
}

netstack::Limits repairing(bool repair) {
  netstack::Limits limits;
  limits.tcp_send_buffer = size_t{256} << 10;
  limits.tcp_repair_losses = repair;
  return limits;
}

// Two segments of one window lost: the duplicate acknowledgements bring the first again (lwIP's fast
// retransmit), and the acknowledgement of it, which stops short of what was in flight, brings the second
// at once instead of after the retransmission timer.
TEST(Netstack, EachSegmentAFastRetransmitsPartialAcknowledgementShowsLostGoesAgainAtOnce) {
  for (bool repair : {true, false}) {
    SCOPED_TRACE(repair ? "repairing losses" : "lwIP alone");
    Peer peer(repairing(repair));
    InFlight f;
    ASSERT_NO_FATAL_FAILURE(fill_flight(peer, f));
    const uint32_t second = f.segments[1].seq, third = f.segments[2].seq;

    // The first arrived, the second and third were lost, the rest arrived: three duplicates.
    peer.input({f.ack_of(second)});
    peer.take();
    peer.input({f.ack_of(second), f.ack_of(second), f.ack_of(second)});
    EXPECT_TRUE(sent_again(peer, second));

    // The second arrives again; the acknowledgement of it names the third.
    peer.input({f.ack_of(third)});
    EXPECT_EQ(sent_again(peer, third), repair);
  }
}

// The segment a fast retransmit sent is lost as well, at a receiver whose buffer is still full: later
// segments keep arriving (their duplicate acknowledgements come) and it is sent once more within
// milliseconds, not after lwIP's retransmission timer (a second and more), which stalled the tunnel.
TEST(Netstack, ASegmentSentAgainAndLostAgainGoesOnceMoreWhileLaterOnesArrive) {
  Peer peer(repairing(true));
  InFlight f;
  ASSERT_NO_FATAL_FAILURE(fill_flight(peer, f));
  const uint32_t second = f.segments[1].seq;
  peer.input({f.ack_of(second)});
  peer.take();
  peer.input({f.ack_of(second), f.ack_of(second), f.ack_of(second)});
  ASSERT_TRUE(sent_again(peer, second));

  // Later segments keep arriving, the hole stays: it goes again well before lwIP's retransmission
  // timer could (its ticks are 500 ms, and the timeout is at least two of them).
  EXPECT_TRUE(wait_for(
      [&] {
        peer.input({f.ack_of(second), f.ack_of(second), f.ack_of(second)});
        return sent_again(peer, second);
      },
      400ms));
}

// The selective acknowledgement option with `blocks`, each [left, right).
std::string sack_blocks(const std::vector<std::pair<uint32_t, uint32_t>>& blocks) {
  std::string o("\x01\x01\x05", 3);
  o += static_cast<char>(2 + 8 * blocks.size());
  for (const auto& [left, right] : blocks) {
    uint8_t b[8];
    put32(b, left);
    put32(b + 4, right);
    o.append(reinterpret_cast<const char*>(b), 8);
  }
  return o;
}

// Two segments of one window lost, and a peer that compresses its acknowledgements of what came after
// them (the kernel's does, with selective acknowledgements agreed): one acknowledgement whose blocks
// hold the rest brings both again at once, where lwIP alone waits for three duplicates and then sends
// one per round trip. Both lost again, with nothing behind them to bring an acknowledgement, they go
// once more at the owner's wake two round trips on (milliseconds here), well before the connection's
// timeout (200 ms), which would send what the peer holds as well.
TEST(Netstack, SelectiveAcknowledgementsBringEveryLostSegmentAgainAtOnce) {
  using Clock = std::chrono::steady_clock;
  for (bool sack : {true, false}) {
    SCOPED_TRACE(sack ? "selective acknowledgements" : "duplicates alone");
    netstack::Limits limits = repairing(true);
    limits.tcp_pacing = true;
    limits.tcp_pace_burst = 64;
    limits.tcp_selective_acks = sack;
    Wakes wakes;
    Peer peer(limits, {}, {}, wakes.callback());
    InFlight f;
    ASSERT_NO_FATAL_FAILURE(fill_flight(peer, f));
    ASSERT_EQ(f.syn.sack_permitted, sack);
    const auto& g = f.segments;
    const uint32_t lost1 = g[1].seq, lost2 = g[3].seq, end = g.back().seq + static_cast<uint32_t>(g.back().payload);
    // What went of the window: segments sent again, not new ones.
    auto resent = [&] {
      std::set<uint32_t> seqs;
      for (const auto& s : peer.take()) {
        if (s.payload > 0 && static_cast<int32_t>(s.seq - end) < 0) seqs.insert(s.seq);
      }
      return seqs;
    };
    peer.input({f.ack_of(lost1, sack_blocks({{g[2].seq, lost2}, {g[4].seq, end}}))});
    const auto sent_at = Clock::now();
    if (!sack) {
      EXPECT_TRUE(resent().empty());
      continue;
    }
    EXPECT_EQ(resent(), (std::set<uint32_t>{lost1, lost2}));
    ASSERT_TRUE(wakes.last());
    // Two round trips are a few milliseconds here, more on a loaded machine; half the timeout tells
    // them from it either way.
    EXPECT_LE(*wakes.last(), sent_at + 100ms);
    std::set<uint32_t> again;
    ASSERT_TRUE(wait_for([&] {
      if (auto at = wakes.last()) std::this_thread::sleep_until(*at);
      peer.pace();
      for (uint32_t seq : resent()) again.insert(seq);
      return again.size() >= 2;
    }, 1s));
    EXPECT_EQ(again, (std::set<uint32_t>{lost1, lost2}));
  }
}

// What one call into the stack sends is followed by one flush on the calling thread, after the
// packets: a batch of acknowledgements that lets several segments go, and a write.
TEST(Netstack, WhatOneCallSendsIsFollowedByOneFlush) {
  std::mutex mu;
  std::vector<bool> announced;  // per packet sent: whether a flush was said to follow
  size_t flushes = 0, packets_at_flush = 0;
  std::thread::id flushed_on;
  Peer peer(
      repairing(true),
      [&](std::span<const uint8_t>) {
        std::lock_guard lock(mu);
        announced.push_back(netstack::Interface::flush_follows());
      },
      [&] {
        std::lock_guard lock(mu);
        ++flushes;
        packets_at_flush = announced.size();
        flushed_on = std::this_thread::get_id();
      });
  InFlight f;
  ASSERT_NO_FATAL_FAILURE(fill_flight(peer, f));
  auto counts = [&] {
    std::lock_guard lock(mu);
    return std::pair{flushes, announced.size()};
  };
  // Everything in flight acknowledged at once: more segments go, then one flush, on this thread.
  const auto [flushes_before, packets_before] = counts();
  const Sent& last = f.segments.back();
  peer.input({f.ack_of(last.seq + static_cast<uint32_t>(last.payload))});
  const auto [flushes_after, packets_after] = counts();
  EXPECT_GT(packets_after, packets_before + 1);
  EXPECT_EQ(flushes_after, flushes_before + 1);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(packets_at_flush, packets_after);
    EXPECT_EQ(flushed_on, std::this_thread::get_id());
    for (size_t i = packets_before; i < packets_after; ++i) EXPECT_TRUE(announced[i]) << i;
  }
  // A batch that makes the stack send nothing is followed by no flush.
  peer.input({});
  EXPECT_EQ(counts().first, flushes_after);
}

// The data segments the stack sent since the last look, added to `into`.
void data_of(Peer& peer, std::vector<Sent>& into) {
  for (const auto& s : peer.take()) {
    if (s.payload > 0) into.push_back(s);
  }
}

// A writing connection of an interface that paces: its first window goes at once (no round trip
// measured yet) and is acknowledged `round_trip` later, the round trip the stack then measures.
struct PacedWriter {
  explicit PacedWriter(const netstack::Limits& limits, std::chrono::milliseconds round_trip = 20ms)
      : peer(limits, {}, {}, wakes.callback()), round_trip(round_trip) {}
  void start() {
    ASSERT_NO_FATAL_FAILURE(open_writing(peer, f));
    ASSERT_TRUE(wait_for([&] {
      data_of(peer, first);
      return first.size() >= 2;
    }));
    // The path's delay itself, which the stack is to measure: no event ends it, so the test waits it out.
    std::this_thread::sleep_for(round_trip);
    data_of(peer, first);
    acked = first.back().seq + static_cast<uint32_t>(first.back().payload);
    acked_at = std::chrono::steady_clock::now();
    peer.input({f.ack_of(acked)});
  }
  Wakes wakes;
  Peer peer;
  std::chrono::milliseconds round_trip;
  InFlight f;
  std::vector<Sent> first;  // the first window
  uint32_t acked = 0;       // what its acknowledgement acknowledged, and when
  std::chrono::steady_clock::time_point acked_at;
};

// A paced connection: the segments an acknowledgement lets go leave spread over the round trip the
// stack measured, in order, a burst at a time, each when the interface's owner is woken for it; not
// paced, they all go at once.
TEST(Netstack, APacedConnectionSpreadsWhatAnAcknowledgementLetsGoOverTheRoundTrip) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    bool pacing;
    size_t burst;
  };
  for (const auto [pacing, burst] : {Case{true, 1}, Case{true, 3}, Case{false, 1}}) {
    SCOPED_TRACE(pacing ? "paced, bursts of " + std::to_string(burst) : std::string("not paced"));
    netstack::Limits limits = repairing(true);
    limits.tcp_pacing = pacing;
    limits.tcp_pace_burst = burst;
    // A round trip long enough that the segments' times lie milliseconds apart, well beyond the delays
    // a loaded machine puts between the test's own steps.
    PacedWriter w(limits, 100ms);
    ASSERT_NO_FATAL_FAILURE(w.start());
    auto& [wakes, peer, round_trip, f, first, acked, acked_at] = w;
    std::vector<Sent> next;
    data_of(peer, next);
    if (!pacing) {
      EXPECT_GE(next.size(), first.size() + 1);
      EXPECT_FALSE(wakes.last());
      continue;
    }
    // Of the larger window the acknowledgement allows (two segments more than the first), the first
    // burst goes, the rest wait for a wake in the future; pacing before that sends nothing.
    ASSERT_LT(burst, first.size() + 2);
    ASSERT_EQ(next.size(), burst);
    ASSERT_TRUE(wakes.last());
    EXPECT_GT(*wakes.last(), acked_at);
    peer.pace();
    data_of(peer, next);
    EXPECT_EQ(next.size(), burst);
    // Each wake sends what is due then, until the window has gone.
    Clock::time_point last_sent = acked_at;
    ASSERT_TRUE(wait_for([&] {
      if (auto at = wakes.last()) std::this_thread::sleep_until(*at);
      peer.pace();
      const size_t had = next.size();
      data_of(peer, next);
      if (next.size() > had) last_sent = Clock::now();
      return next.size() >= first.size() + 2;
    }));
    // Slow start: the window twice per round trip, so the window's segments took a good part of the
    // round trip to go, however late the wakes came.
    EXPECT_GE(last_sent - acked_at, 20ms);
    // In order, none twice.
    uint32_t expected = acked;
    for (const auto& s : next) {
      EXPECT_EQ(s.seq, expected);
      expected = s.seq + static_cast<uint32_t>(s.payload);
    }
  }
}

// A window lost whole (the peer's socket full while it did not read): no duplicate acknowledgement
// tells of it, and lwIP's own retransmission timer, counted in half-second ticks, would stall the
// connection for a second and more. Repairing losses on a paced interface, the connection times out
// after its own round trip measure instead, at the 200 ms floor here, and the owner is woken for it.
TEST(Netstack, AWindowLostWholeGoesAgainAfterTheConnectionsOwnTimeout) {
  using Clock = std::chrono::steady_clock;
  for (bool repair : {true, false}) {
    SCOPED_TRACE(repair ? "repairing losses" : "lwIP alone");
    netstack::Limits limits = repairing(repair);
    limits.tcp_pacing = true;
    // The first window is acknowledged; all that follows is lost.
    PacedWriter w(limits);
    ASSERT_NO_FATAL_FAILURE(w.start());
    auto& [wakes, peer, round_trip, f, first, acked, acked_at] = w;

    // The owner calls pace() whenever it was asked to; the segment at the acknowledgement goes once
    // when the window opens, and again at the timeout.
    int sends = 0;
    std::optional<Clock::time_point> again_at;
    const auto end = acked_at + 700ms;
    for (auto now = Clock::now(); now < end && !again_at; now = Clock::now()) {
      auto at = wakes.last().value_or(now);
      std::this_thread::sleep_until(std::min(std::max(at, now + 1ms), end));
      peer.pace();
      for (const auto& s : peer.take()) {
        if (s.payload > 0 && s.seq == acked && ++sends == 2) again_at = Clock::now();
      }
    }
    if (!repair) {
      EXPECT_FALSE(again_at) << "lwIP's timer waits a second and more";
      continue;
    }
    ASSERT_TRUE(again_at) << "sent " << sends << " time(s) in 700 ms";
    EXPECT_GE(*again_at - acked_at, 200ms);
  }
}

// A paced interface acknowledges a connection's batches of input in fewer messages: an acknowledgement
// of fewer than eight segments since the last one waits for the next batch or for the owner's wake
// half a millisecond on. Duplicates never wait (the held one goes first, as the one they repeat), nor
// the acknowledgement that ends them.
TEST(Netstack, APacedInterfaceStretchesAcknowledgementsButNeverHoldsADuplicate) {
  using Clock = std::chrono::steady_clock;
  netstack::Limits limits;
  limits.tcp_pacing = true;
  Wakes wakes;
  Peer peer(limits, {}, {}, wakes.callback());
  const std::string mss("\x02\x04\x03\xe8", 4);  // 1000 bytes
  const uint32_t isn = 1000;
  peer.input({segment(kSyn, isn, 0, mss, "")});
  auto syn_ack = peer.take();
  ASSERT_EQ(syn_ack.size(), 1u);
  const uint32_t ours = syn_ack[0].seq + 1;
  uint32_t next = isn + 1;
  peer.input({segment(kAck, next, ours, "", "")});
  const std::string data(1000, 'd');
  auto batch = [&](int n) {
    std::vector<std::string> b;
    for (int i = 0; i < n; ++i, next += 1000) b.push_back(segment(kAck, next, ours, "", data));
    peer.input(b);
  };
  auto acks = [&] {
    std::vector<uint32_t> numbers;
    for (const auto& a : peer.take()) {
      if (a.payload == 0 && a.flags == kAck) numbers.push_back(a.ack);
    }
    return numbers;
  };

  // The first acknowledgement goes; the next batch's waits, and a wake is asked within 500 us.
  batch(2);
  EXPECT_EQ(acks(), std::vector<uint32_t>{next});
  batch(2);
  const auto held_at = Clock::now();
  EXPECT_TRUE(acks().empty());
  const auto at = wakes.last();
  ASSERT_TRUE(at);
  EXPECT_LE(*at, held_at + 500us);
  std::this_thread::sleep_until(*at);
  peer.pace();
  EXPECT_EQ(acks(), std::vector<uint32_t>{next});

  // Two segments wait; eight more are acknowledged at once, with them.
  batch(2);
  EXPECT_TRUE(acks().empty());
  batch(8);
  EXPECT_EQ(acks(), std::vector<uint32_t>{next});

  // Two wait, then one segment comes after a hole: the held acknowledgement goes, then its duplicate.
  batch(2);
  EXPECT_TRUE(acks().empty());
  const uint32_t hole = next;
  peer.input({segment(kAck, hole + 1000, ours, "", data)});
  EXPECT_EQ(acks(), (std::vector<uint32_t>{hole, hole}));
  // The hole filled: its acknowledgement goes at once.
  peer.input({segment(kAck, hole, ours, "", data), segment(kAck, hole + 2000, ours, "", data)});
  next = hole + 3000;
  EXPECT_EQ(acks(), std::vector<uint32_t>{next});
  ASSERT_TRUE(wait_for([&] { return peer.received() == next - isn - 1; })) << peer.received();
}

}  // namespace
}  // namespace zv::engine
