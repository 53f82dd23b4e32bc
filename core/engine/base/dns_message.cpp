/*
 * Converts DNS messages between wire bytes and a Message, and builds queries, replies and address
 * records. On the way in, parse walks the bytes with one Reader whose position moves through
 * header, questions and the three record sections; a ParseError thrown anywhere below it becomes a
 * failed Result there. Names inside the record data it knows are stored uncompressed, so serialize
 * can copy that data out as it stands and never has to write pointers. The remaining functions
 * read or fill a Message without touching the wire and share no state apart from the fallback
 * counter for query ids.
 */
#include "engine/base/dns_message.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace zv::engine::dns {

namespace {

struct TypeName {
  uint16_t type;
  const char* name;
};
constexpr TypeName kTypes[] = {
    {1, "A"},       {2, "NS"},     {5, "CNAME"},  {6, "SOA"},    {12, "PTR"},  {13, "HINFO"},
    {15, "MX"},     {16, "TXT"},   {28, "AAAA"},  {33, "SRV"},   {35, "NAPTR"}, {39, "DNAME"},
    {41, "OPT"},    {43, "DS"},    {46, "RRSIG"}, {47, "NSEC"},  {48, "DNSKEY"}, {52, "TLSA"},
    {64, "SVCB"},   {65, "HTTPS"}, {99, "SPF"},   {255, "ANY"},  {257, "CAA"},
};
// The position in the table is the code itself, so rcode_from_name returns the index: "nxdomain"
// gives 3. New entries can only go at the end, without gaps.
constexpr const char* kRcodes[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED"};

// The casts matter: std::tolower is undefined for a negative char other than EOF, which a byte
// above 0x7F becomes where char is signed.
bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Thrown by Reader and read_record and caught in parse, so it does not leave this code as an
// exception.
struct ParseError {
  std::string text;
};

// Cursor over a whole message. It holds only a view, so the bytes must outlive it, and offsets
// count from the message's first byte because compression pointers do too.
class Reader {
 public:
  explicit Reader(std::string_view w) : w_(w) {}
  size_t pos = 0;

  [[nodiscard]] size_t size() const { return w_.size(); }
  void need(size_t n) const {
    if (pos + n > w_.size()) throw ParseError{fmt::format("truncated message at offset {}", pos)};
  }
  uint8_t u8() {
    need(1);
    return static_cast<uint8_t>(w_[pos++]);
  }
  uint16_t u16() {
    need(2);
    // Each byte goes through uint8_t first, or a byte of 0x80 and up could sign-extend and spoil
    // the other half. Bytes 0x01 0x2C give 300.
    uint16_t v = static_cast<uint16_t>(static_cast<uint8_t>(w_[pos]) << 8 | static_cast<uint8_t>(w_[pos + 1]));
    pos += 2;
    return v;
  }
  uint32_t u32() {
    // The high half gets its own statement because the operands of | may be evaluated in either
    // order, and the two reads must happen in wire order.
    uint32_t hi = u16();
    return hi << 16 | u16();
  }
  std::string_view bytes(size_t n) {
    need(n);
    auto v = w_.substr(pos, n);
    pos += n;
    return v;
  }

  // A possibly compressed name starting at `pos`, as text, and its uncompressed wire form appended to
  // `wire` when given. Every pointer must point before the lowest offset read so far, so the walk
  // always ends; the jump count and the name length bound it further.
  std::string name(std::string* wire = nullptr) {
    std::string text;
    size_t p = pos;
    size_t lowest = pos;
    size_t resume = std::string::npos;
    size_t jumps = 0;
    // Tracks the uncompressed length, so a short message whose pointers expand into a long name is
    // still held to kMaxName.
    size_t length = 1;  // the root's zero octet
    for (;;) {
      if (p >= w_.size()) throw ParseError{fmt::format("truncated message at offset {}", p)};
      auto len = static_cast<uint8_t>(w_[p]);
      if ((len & 0xC0) == 0xC0) {
        if (p + 1 >= w_.size()) throw ParseError{fmt::format("truncated message at offset {}", p)};
        size_t target = static_cast<size_t>(len & 0x3F) << 8 | static_cast<uint8_t>(w_[p + 1]);
        // Only the first pointer decides where reading goes on, since a pointer ends the name at
        // the place it was used. With C0 0C at offset 40 the walk jumps to 12, and pos ends at 42
        // however many jumps follow.
        if (resume == std::string::npos) resume = p + 2;
        if (target >= lowest || ++jumps > kMaxPointerJumps) {
          throw ParseError{fmt::format("compression loop at offset {}", p)};
        }
        lowest = target;
        p = target;
        continue;
      }
      if ((len & 0xC0) != 0) throw ParseError{fmt::format("unsupported label type at offset {}", p)};
      if (len == 0) {
        p += 1;
        break;
      }
      if (p + 1 + len > w_.size()) throw ParseError{fmt::format("truncated message at offset {}", p)};
      length += 1 + len;
      if (length > kMaxName) throw ParseError{fmt::format("name too long at offset {}", pos)};
      if (!text.empty()) text += '.';
      for (size_t i = 0; i < len; ++i) {
        auto c = static_cast<unsigned char>(w_[p + 1 + i]);
        // Dots and backslashes inside a label are escaped so they can't be taken for separators,
        // and bytes outside printable ASCII become three decimal digits: a space turns into \032.
        // put_name reverses both forms. The root name comes out as empty text.
        if (c == '.' || c == '\\') {
          text += '\\';
          text += static_cast<char>(c);
        } else if (c < 0x21 || c > 0x7E) {
          text += fmt::format("\\{:03d}", c);
        } else {
          text += static_cast<char>(c);
        }
      }
      if (wire != nullptr) wire->append(w_.substr(p, 1 + len));
      p += 1 + len;
    }
    if (wire != nullptr) wire->push_back('\0');
    // pos moves only on success: behind the closing zero octet, or behind the first pointer if
    // there was one.
    pos = resume == std::string::npos ? p : resume;
    return text;
  }

 private:
  std::string_view w_;
};

void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}
void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v & 0xFFFF));
}

// Text form to wire form (\. and \DDD escapes understood).
Status put_name(std::string& out, std::string_view name) {
  if (name == "." || name.empty()) {
    out.push_back('\0');
    return {};
  }
  // One closing dot marks a full name and is dropped, so "example.com." and "example.com" encode
  // alike. A dot with a backslash before it belongs to the label and stays.
  if (name.back() == '.' && (name.size() < 2 || name[name.size() - 2] != '\\')) name.remove_suffix(1);
  // The name is built apart from the output, so a failure leaves out unchanged.
  std::string wire;
  std::string label;
  auto end_label = [&]() -> Status {
    if (label.empty()) return fail(fmt::format("empty label in name \"{}\"", name));
    // 63 is the largest length that leaves the top two bits of the length octet clear;
    // Reader::name takes both bits set as a pointer.
    if (label.size() > 63) return fail(fmt::format("label too long in name \"{}\"", name));
    wire.push_back(static_cast<char>(label.size()));
    wire += label;
    label.clear();
    return {};
  };
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '\\') {
      auto digit = [&](size_t k) { return k < name.size() && std::isdigit(static_cast<unsigned char>(name[k])) != 0; };
      // Three digits are one byte value, so \046 puts a dot into the label without ending it. The
      // loop's own increment passes the backslash and i += 3 the digits. Any other escaped
      // character stands for itself.
      if (digit(i + 1) && digit(i + 2) && digit(i + 3)) {
        int v = (name[i + 1] - '0') * 100 + (name[i + 2] - '0') * 10 + (name[i + 3] - '0');
        if (v > 255) return fail(fmt::format("bad escape in name \"{}\"", name));
        label.push_back(static_cast<char>(v));
        i += 3;
      } else if (i + 1 < name.size()) {
        label.push_back(name[++i]);
      } else {
        return fail(fmt::format("bad escape in name \"{}\"", name));
      }
      continue;
    }
    if (c == '.') {
      if (auto s = end_label(); !s) return s;
      continue;
    }
    label.push_back(c);
  }
  // The last label has no dot behind it, so it is closed here; this also refuses a name that still
  // ends in a separator, such as "a..".
  if (auto s = end_label(); !s) return s;
  wire.push_back('\0');
  if (wire.size() > kMaxName) return fail(fmt::format("name too long: \"{}\"", name));
  out += wire;
  return {};
}

// Reads one record at r.pos and leaves the position at the end of its data. Types whose data holds
// names are decoded and stored with the names expanded, because a pointer refers to offsets in the
// message it came from and would be meaningless once the record is written elsewhere. Other types
// are copied byte for byte.
Record read_record(Reader& r) {
  Record rec;
  rec.name = r.name();
  rec.type = r.u16();
  rec.klass = r.u16();
  rec.ttl = r.u32();
  uint16_t len = r.u16();
  r.need(len);
  size_t end = r.pos + len;
  // A name inside the data may run past the announced length while still inside the message, which
  // need() can't notice. Exact mode also refuses bytes left over after the name.
  auto check_end = [&](bool exact) {
    if (r.pos > end || (exact && r.pos != end)) {
      throw ParseError{fmt::format("malformed {} record data at offset {}", type_name(rec.type), end - len)};
    }
  };
  switch (rec.type) {
    case kA:
    case kAAAA:
      if (len != (rec.type == kA ? 4 : 16)) {
        throw ParseError{fmt::format("malformed {} record data at offset {}", type_name(rec.type), r.pos)};
      }
      rec.data = std::string(r.bytes(len));
      break;
    case kCNAME:
    case kNS:
    case kPTR:
    case 39:  // DNAME
      (void)r.name(&rec.data);
      check_end(true);
      break;
    case kMX:
      rec.data = std::string(r.bytes(2));
      (void)r.name(&rec.data);
      check_end(true);
      break;
    case kSOA:
      (void)r.name(&rec.data);
      check_end(false);
      (void)r.name(&rec.data);
      check_end(false);
      // After its two names an SOA record has five 32-bit numbers, 20 bytes in all; min_ttl relies
      // on the last of them being the final four bytes.
      if (end - r.pos != 20) throw ParseError{fmt::format("malformed SOA record data at offset {}", end - len)};
      rec.data += std::string(r.bytes(20));
      break;
    default:
      rec.data = std::string(r.bytes(len));
      break;
  }
  r.pos = end;
  return rec;
}

// On failure status is set and out may already hold part of the record, so the caller has to
// discard out.
void write_record(std::string& out, const Record& rec, Status& status) {
  if (auto s = put_name(out, rec.name); !s) {
    status = std::move(s);
    return;
  }
  put16(out, rec.type);
  put16(out, rec.klass);
  put32(out, rec.ttl);
  if (rec.data.size() > 0xFFFF) {
    status = fail("record data too long");
    return;
  }
  put16(out, static_cast<uint16_t>(rec.data.size()));
  out += rec.data;
}

uint16_t random_id() {
  uint16_t id = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1) {
    static std::atomic<uint16_t> counter{0x5a5a};
    // Used only when the random generator fails. The step is odd, so the counter passes through
    // all 65536 values before one repeats; the atomic lets several threads draw ids at once.
    id = counter.fetch_add(0x9e37, std::memory_order_relaxed);
  }
  return id;
}

}  // namespace

std::optional<uint16_t> type_from_name(std::string_view name) {
  for (const auto& t : kTypes) {
    if (iequal(name, t.name)) return t.type;
  }
  unsigned v = 0;
  auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
  // Plain numbers are accepted as well, so "aaaa" and "28" both give 28. The whole text must be
  // digits: "28x" is refused, and so is 65536, which doesn't fit the field.
  if (ec == std::errc() && p == name.data() + name.size() && !name.empty() && v <= 0xFFFF) return static_cast<uint16_t>(v);
  return std::nullopt;
}

std::string type_name(uint16_t type) {
  for (const auto& t : kTypes) {
    if (t.type == type) return t.name;
  }
  return fmt::format("TYPE{}", type);
}

std::optional<uint8_t> rcode_from_name(std::string_view name) {
  for (size_t i = 0; i < std::size(kRcodes); ++i) {
    if (iequal(name, kRcodes[i])) return static_cast<uint8_t>(i);
  }
  return std::nullopt;
}

std::string rcode_name(uint8_t rcode) {
  if (rcode < std::size(kRcodes)) return kRcodes[rcode];
  return fmt::format("RCODE{}", rcode);
}

Result<Message> parse(std::string_view wire) {
  if (wire.size() > kMaxMessage) return fail(fmt::format("parse DNS message: message of {} bytes is too large", wire.size()));
  if (wire.size() < 12) return fail(fmt::format("parse DNS message: truncated header ({} bytes)", wire.size()));
  try {
    Reader r(wire);
    Message m;
    m.id = r.u16();
    // The two flag bytes are unpacked by mask. For 0x81 0x83 the first gives a response with
    // recursion desired and opcode 0, the second recursion available and rcode 3. The three bits
    // between those last two fields are not kept.
    uint8_t b2 = r.u8();
    uint8_t b3 = r.u8();
    m.response = (b2 & 0x80) != 0;
    m.opcode = (b2 >> 3) & 0x0F;
    m.authoritative = (b2 & 0x04) != 0;
    m.truncated = (b2 & 0x02) != 0;
    m.recursion_desired = (b2 & 0x01) != 0;
    m.recursion_available = (b3 & 0x80) != 0;
    m.rcode = b3 & 0x0F;
    // Initializers in one declaration run from left to right, so the four counts are read in wire
    // order. With one question and one record the check below needs 5 + 11 bytes after the header,
    // so 28 in total.
    uint16_t qd = r.u16(), an = r.u16(), ns = r.u16(), ar = r.u16();
    // Each question takes at least 5 bytes and each record 11: counts beyond that cannot be honest, and
    // refusing them first keeps a forged header from reserving memory.
    if (static_cast<size_t>(qd) * 5 + (static_cast<size_t>(an) + ns + ar) * 11 > wire.size() - 12) {
      return fail(fmt::format("parse DNS message: truncated message (header announces {} questions and {} records)", qd,
                              an + ns + ar));
    }
    m.questions.reserve(qd);
    for (uint16_t i = 0; i < qd; ++i) {
      Question q;
      q.name = r.name();
      q.type = r.u16();
      q.klass = r.u16();
      m.questions.push_back(std::move(q));
    }
    auto section = [&](std::vector<Record>& out, uint16_t n) {
      out.reserve(n);
      for (uint16_t i = 0; i < n; ++i) out.push_back(read_record(r));
    };
    section(m.answers, an);
    section(m.authority, ns);
    section(m.additional, ar);
    // Reading stops after the announced records; bytes behind the last one are ignored.
    return m;
  } catch (const ParseError& e) {
    return fail("parse DNS message: " + e.text);
  }
}

Result<std::string> serialize(const Message& m) {
  std::string out;
  out.reserve(512);
  put16(out, m.id);
  uint8_t b2 = static_cast<uint8_t>((m.response ? 0x80 : 0) | (m.opcode & 0x0F) << 3 | (m.authoritative ? 0x04 : 0) |
                                    (m.truncated ? 0x02 : 0) | (m.recursion_desired ? 0x01 : 0));
  uint8_t b3 = static_cast<uint8_t>((m.recursion_available ? 0x80 : 0) | (m.rcode & 0x0F));
  out.push_back(static_cast<char>(b2));
  out.push_back(static_cast<char>(b3));
  // Checked before the casts below, which would otherwise cut a count down to its low 16 bits.
  if (m.questions.size() > 0xFFFF || m.answers.size() > 0xFFFF || m.authority.size() > 0xFFFF ||
      m.additional.size() > 0xFFFF) {
    return fail("serialize DNS message: too many records");
  }
  put16(out, static_cast<uint16_t>(m.questions.size()));
  put16(out, static_cast<uint16_t>(m.answers.size()));
  put16(out, static_cast<uint16_t>(m.authority.size()));
  put16(out, static_cast<uint16_t>(m.additional.size()));
  for (const auto& q : m.questions) {
    if (auto s = put_name(out, q.name); !s) return fail("serialize DNS message: " + s.error());
    put16(out, q.type);
    put16(out, q.klass);
  }
  Status status;
  for (const auto* sec : {&m.answers, &m.authority, &m.additional}) {
    for (const auto& rec : *sec) {
      write_record(out, rec, status);
      if (!status) return fail("serialize DNS message: " + status.error());
      // Tested after each record, so an oversized message stops growing early.
      if (out.size() > kMaxMessage) return fail("serialize DNS message: message exceeds 65535 bytes");
    }
  }
  return out;
}

// The name is not checked here; a malformed one fails later in serialize. A client subnet may be a
// bare address, which then counts with its full length, or an address with a prefix.
Result<Message> make_query(std::string_view name, uint16_t type, std::string_view client_subnet) {
  Message m;
  m.id = random_id();
  m.recursion_desired = true;
  m.questions.push_back(Question{std::string(name), type, 1});
  // The OPT pseudo-record reuses the class field for the UDP payload size the sender can take. Its
  // name stays empty, which put_name writes as the root.
  Record opt;
  opt.type = kOPT;
  opt.klass = 1232;
  if (!client_subnet.empty()) {
    std::string_view addr = client_subnet;
    int prefix = -1;
    if (auto slash = client_subnet.find('/'); slash != std::string_view::npos) {
      addr = client_subnet.substr(0, slash);
      auto bits = client_subnet.substr(slash + 1);
      auto [p, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
      if (ec != std::errc() || p != bits.data() + bits.size()) return fail(fmt::format("invalid client subnet \"{}\"", client_subnet));
    }
    boost::system::error_code ec;
    auto a = unmap(asio::ip::make_address(std::string(addr), ec));
    if (ec) return fail(fmt::format("invalid client subnet \"{}\"", client_subnet));
    int max = a.is_v4() ? 32 : 128;
    if (prefix < 0) prefix = max;
    if (prefix > max) return fail(fmt::format("invalid client subnet \"{}\"", client_subnet));
    std::string bytes;
    if (a.is_v4()) {
      auto b = a.to_v4().to_bytes();
      bytes.assign(reinterpret_cast<const char*>(b.data()), b.size());
    } else {
      auto b = a.to_v6().to_bytes();
      bytes.assign(reinterpret_cast<const char*>(b.data()), b.size());
    }
    size_t keep = static_cast<size_t>(prefix + 7) / 8;
    bytes.resize(keep);
    if (prefix % 8 != 0 && keep > 0) bytes.back() = static_cast<char>(static_cast<uint8_t>(bytes.back()) & (0xFF << (8 - prefix % 8)));
    std::string option;
    // The option starts with the address family (1 for IPv4, 2 for IPv6), the prefix length and a
    // scope length that is zero in queries. A /24 IPv4 subnet makes 4 + 3 = 7 bytes, and 11 with
    // the option header.
    put16(option, a.is_v4() ? 1 : 2);
    option.push_back(static_cast<char>(prefix));
    option.push_back('\0');
    option += bytes;
    put16(opt.data, 8);  // edns-client-subnet
    put16(opt.data, static_cast<uint16_t>(option.size()));
    opt.data += option;
  }
  m.additional.push_back(std::move(opt));
  return m;
}

// Echoes the id, opcode and questions so the client can match the reply. The record sections start
// empty, so an OPT record in the query is not carried over.
Message make_reply(const Message& query, uint8_t rcode) {
  Message m;
  m.id = query.id;
  m.response = true;
  m.opcode = query.opcode;
  m.recursion_desired = query.recursion_desired;
  m.recursion_available = true;
  m.rcode = rcode;
  m.questions = query.questions;
  return m;
}

Record address_record(std::string_view name, const ip_address& a, uint32_t ttl) {
  Record r;
  r.name = std::string(name);
  r.ttl = ttl;
  if (a.is_v4()) {
    r.type = kA;
    auto b = a.to_v4().to_bytes();
    r.data.assign(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    r.type = kAAAA;
    auto b = a.to_v6().to_bytes();
    r.data.assign(reinterpret_cast<const char*>(b.data()), b.size());
  }
  return r;
}

// Collects the answers' addresses in message order. Owner names are not compared, so addresses at
// the end of a CNAME chain are included.
std::vector<ip_address> addresses(const Message& m) {
  std::vector<ip_address> out;
  for (const auto& r : m.answers) {
    if (r.klass != 1) continue;
    ip_address a;
    if (r.type == kA && r.data.size() == 4) {
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), r.data.data(), 4);
      a = asio::ip::address_v4(b);
    } else if (r.type == kAAAA && r.data.size() == 16) {
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), r.data.data(), 16);
      a = unmap(asio::ip::address_v6(b));
    } else {
      continue;
    }
    // Compared after unmap, so an IPv4 address that also arrives in mapped IPv6 form is listed
    // once.
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

// Gives the shortest lifetime among the answers. Without answers it uses the first suitable SOA
// record in the authority section, as negative caching does: a record TTL of 3600 with a minimum
// of 300 gives 300. Empty when neither exists.
std::optional<uint32_t> min_ttl(const Message& m) {
  std::optional<uint32_t> ttl;
  for (const auto& r : m.answers) {
    // An OPT record keeps flags in its TTL field, not a lifetime.
    if (r.type == kOPT) continue;
    ttl = ttl ? std::min(*ttl, r.ttl) : r.ttl;
  }
  if (ttl) return ttl;
  for (const auto& r : m.authority) {
    // 22 bytes is the smallest SOA data, two one-byte root names and 20 bytes of numbers, so the
    // read of the last four stays in range.
    if (r.type != kSOA || r.data.size() < 22) continue;
    const auto* p = reinterpret_cast<const uint8_t*>(r.data.data() + r.data.size() - 4);
    uint32_t minimum = static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                       static_cast<uint32_t>(p[2]) << 8 | p[3];
    return std::min(r.ttl, minimum);
  }
  return std::nullopt;
}

// Lowercases a name and drops one closing dot, so "Example.COM." becomes "example.com". The root
// name is refused, unlike in put_name, and backslash escapes have no special meaning here.
Result<std::string> normalize_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return fail("empty domain name");
  // 253 characters of plain text take 255 octets on the wire, adding the first length octet and
  // the closing zero.
  if (name.size() > 253) return fail(fmt::format("domain name too long: \"{}\"", name));
  std::string out;
  out.reserve(name.size());
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return fail(fmt::format("empty label in domain name \"{}\"", name));
      label = 0;
    } else if (++label > 63) {
      return fail(fmt::format("label too long in domain name \"{}\"", name));
    }
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  // The loop notices an empty label only at the dot after it, so the last one is tested here;
  // "a.." ends up at this check.
  if (label == 0) return fail(fmt::format("empty label in domain name \"{}\"", name));
  return out;
}

}  // namespace zv::engine::dns

namespace zv::engine {

// Rules name question types with the table the codec names them with in its messages.
std::optional<uint16_t> dns_query_type_number(std::string_view name) { return dns::type_from_name(name); }

}  // namespace zv::engine
