/*
 * Publishes this device over multicast DNS and turns what other devices of the same service type
 * publish into `Discovered` messages. `start` builds the record, opens the socket and spawns two
 * coroutines on one strand: `receive_loop` parses packets, passing queries to `answer` and
 * responses to `learn`, while `query_loop` repeats the browse question. `learn` caches records and
 * calls `resolve`, which either asks for what is lacking or hands the peer on. The strand is what
 * guards the shared `Core`, so code touching it after `start` must run there. `stop` posts `shut`,
 * which ends both loops.
 */
#include "bonjour.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "discovery.hpp"

namespace lan_service::bonjour {

namespace asio = boost::asio;
using asio::ip::address_v4;
using asio::ip::udp;

// A dot in the alias would be read by `Writer::name` as a label boundary, so "Pad 2.0" becomes
// "Pad 2_0" and stays a single label.
std::string sanitize(std::string_view alias) {
  std::string out(alias);
  for (char& c : out)
    if (c == '.' || c == '\\') c = '_';
  // `all_of` is true for an empty range, so an empty alias takes the fallback as well.
  bool blank = std::all_of(out.begin(), out.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
  return blank ? std::string("Zorvantel") : out;
}

protocol::DeviceType parse_device_type(std::string_view text) { return protocol::device_type_from(text); }

std::string ServiceRecord::full_name() const { return instance + "." + std::string(kServiceType); }

LanResult<ServiceRecord> build_record(std::string_view alias, protocol::DeviceType type, std::string_view fingerprint,
                                      std::uint16_t port, std::vector<address_v4> addresses) {
  // A fingerprint shorter than 8 characters is taken whole; `substr` from 0 does not throw.
  std::string head(fingerprint.substr(0, 8));
  ServiceRecord r;
  // A DNS label holds at most 63 bytes: a long alias (18 CJK characters are 54 bytes) is cut, at a
  // character boundary, so that the "-" and the fingerprint characters still fit. TXT keeps it whole.
  std::string display = sanitize(alias);
  // With the usual 8 characters in `head` this leaves 63 - 8 - 1 = 54 bytes for the display name.
  const std::size_t room = head.size() + 1 < 63 ? 63 - head.size() - 1 : 0;
  if (display.size() > room) {
    // `display[keep]` is the first byte to be dropped. If it is a UTF-8 continuation byte the cut
    // would split a character, so the cut moves back to where that character starts. One ASCII
    // letter followed by 20 three-byte characters: byte 54 is inside the character that starts at
    // 52, so 52 bytes are kept.
    std::size_t keep = room;
    while (keep > 0 && (static_cast<unsigned char>(display[keep]) & 0xC0) == 0x80) --keep;
    display.resize(keep);
  }
  r.instance = display + "-" + head;
  r.host = "zorvantel-" + head + ".local.";
  // `head` is not sanitized, and a dot in it would add a label to both the instance and the host
  // name.
  if (r.instance.size() > 63 || head.find('.') != std::string::npos)
    return LanError::config("mDNS 服务名无效: " + r.instance);
  r.addresses = std::move(addresses);
  r.port = port;
  r.txt = {{"fp", std::string(fingerprint)},
           {"alias", std::string(alias)},
           {"type", std::string(protocol::device_type_name(type))},
           {"proto", "https"},
           {"v", "2"}};
  return r;
}

namespace dns {

namespace {

// Measured on the dotted text, final dot included, and so also a bound on what a chain of
// compression pointers can build up.
constexpr std::size_t kMaxName = 255;

// A cursor over a packet it does not own, so the bytes must outlive it. The integer and name reads
// check bounds and return false; `skip` and `bytes` do not, so `has` must have succeeded for the
// same length first.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> p) : p_(p) {}
  bool u16(std::uint16_t& v) {
    if (pos_ + 2 > p_.size()) return false;
    v = static_cast<std::uint16_t>(p_[pos_] << 8 | p_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  // Big-endian, high half first. When just the low half is lacking the cursor has already moved by
  // two, so a failed read means giving up the packet.
  bool u32(std::uint32_t& v) {
    std::uint16_t hi = 0, lo = 0;
    if (!u16(hi) || !u16(lo)) return false;
    v = static_cast<std::uint32_t>(hi) << 16 | lo;
    return true;
  }
  // A name at the current position (following compression pointers, each only backwards).
  bool name(std::string& out) { return name_at(pos_, out, true); }
  // Reads the name at offset `at`. With `advance`, `at` ends just past the name where it was first
  // met, not where a pointer led: for the bytes C0 0C at offset 40 the labels come from offset 12
  // and `at` becomes 42.
  bool name_at(std::size_t& at, std::string& out, bool advance) {
    out.clear();
    std::size_t p = at;
    bool jumped = false;
    std::size_t end_of_first = 0;
    // Labels reached through a backward pointer can run forward into that same pointer again:
    // label "a" at 12 with a pointer at 14 back to 12. The hop limit and `kMaxName` are what end
    // such a walk.
    int hops = 0;
    for (;;) {
      if (p >= p_.size()) return false;
      std::uint8_t len = p_[p];
      if ((len & 0xC0) == 0xC0) {
        if (p + 1 >= p_.size() || ++hops > 32) return false;
        std::size_t target = static_cast<std::size_t>(len & 0x3F) << 8 | p_[p + 1];
        if (target >= p) return false;  // only backwards: no loops
        if (!jumped) end_of_first = p + 2;
        jumped = true;
        p = target;
        continue;
      }
      // Of the two top bits, 11 marks a pointer and 00 a plain length; 01 and 10 are refused, so a
      // label is at most 63 bytes from here on.
      if ((len & 0xC0) != 0) return false;
      if (len == 0) {
        if (!jumped) end_of_first = p + 1;
        break;
      }
      // A label may end exactly at the end of the packet; the missing terminator is then caught at
      // the top of the next round.
      if (p + 1 + len > p_.size()) return false;
      out.append(reinterpret_cast<const char*>(&p_[p + 1]), len);
      out += '.';
      if (out.size() > kMaxName) return false;
      p += 1 + len;
    }
    // The root name has no labels and is written as a lone dot, which `Writer::name` turns back
    // into a single zero byte.
    if (out.empty()) out = ".";
    if (advance) at = end_of_first;
    return true;
  }
  std::size_t pos() const { return pos_; }
  void skip(std::size_t n) { pos_ += n; }
  bool has(std::size_t n) const { return pos_ + n <= p_.size(); }
  std::span<const std::uint8_t> bytes(std::size_t n) const { return p_.subspan(pos_, n); }

 private:
  std::span<const std::uint8_t> p_;
  std::size_t pos_ = 0;
};

}  // namespace

// Reads the 12-byte header, then the questions, then the records of all three sections in one run.
// One bad entry discards the whole message, so callers do not see partial results.
std::optional<Message> parse(std::span<const std::uint8_t> packet) {
  Reader r(packet);
  Message m;
  std::uint16_t flags = 0, qd = 0, an = 0, ns = 0, ar = 0;
  if (!r.u16(m.id) || !r.u16(flags) || !r.u16(qd) || !r.u16(an) || !r.u16(ns) || !r.u16(ar)) return std::nullopt;
  m.response = (flags & 0x8000) != 0;
  // Each question takes at least 5 bytes and each record at least 11: counts beyond that are lies.
  if (static_cast<std::size_t>(qd) * 5 + (static_cast<std::size_t>(an) + ns + ar) * 11 > packet.size())
    return std::nullopt;
  for (int i = 0; i < qd; ++i) {
    Question q;
    std::uint16_t cls = 0;
    if (!r.name(q.name) || !r.u16(q.type) || !r.u16(cls)) return std::nullopt;
    // The top bit of the class field is a flag in mDNS: here the wish for a unicast reply, in
    // records the cache flush.
    q.unicast = (cls & 0x8000) != 0;
    m.questions.push_back(std::move(q));
  }
  const int records = an + ns + ar;
  for (int i = 0; i < records; ++i) {
    Record rec;
    std::uint16_t cls = 0, rdlen = 0;
    if (!r.name(rec.name) || !r.u16(rec.type) || !r.u16(cls) || !r.u32(rec.ttl) || !r.u16(rdlen)) return std::nullopt;
    rec.flush = (cls & 0x8000) != 0;
    if (!r.has(rdlen)) return std::nullopt;
    // Names inside the data are decoded with a separate offset, since their pointers may lead to
    // earlier parts of the packet. The cursor itself moves by `rdlen` alone, which also steps over
    // types that are not decoded.
    const std::size_t start = r.pos();
    const std::size_t end = start + rdlen;
    switch (rec.type) {
      case PTR: {
        std::size_t at = start;
        // The name may lie inside the packet and still run past the length this record declares;
        // that is malformed too.
        if (!r.name_at(at, rec.target, true) || at > end) return std::nullopt;
        break;
      }
      case SRV: {
        // Priority, weight and port take 2 bytes each and the shortest target is one zero byte: 6
        // + 1 = 7.
        if (rdlen < 7) return std::nullopt;
        auto b = r.bytes(6);
        rec.port = static_cast<std::uint16_t>(b[4] << 8 | b[5]);
        std::size_t at = start + 6;
        if (!r.name_at(at, rec.target, true) || at > end) return std::nullopt;
        break;
      }
      case TXT: {
        auto b = r.bytes(rdlen);
        for (std::size_t i2 = 0; i2 < b.size();) {
          std::size_t len = b[i2];
          if (i2 + 1 + len > b.size()) return std::nullopt;
          // Empty strings are dropped, so the single zero byte `encode` writes for an empty list
          // reads back as no strings.
          if (len > 0) rec.strings.emplace_back(reinterpret_cast<const char*>(&b[i2 + 1]), len);
          i2 += 1 + len;
        }
        break;
      }
      case A: {
        if (rdlen != 4) return std::nullopt;
        auto b = r.bytes(4);
        rec.address = address_v4(address_v4::bytes_type{b[0], b[1], b[2], b[3]});
        break;
      }
      // Other types are kept with their name, type and TTL but without data.
      default:
        break;
    }
    r.skip(rdlen);
    m.records.push_back(std::move(rec));
  }
  return m;
}

namespace {

// Builds one message. The remembered offsets count from the start of `out`, so a `Writer` must not
// be reused for a second message.
class Writer {
 public:
  void u16(std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  // Splits at dots; the remaining suffixes that were written before become pointers.
  bool name(std::string_view n) {
    if (!n.empty() && n.back() == '.') n.remove_suffix(1);
    while (!n.empty()) {
      // `n` is the suffix still to be written. Once "_localsend._tcp.local" has been written at
      // offset 12, an instance name of that type costs its own label plus the two bytes C0 0C.
      // Keys are lower-cased because DNS names compare without regard to case.
      std::string key = lower(n);
      if (auto it = offsets_.find(key); it != offsets_.end()) {
        u16(static_cast<std::uint16_t>(0xC000 | it->second));
        return true;
      }
      // A pointer has 14 bits for the offset, so suffixes that begin further into the message are
      // not remembered and are written out again.
      if (out.size() < 0x3FFF) offsets_.emplace(key, static_cast<std::uint16_t>(out.size()));
      auto dot = n.find('.');
      auto label = n.substr(0, dot);
      // An empty label, from a leading or doubled dot, would be written as a zero length and end
      // the name early.
      if (label.empty() || label.size() > 63) return false;
      out.push_back(static_cast<std::uint8_t>(label.size()));
      out.insert(out.end(), label.begin(), label.end());
      n = dot == std::string_view::npos ? std::string_view() : n.substr(dot + 1);
    }
    // Ends a name written out in full; one that ended in a pointer has returned above and takes no
    // terminator.
    out.push_back(0);
    return true;
  }
  std::vector<std::uint8_t> out;

 private:
  static std::string lower(std::string_view s) {
    std::string r(s);
    for (char& c : r)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
  }
  std::map<std::string, std::uint16_t> offsets_;
};

}  // namespace

std::optional<std::vector<std::uint8_t>> encode(const Message& m) {
  Writer w;
  w.u16(m.id);
  w.u16(m.response ? 0x8400 : 0);  // a response is authoritative
  w.u16(static_cast<std::uint16_t>(m.questions.size()));
  // All records are counted as answers, whichever section they may have been read from; the other
  // two counts stay 0.
  w.u16(static_cast<std::uint16_t>(m.records.size()));
  w.u16(0);
  w.u16(0);
  for (const auto& q : m.questions) {
    if (!w.name(q.name)) return std::nullopt;
    w.u16(q.type);
    w.u16(static_cast<std::uint16_t>(1 | (q.unicast ? 0x8000 : 0)));
  }
  for (const auto& r : m.records) {
    if (!w.name(r.name)) return std::nullopt;
    w.u16(r.type);
    w.u16(static_cast<std::uint16_t>(1 | (r.flush ? 0x8000 : 0)));
    w.u32(r.ttl);
    // The data length is unknown until compression has run, so two zero bytes hold its place and
    // are overwritten below. For an A record the size grows by 2 + 4 and the length becomes 4.
    const std::size_t len_at = w.out.size();
    w.u16(0);
    switch (r.type) {
      case PTR:
        if (!w.name(r.target)) return std::nullopt;
        break;
      case SRV:
        w.u16(0);
        w.u16(0);
        w.u16(r.port);
        if (!w.name(r.target)) return std::nullopt;
        break;
      case TXT:
        // TXT data must hold at least one string, so an empty list is written as one of length
        // zero.
        if (r.strings.empty()) w.out.push_back(0);
        for (const auto& s : r.strings) {
          // The length prefix is a single byte.
          if (s.size() > 255) return std::nullopt;
          w.out.push_back(static_cast<std::uint8_t>(s.size()));
          w.out.insert(w.out.end(), s.begin(), s.end());
        }
        break;
      case A: {
        auto b = r.address.value_or(address_v4()).to_bytes();
        w.out.insert(w.out.end(), b.begin(), b.end());
        break;
      }
      default:
        break;
    }
    const std::size_t len = w.out.size() - len_at - 2;
    w.out[len_at] = static_cast<std::uint8_t>(len >> 8);
    w.out[len_at + 1] = static_cast<std::uint8_t>(len);
  }
  // A member is not moved implicitly on return; without `std::move` the bytes would be copied.
  return std::move(w.out);
}

}  // namespace dns

namespace {

std::string lower(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}
// Folds ASCII letters only, as DNS does; the bytes of UTF-8 names must match exactly.
bool same_name(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// Seconds. The shorter one goes with SRV and A records, which depend on the host's address and
// port, the longer one with PTR and TXT.
constexpr std::uint32_t kHostTtl = 120;
constexpr std::uint32_t kOtherTtl = 4500;
// The DNS-SD name under which a browser asks which service types exist; `answer` replies with our
// type.
constexpr std::string_view kServicesName = "_services._dns-sd._udp.local.";

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// `to_uint` gives host byte order, while `in_addr` holds network byte order.
in_addr to_in(const address_v4& a) {
  in_addr r{};
  r.s_addr = htonl(a.to_uint());
  return r;
}

}  // namespace

// What the responder and browser own: the socket, the record, what has been heard, and the timer of
// the browse queries. Everything runs on one strand.
struct Bonjour::Core {
  // `strand` has to be declared before `query_timer`, which is built from it: members are
  // initialised in the order of declaration.
  Core(asio::any_io_executor ex, udp::socket s) : strand(asio::make_strand(ex)), socket(std::move(s)), query_timer(strand) {}
  asio::strand<asio::any_io_executor> strand;
  udp::socket socket;
  asio::steady_timer query_timer;
  ServiceRecord record;
  std::vector<address_v4> interfaces;
  std::string local_fp;
  transport::DiscoveredSender tx;
  discovery::LogFn log;
  // Set once by `shut`. From then on `send` drops everything and both loops end at their next
  // wake-up.
  bool stopped = false;

  // Heard from the network, keyed by lower-cased names.
  std::set<std::string> instances;
  std::map<std::string, dns::Record> srv;
  std::map<std::string, std::vector<std::string>> txt;
  std::map<std::string, std::vector<address_v4>> hosts;
  std::map<std::string, std::string> reported;  // instance -> what was last handed on

  // `ttl_scale` is 1 for live records and 0 for a goodbye, which gives every record TTL 0. The PTR
  // goes without the flush bit because all devices of this type share its name, and flushing would
  // erase the others from listeners' caches.
  std::vector<dns::Record> own_records(std::uint32_t ttl_scale) const {
    std::vector<dns::Record> out;
    const std::string full = record.full_name();
    dns::Record ptr{std::string(kServiceType), dns::PTR, false, kOtherTtl * ttl_scale, full, 0, {}, {}};
    dns::Record srv_r{full, dns::SRV, true, kHostTtl * ttl_scale, record.host, record.port, {}, {}};
    dns::Record txt_r{full, dns::TXT, true, kOtherTtl * ttl_scale, {}, 0, {}, {}};
    for (const auto& [k, v] : record.txt) txt_r.strings.push_back(k + "=" + v);
    out.push_back(std::move(ptr));
    out.push_back(std::move(srv_r));
    out.push_back(std::move(txt_r));
    for (const auto& a : record.addresses)
      out.push_back(dns::Record{record.host, dns::A, true, kHostTtl * ttl_scale, {}, 0, {}, a});
    return out;
  }

  // Sends to `to` when given, otherwise to the group once per interface. Nothing is returned: a
  // message that cannot be encoded, or comes after `shut`, is dropped.
  void send(const dns::Message& m, const std::optional<udp::endpoint>& to = std::nullopt) {
    auto bytes = dns::encode(m);
    if (!bytes || stopped) return;
    boost::system::error_code ec;
    if (to) {
      socket.send_to(asio::buffer(*bytes), *to, 0, ec);
      return;
    }
    const udp::endpoint group(asio::ip::make_address_v4(kMdnsGroup), kMdnsPort);
    if (interfaces.empty()) {
      socket.send_to(asio::buffer(*bytes), group, 0, ec);
      return;
    }
    for (const auto& a : interfaces) {
      in_addr ifaddr = to_in(a);
      // The outgoing interface is a setting of the socket, so it is set anew before each send, and
      // the strand keeps other sends from slipping in between. When it cannot be set the address
      // is skipped, as the packet would leave through the previous interface.
      if (::setsockopt(socket.native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr) != 0) continue;
      socket.send_to(asio::buffer(*bytes), group, 0, ec);
      if (ec && log) log(discovery::LogLevel::Debug, fmt::format("mDNS 发送失败 {}: {}", a.to_string(), ec.message()));
    }
  }

  void announce(bool goodbye) {
    dns::Message m;
    m.response = true;
    m.records = own_records(goodbye ? 0 : 1);
    send(m);
  }

  void browse_query() {
    dns::Message m;
    m.questions.push_back({std::string(kServiceType), dns::PTR, false});
    send(m);
  }

  // The flags gather what all questions together call for, so our own records are added once
  // however many questions match. Asking for the service or the instance brings the A records
  // along, letting the asker resolve us from one message; asking for the host brings the A records
  // alone.
  void answer(const dns::Message& q, const udp::endpoint& from) {
    const std::string full = record.full_name();
    dns::Message r;
    r.response = true;
    bool any = false, with_service = false, with_host = false;
    for (const auto& question : q.questions) {
      const bool any_type = question.type == dns::ANY;
      if (same_name(question.name, kServiceType) && (question.type == dns::PTR || any_type)) {
        any = with_service = with_host = true;
      } else if (same_name(question.name, kServicesName) && (question.type == dns::PTR || any_type)) {
        r.records.push_back({std::string(kServicesName), dns::PTR, false, kOtherTtl, std::string(kServiceType), 0, {}, {}});
        any = true;
      } else if (same_name(question.name, full) &&
                 (question.type == dns::SRV || question.type == dns::TXT || any_type)) {
        any = with_service = with_host = true;
      } else if (same_name(question.name, record.host) && (question.type == dns::A || any_type)) {
        any = with_host = true;
      }
    }
    if (!any) return;
    for (auto& rec : own_records(1)) {
      const bool service_rec = rec.type == dns::PTR || rec.type == dns::SRV || rec.type == dns::TXT;
      if ((service_rec && with_service) || (rec.type == dns::A && with_host)) r.records.push_back(std::move(rec));
    }
    // A query from a port other than 5353 is a one-shot resolver: it gets a unicast answer that
    // repeats its id and questions. Everybody else hears the answer on the group.
    if (from.port() != kMdnsPort) {
      r.id = q.id;
      r.questions = q.questions;
      // The flush bit is an mDNS extension; an ordinary resolver would read it as part of the
      // class number.
      for (auto& rec : r.records) rec.flush = false;
      send(r, from);
    } else {
      send(r);
    }
  }

  // Stores all records first and resolves afterwards, because an address may stand before the SRV
  // record that refers to its host.
  void learn(const dns::Message& m) {
    std::set<std::string> touched;
    std::set<std::string> flushed;  // hosts whose addresses this message replaces
    for (const auto& rec : m.records) {
      const std::string name = lower(rec.name);
      switch (rec.type) {
        case dns::PTR:
          if (same_name(rec.name, kServiceType) && rec.ttl > 0) {
            instances.insert(lower(rec.target));
            touched.insert(lower(rec.target));
          }
          break;
        case dns::SRV:
          srv[name] = rec;
          touched.insert(name);
          break;
        case dns::TXT:
          txt[name] = rec.strings;
          touched.insert(name);
          break;
        case dns::A:
          if (rec.address) {
            auto& list = hosts[name];
            // The first flushed address of a host in this message empties the old list and the
            // following ones add to it, so a host announcing two addresses ends up with both.
            if (rec.flush && flushed.insert(name).second) list.clear();
            if (std::find(list.begin(), list.end(), *rec.address) == list.end()) list.push_back(*rec.address);
            // A new address can complete any instance whose SRV record names this host, even one
            // heard in an earlier message.
            for (const auto& [inst, s] : srv)
              if (same_name(s.target, rec.name)) touched.insert(inst);
          }
          break;
        default:
          break;
      }
    }
    for (const auto& inst : touched) resolve(inst);
  }

  // Moves one instance as far as the cached records allow. Where something is lacking it sends a
  // question and returns; the reply arrives through `learn`, which calls this again.
  void resolve(const std::string& inst) {
    // SRV and TXT records of other service types are cached too, but stop here until a PTR record
    // of our type has named the instance.
    if (!instances.contains(inst)) return;
    auto s = srv.find(inst);
    auto t = txt.find(inst);
    if (s == srv.end() || t == txt.end()) {
      dns::Message q;
      q.questions.push_back({inst, dns::SRV, false});
      q.questions.push_back({inst, dns::TXT, false});
      send(q);
      return;
    }
    auto h = hosts.find(lower(s->second.target));
    if (h == hosts.end() || h->second.empty()) {
      dns::Message q;
      q.questions.push_back({s->second.target, dns::A, false});
      send(q);
      return;
    }
    std::map<std::string, std::string> props;
    for (const auto& str : t->second) {
      auto eq = str.find('=');
      // Splits at the first "=", so "alias=a=b" gives the value "a=b". A string without one
      // becomes a key with an empty value, and of duplicate keys the first wins.
      props.emplace(str.substr(0, eq), eq == std::string::npos ? std::string() : str.substr(eq + 1));
    }
    auto fp = props.find("fp");
    // Multicast loop is on, so our own announcements come back to us; the fingerprint is what
    // filters them out.
    if (fp == props.end() || fp->second.empty() || fp->second == local_fp) return;
    protocol::DeviceInfo info;
    auto alias = props.find("alias");
    info.alias = alias == props.end() ? std::string() : alias->second;
    auto v = props.find("v");
    info.version = v == props.end() ? std::string("2") : v->second;
    if (auto type = props.find("type"); type != props.end()) info.device_type = parse_device_type(type->second);
    info.fingerprint = fp->second;
    info.port = s->second.port;
    info.protocol = protocol::TransportProtocol::Https;
    const address_v4 addr = h->second.front();
    // Stands for everything that is handed on. A repeated announcement yields the same key and
    // stops below, while a new address, port or alias yields another and is reported again.
    const std::string key = fmt::format("{}|{}|{}|{}|{}", write_json(info), addr.to_string(), s->second.port,
                                        info.alias, info.version);
    if (reported[inst] == key) return;  // nothing new about it
    reported[inst] = key;
    if (tx) tx(transport::Discovered{std::move(info), asio::ip::tcp::endpoint(addr, s->second.port)});
  }

  // Runs on the strand. The goodbye must precede `stopped`, since `send` drops messages once that
  // is set. Closing the socket and cancelling the timer then wake the two loops, which release
  // their hold on the `Core`.
  void shut() {
    if (stopped) return;
    announce(true);
    stopped = true;
    boost::system::error_code ignored;
    socket.close(ignored);
    query_timer.cancel();
  }
};

namespace {

// Holds a reference to the `Core`, which therefore lives at least as long as the loop. The buffer
// can be reused for the next packet because `parse` copies what it keeps.
asio::awaitable<void> receive_loop(std::shared_ptr<Bonjour::Core> c) {
  std::vector<std::uint8_t> buf(9000);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await c->socket.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    // Must come before the error test: closing the socket completes the receive with an error,
    // which would otherwise be skipped like a passing one and the loop would go on.
    if (c->stopped) break;
    if (ec) continue;
    auto m = dns::parse(std::span<const std::uint8_t>(buf.data(), n));
    if (!m) continue;
    if (m->response)
      c->learn(*m);
    else
      c->answer(*m, from);
  }
}

// Announces twice a second apart, then asks for the service type at growing intervals (1, 2, 4 ...
// up to 60 s), so a device that joins later is found without waiting for its own announcement.
asio::awaitable<void> query_loop(std::shared_ptr<Bonjour::Core> c) {
  using namespace std::chrono_literals;
  // `start` has already asked once at second 0. The waits 1, 2, 4, 8, 16, 32, 60 put the following
  // queries at about seconds 1, 3, 7, 15, 31, 63 and 123.
  auto wait = 1s;
  bool announced_again = false;
  for (;;) {
    c->query_timer.expires_after(wait);
    auto [ec] = co_await c->query_timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;  // a cancelled wait is noticed through `stopped`
    if (c->stopped) break;
    if (!announced_again) {
      c->announce(false);
      announced_again = true;
    }
    c->browse_query();
    wait = std::min<std::chrono::seconds>(wait * 2, 60s);
  }
}

LanResult<udp::socket> open_socket(const asio::any_io_executor& ex, const std::vector<address_v4>& interfaces,
                                   const discovery::LogFn& log) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return LanError::io(os_error(errno));
  // `errno` is read as the argument, before `close` can overwrite it.
  auto fail = [&](int err) {
    ::close(fd);
    return LanError::io(os_error(err));
  };
  int one = 1;
  int ttl = 255;
  // Both options only help if set before `bind`; they let us share port 5353 with an mDNS service
  // already running on the system.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
    return fail(errno);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(kMdnsPort);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return fail(errno);
  ip_mreq m{};
  m.imr_multiaddr = to_in(asio::ip::make_address_v4(kMdnsGroup));
  std::size_t joined = 0;
  for (const auto& a : interfaces) {
    m.imr_interface = to_in(a);
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0)
      ++joined;
    else if (log)
      log(discovery::LogLevel::Debug, fmt::format("网卡 {} 加入 mDNS 组播失败: {}", a.to_string(), os_error(errno)));
  }
  // Reached with no interfaces as well as when every join failed; the system then chooses the
  // interface.
  if (joined == 0) {
    m.imr_interface.s_addr = htonl(INADDR_ANY);
    (void)::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
  }
  if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &one, sizeof one) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0)
    return fail(errno);
  udp::socket sock(ex);
  boost::system::error_code ec;
  // Once this succeeds `sock` owns the descriptor and closes it on destruction. Until then it has
  // to be closed by hand, which is why the later error return does not call `close`.
  sock.assign(udp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return LanError::io(ec.message());
  }
  // Also makes the synchronous sends in `Core::send` fail with an error when the send buffer is
  // full, rather than hold up the strand.
  sock.non_blocking(true, ec);
  if (ec) return LanError::io(ec.message());
  return sock;
}

}  // namespace

LanResult<Bonjour> Bonjour::start(const asio::any_io_executor& ex, std::string_view alias, protocol::DeviceType type,
                                  std::string_view fingerprint, std::uint16_t port, transport::DiscoveredSender tx,
                                  discovery::LogFn log) {
  std::vector<address_v4> addrs;
  // A failed listing is not an error: the record then carries no addresses and sends take the
  // system's default route.
  if (auto list = discovery::usable_interfaces(); list)
    for (const auto& i : list.value()) addrs.push_back(i.addr);
  auto record = build_record(alias, type, fingerprint, port, addrs);
  if (!record) return record.error();
  auto sock = open_socket(ex, addrs, log);
  if (!sock) return sock.error();
  auto core = std::make_shared<Core>(ex, std::move(sock.value()));
  core->record = std::move(record.value());
  core->interfaces = addrs;
  core->local_fp = std::string(fingerprint);
  core->tx = std::move(tx);
  core->log = std::move(log);
  Bonjour b;
  b.full_name_ = core->record.full_name();
  b.core_ = core;
  // Posted rather than called, so that the socket is used on the strand alone and `start` returns
  // without waiting for a send.
  asio::post(core->strand, [core] {
    core->announce(false);
    core->browse_query();
  });
  asio::co_spawn(core->strand, receive_loop(core), asio::detached);
  asio::co_spawn(core->strand, query_loop(core), asio::detached);
  return b;
}

// Moving `core_` out makes a second call, or one on a moved-from object, do nothing. The posted
// handler keeps the `Core` alive until `shut` has run, so the goodbye needs an executor that is
// still running.
void Bonjour::stop() {
  if (auto c = std::move(core_)) asio::post(c->strand, [c] { c->shut(); });
}

Bonjour& Bonjour::operator=(Bonjour&& other) noexcept {
  if (this != &other) {
    // Dropping the old `core_` would not end its loops, since they hold references of their own.
    stop();
    full_name_ = std::move(other.full_name_);
    core_ = std::move(other.core_);
  }
  return *this;
}

Bonjour::~Bonjour() { stop(); }

}  // namespace lan_service::bonjour
