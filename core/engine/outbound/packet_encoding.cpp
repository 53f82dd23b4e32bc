/*
 * Carries UDP datagrams over connections opened through a proxy server, in three ways behind the
 * one PacketConn interface. PerDestinationPacketConn opens a channel per destination and gathers
 * the replies in one queue, PacketAddrConn puts the address before each datagram on a single
 * channel, and XudpConn writes frames into one byte stream. UuidOutbound passes its encoding to
 * encoded_packet_conn together with a function that opens requests. The last two connections build
 * each message in a member buffer, so sends on one of them must not overlap.
 */
#include "engine/outbound/packet_encoding.hpp"

#include <openssl/rand.h>

#include <cstring>
#include <deque>
#include <map>

#include <fmt/format.h>

#include "engine/config/context.hpp"
#include "engine/dns/dns.hpp"
#include "engine/base/log.hpp"
#include "engine/outbound/proxy.hpp"

namespace zv::engine {

// Drops dashes wherever they stand and requires 32 hex digits of either case; the limit of 36
// characters leaves room for the usual four dashes.
std::optional<Uuid> parse_uuid(std::string_view text) {
  std::string hex;
  for (char c : text) {
    if (c != '-') hex += c;
  }
  if (hex.size() != 32 || text.size() > 36) return std::nullopt;
  Uuid u{};
  for (size_t i = 0; i < 16; ++i) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nib(hex[2 * i]), lo = nib(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Two digits make a byte: a7 gives 10 and 7, so 10 * 16 + 7 = 167.
    u[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return u;
}

void write_port_address(std::string& out, const Destination& d) { write_address(out, d, kPortFirstAddress); }

int read_port_address(std::string_view data, Destination& out) { return read_address(data, kPortFirstAddress, out); }

// Empty text means no encoding, while an unknown name gives nullopt, so the caller can tell the
// two apart.
std::optional<PacketEncoding> parse_packet_encoding(std::string_view text) {
  if (text.empty()) return PacketEncoding::none;
  if (text == "packetaddr") return PacketEncoding::packetaddr;
  if (text == "xudp") return PacketEncoding::xudp;
  return std::nullopt;
}

Destination packetaddr_destination() { return Destination::parse_host("sp.packet-addr.v2fly.arpa", 0); }

namespace {

boost::system::system_error end_of_stream() { return boost::system::system_error(asio::error::eof); }

// Requests per destination; a reader task per request queues its replies for `receive`. Everything runs
// on the connection's one executor, so the queue needs no lock.
class PerDestinationPacketConn final : public PacketConn {
  // Shared with the reader tasks, so that one still waiting on its channel can finish after the
  // connection is gone. The timer is set to the end of time and serves as a bell: cancelling it
  // wakes receive.
  struct State {
    explicit State(const asio::any_io_executor& ex) : signal(ex) { signal.expires_at(asio::steady_timer::time_point::max()); }
    std::deque<std::pair<std::string, Destination>> queue;
    std::map<std::string, std::shared_ptr<MessageChannel>> channels;
    asio::steady_timer signal;
    size_t readers = 0;
    bool closed = false;
  };

 public:
  PerDestinationPacketConn(ChannelOpener open, ChannelPtr first, const Destination& first_to, asio::any_io_executor ex)
      : open_(std::move(open)), ex_(std::move(ex)), state_(std::make_shared<State>(ex_)) {
    add(first_to, std::move(first));
  }
  // The readers hold their own references to the channels, so dropping the map alone would not
  // close them.
  ~PerDestinationPacketConn() override { close(); }

  task<std::pair<size_t, Destination>> receive(asio::mutable_buffer b) override {
    for (;;) {
      if (!state_->queue.empty()) {
        auto [data, from] = std::move(state_->queue.front());
        state_->queue.pop_front();
        size_t n = std::min(data.size(), b.size());
        std::memcpy(b.data(), data.data(), n);
        co_return std::pair{n, from};
      }
      if (state_->closed || state_->readers == 0) throw end_of_stream();
      boost::system::error_code ec;
      // The error code is only the wake-up, so it is ignored and the loop looks again. Nothing
      // suspends between the checks above and this wait, so on the one executor no wake-up is
      // missed.
      co_await state_->signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  task<void> send(asio::const_buffer b, const Destination& to) override {
    if (state_->closed) throw end_of_stream();
    std::string key = to.to_string();
    auto it = state_->channels.find(key);
    if (it == state_->channels.end()) {
      auto c = co_await open_(to);
      if (!c) co_return;  // like a datagram lost on the way; the opener has logged why
      // close may have run while the request was being opened. It could not see this channel, so
      // the channel is closed here.
      if (state_->closed) {
        (*c)->close();
        co_return;
      }
      it = add(to, std::move(*c));
    }
    auto channel = it->second;  // kept alive across the write
    co_await channel->write_message(b);
  }

  // Wakes a waiting receive, which hands out what is still queued and then ends. A second call, as
  // from the destructor, does nothing.
  void close() override {
    if (state_->closed) return;
    state_->closed = true;
    for (auto& [k, c] : state_->channels) c->close();
    state_->signal.cancel();
  }

 private:
  std::map<std::string, std::shared_ptr<MessageChannel>>::iterator add(const Destination& to, ChannelPtr c) {
    std::shared_ptr<MessageChannel> channel(std::move(c));
    auto it = state_->channels.insert_or_assign(to.to_string(), channel).first;
    // Counted before the task is spawned, so that receive cannot find zero readers and end too
    // early.
    ++state_->readers;
    // The task captures the state and the channel rather than this, because it may outlive the
    // connection.
    asio::co_spawn(
        ex_,
        [st = state_, channel, to]() -> task<void> {
          std::string buf(65536, '\0');
          try {
            for (;;) {
              auto n = co_await channel->read_message(asio::buffer(buf));
              if (!n) break;
              // Replies are dropped while 256 are waiting, so a slow receiver costs bounded
              // memory. Each is marked with the request's destination, the only sender known here.
              if (st->queue.size() < 256) st->queue.emplace_back(buf.substr(0, *n), to);
              st->signal.cancel();
            }
          } catch (const std::exception&) {
          }
          channel->close();
          auto it = st->channels.find(to.to_string());
          // Another send to the same destination may have put its own channel under this key
          // meanwhile, and that entry must stay.
          if (it != st->channels.end() && it->second == channel) st->channels.erase(it);
          --st->readers;
          st->signal.cancel();
        },
        asio::detached);
    return it;
  }

  ChannelOpener open_;
  asio::any_io_executor ex_;
  std::shared_ptr<State> state_;
};

class PacketAddrConn final : public PacketConn {
 public:
  PacketAddrConn(ChannelPtr channel, ServiceContext& ctx) : channel_(std::move(channel)), ctx_(ctx) {}

  task<std::pair<size_t, Destination>> receive(asio::mutable_buffer b) override {
    for (;;) {
      auto n = co_await channel_->read_message(asio::buffer(rx_));
      if (!n) throw end_of_stream();
      std::string_view m(rx_.data(), *n);
      Destination from;
      size_t head = 0;
      // A message is type, address, two port bytes and data, so the least sizes are 1 + 4 + 2 = 7
      // for IPv4 and 1 + 16 + 2 = 19 for IPv6, with no data.
      if (!m.empty() && m[0] == 1 && m.size() >= 7) {
        asio::ip::address_v4::bytes_type a;
        std::memcpy(a.data(), m.data() + 1, 4);
        from.address = asio::ip::address_v4(a);
        head = 5;
      } else if (!m.empty() && m[0] == 2 && m.size() >= 19) {
        asio::ip::address_v6::bytes_type a;
        std::memcpy(a.data(), m.data() + 1, 16);
        from.address = unmap(asio::ip::address_v6(a));
        head = 17;
      } else {
        throw stream_error("packetaddr: malformed datagram address");
      }
      // The casts to uint8_t matter because a plain char may be negative: bytes 0x01 and 0xBB give
      // 256 + 187 = 443.
      from.port = static_cast<uint16_t>(static_cast<uint8_t>(m[head]) << 8 | static_cast<uint8_t>(m[head + 1]));
      head += 2;
      size_t copy = std::min(m.size() - head, b.size());
      std::memcpy(b.data(), m.data() + head, copy);
      co_return std::pair{copy, from};
    }
  }

  // The format holds only addresses, so a domain is resolved here and its first address kept for
  // later datagrams.
  task<void> send(asio::const_buffer b, const Destination& to) override {
    ip_address a = to.address;
    if (to.is_domain()) {
      auto it = resolved_.find(to.domain);
      if (it == resolved_.end()) {
        auto r = co_await ctx_.dns().lookup(to.domain, LookupOptions{});
        if (!r) co_return;  // unresolvable: dropped like a lost datagram
        if (resolved_.size() > 256) resolved_.clear();
        it = resolved_.emplace(to.domain, r->front()).first;
      }
      a = it->second;
    }
    tx_.clear();
    if (a.is_v4()) {
      tx_ += '\x01';
      auto bytes = a.to_v4().to_bytes();
      tx_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    } else {
      tx_ += '\x02';
      auto bytes = a.to_v6().to_bytes();
      tx_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    tx_ += static_cast<char>(to.port >> 8);
    tx_ += static_cast<char>(to.port & 0xFF);
    tx_.append(static_cast<const char*>(b.data()), b.size());
    co_await channel_->write_message(asio::buffer(tx_));
  }

  void close() override { channel_->close(); }

 private:
  ChannelPtr channel_;
  ServiceContext& ctx_;
  std::string rx_ = std::string(65536, '\0');
  std::string tx_;
  std::map<std::string, ip_address> resolved_;
};

// Mux frames: metadata length, metadata (session id, status, option[, network, port, address]), then,
// with the data option, a length and the data.
class XudpConn final : public PacketConn {
  static constexpr uint8_t kNew = 1, kKeep = 2, kEnd = 3, kKeepAlive = 4;
  static constexpr uint8_t kOptionData = 1;
  static constexpr uint8_t kNetworkUdp = 2;

 public:
  XudpConn(StreamPtr s, Destination first_to, Logger& log, std::string name)
      : s_(std::move(s)), last_from_(std::move(first_to)), log_(log), name_(std::move(name)) {
    RAND_bytes(global_id_, sizeof global_id_);
  }

  // Reads frames until one brings a datagram. A stream that ends before a frame counts as a normal
  // end, but inside one as an error.
  task<std::pair<size_t, Destination>> receive(asio::mutable_buffer b) override {
    for (;;) {
      if (!co_await need(2)) throw end_of_stream();
      size_t meta_len = u16(0);
      // Session id, status and option take 2 + 1 + 1 = 4 bytes.
      if (meta_len < 4) fail("frame metadata too short");
      if (!co_await need(2 + meta_len)) fail("stream ended inside a frame");
      // This view points into rx_, which the next need may shift or move, so what is wanted from
      // it is copied before then.
      std::string_view meta(rx_.data() + pos_ + 2, meta_len);
      uint8_t status = static_cast<uint8_t>(meta[2]);
      uint8_t option = static_cast<uint8_t>(meta[3]);
      // A frame without an address takes the sender of the last one that had it, or at first the
      // connection's initial destination.
      Destination from = last_from_;
      if (meta_len > 4) {
        std::string_view addr = meta.substr(4);
        // The address may follow a network byte, as in a new-session frame.
        Destination d;
        // The address must fill the rest of the metadata exactly. If it does not and a 1 or 2
        // stands in front, that byte is skipped and counted again: for 8 bytes holding a 7-byte
        // address, 7 + 1 = 8 matches.
        int used = read_port_address(addr, d);
        if (used != static_cast<int>(addr.size()) && addr.size() > 1 && (addr[0] == 1 || addr[0] == 2)) {
          used = read_port_address(addr.substr(1), d);
          if (used >= 0) ++used;
        }
        if (used != static_cast<int>(addr.size())) fail("malformed address in frame");
        from = d;
        last_from_ = d;
      }
      // Offsets count from the start of the frame: with meta_len 12 the data length stands at 14
      // and the data at 16.
      size_t data_at = 2 + meta_len;
      size_t data_len = 0;
      if ((option & kOptionData) != 0) {
        if (!co_await need(data_at + 2)) fail("stream ended inside a frame");
        data_len = u16(data_at);
        data_at += 2;
        if (!co_await need(data_at + data_len)) fail("stream ended inside a frame");
      }
      const char* data = rx_.data() + pos_ + data_at;
      // Moves past the whole frame before the status is judged, so a skipped keep-alive takes its
      // data with it. The bytes stay in rx_ until the next need, so data can still be copied
      // below.
      pos_ += data_at + data_len;
      if (status == kEnd) throw end_of_stream();
      if (status == kKeepAlive) continue;
      if (status != kKeep) fail(fmt::format("unexpected frame status {}", status));
      if ((option & kOptionData) == 0) continue;
      size_t copy = std::min(data_len, b.size());
      std::memcpy(b.data(), data, copy);
      co_return std::pair{copy, from};
    }
  }

  task<void> send(asio::const_buffer b, const Destination& to) override {
    // The length field has two bytes, so what exceeds 65535 is cut off.
    size_t n = std::min<size_t>(b.size(), 0xFFFF);
    tx_.assign(2, '\0');
    tx_ += '\0';
    tx_ += '\0';  // session 0
    tx_ += static_cast<char>(started_ ? kKeep : kNew);
    tx_ += static_cast<char>(kOptionData);
    tx_ += static_cast<char>(kNetworkUdp);
    write_port_address(tx_, to);
    if (!started_) tx_.append(reinterpret_cast<const char*>(global_id_), sizeof global_id_);
    started_ = true;
    // The first two bytes were held free for this length, which counts 5 fixed bytes and the
    // address, plus 8 for the id in the first frame. A 7-byte address gives 12, or 20 with the id.
    size_t meta = tx_.size() - 2;
    tx_[0] = static_cast<char>(meta >> 8);
    tx_[1] = static_cast<char>(meta & 0xFF);
    tx_ += static_cast<char>(n >> 8);
    tx_ += static_cast<char>(n & 0xFF);
    tx_.append(static_cast<const char*>(b.data()), n);
    co_await s_->write_all(asio::buffer(tx_));
    // Datagrams come one at a time: what the stream keeps between writes goes back after each.
    s_->rest_writes();
  }

  void close() override { s_->close(); }

 private:
  size_t u16(size_t at) const {
    return static_cast<size_t>(static_cast<uint8_t>(rx_[pos_ + at]) << 8 | static_cast<uint8_t>(rx_[pos_ + at + 1]));
  }
  // Makes n bytes available, counted from the start of the current frame. Consumed bytes are
  // dropped first, so pos_ is zero afterwards and older pointers into rx_ no longer hold.
  task<bool> need(size_t n) {
    if (pos_ > 0) {
      rx_.erase(0, pos_);
      pos_ = 0;
    }
    co_return co_await read_at_least(*s_, rx_, n);
  }
  // Hides the free function of the same name within this class: it throws instead of returning a
  // value, so callers need no return after it.
  [[noreturn]] void fail(const std::string& what) {
    log_.error("{}: xudp: {}", name_, what);
    throw stream_error("xudp: " + what);
  }

  StreamPtr s_;
  Destination last_from_;
  Logger& log_;
  std::string name_;
  uint8_t global_id_[8];
  bool started_ = false;
  std::string rx_;
  size_t pos_ = 0;
  std::string tx_;
};

}  // namespace

PacketConnPtr per_destination_packet_conn(ChannelOpener open, ChannelPtr first, Destination first_to,
                                          asio::any_io_executor ex) {
  return std::make_unique<PerDestinationPacketConn>(std::move(open), std::move(first), first_to, std::move(ex));
}

PacketConnPtr packetaddr_packet_conn(ChannelPtr channel, ServiceContext& ctx) {
  return std::make_unique<PacketAddrConn>(std::move(channel), ctx);
}

PacketConnPtr xudp_packet_conn(StreamPtr stream, Destination first_to, Logger& log, std::string name) {
  return std::make_unique<XudpConn>(std::move(stream), std::move(first_to), log, std::move(name));
}

UuidOutbound::UuidOutbound(ServiceContext& ctx, std::string type, std::string tag, const ServerOptions& o,
                           const std::optional<MultiplexOptions>& multiplex, PacketEncoding encoding,
                           std::shared_ptr<TlsConnector> tls, std::optional<TransportOptions> transport)
    : ServerOutbound(ctx, std::move(type), std::move(tag), o, multiplex, std::move(tls), std::move(transport)),
      encoding_(encoding) {}

task<Result<PacketConnPtr>> UuidOutbound::listen_packet(Metadata& m) {
  if (!supports(Network::udp)) co_return fail(fmt::format("{}: UDP is not enabled", tag()));
  // The metadata is copied because requests may be opened after this call has returned, as on a
  // first send to a new destination. The outbound is held by pointer and must outlive the
  // connection.
  auto open_request = [this, m](UdpRequest kind, const Destination& to) {
    return open(m, kind == UdpRequest::mux ? kMux : kUdp, to, false);
  };
  co_return co_await encoded_packet_conn(encoding_, m.destination, std::move(open_request), ctx_, ctx_.logger(), name());
}

void UuidOutbound::write_command(std::string& header, Command command, const Destination& to) {
  header += static_cast<char>(command);
  // A mux request names no target, as the frames inside it carry their own addresses.
  if (command != kMux) write_port_address(header, to);
}

}  // namespace zv::engine
