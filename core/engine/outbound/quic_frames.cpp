#include "engine/outbound/quic_frames.hpp"

#include <sodium.h>

#include <cstring>

namespace zv::engine {

// Files each fragment under its index, so arrival order does not matter: with count 3 and arrivals
// 2, 0, 1 the third call returns parts 0, 1, 2 joined.
std::optional<std::pair<std::string, Destination>> FragmentAssembler::add(uint16_t id, uint8_t frag, uint8_t count,
                                                                          std::string_view payload,
                                                                          const Destination* from) {
  if (count == 0 || frag >= count) return std::nullopt;
  // An unfragmented message returns without touching the members, so a message still being
  // assembled survives it.
  if (count == 1) {
    if (from == nullptr || payload.size() > kMaxMessage) return std::nullopt;
    return std::pair{std::string(payload), *from};
  }
  // The size of parts_ doubles as the expected count: the same id with another count is a
  // different message and starts over.
  if (!assembling_ || id != id_ || parts_.size() != count) {
    assembling_ = true;
    id_ = id;
    parts_.assign(count, std::nullopt);
    have_ = bytes_ = 0;
    from_.reset();
  }
  // A repeated fragment must leave before the counters move, or have_ could reach count with a
  // slot still empty.
  if (parts_[frag]) return std::nullopt;
  bytes_ += payload.size();
  if (bytes_ > kMaxMessage) {
    // Its later fragments start a message that can never complete.
    assembling_ = false;
    parts_.clear();
    from_.reset();
    return std::nullopt;
  }
  parts_[frag] = std::string(payload);
  if (from != nullptr && !from_) from_ = *from;
  // have_ counts distinct filled slots, so once it equals count every optional dereferenced below
  // holds a value.
  if (++have_ < count) return std::nullopt;
  assembling_ = false;
  std::string whole;
  for (auto& part : parts_) whole += *part;
  parts_.clear();
  auto source = std::move(from_);
  // Moving out of an optional leaves it engaged, so it has to be reset explicitly.
  from_.reset();
  if (!source) return std::nullopt;  // no fragment said where it came from
  return std::pair{std::move(whole), std::move(*source)};
}

namespace {

// Big-endian read, e.g. bytes 01 02 give 1 << 8 | 2 = 258. The caller must have checked that at +
// bytes lies within the input; the cast keeps bytes above 0x7F from being sign-extended.
uint64_t get_be(std::string_view in, size_t at, int bytes) {
  uint64_t v = 0;
  for (int k = 0; k < bytes; ++k) v = v << 8 | static_cast<uint8_t>(in[at + static_cast<size_t>(k)]);
  return v;
}

}  // namespace

namespace hysteria {

void XorObfuscator::seal(std::string& packet) {
  unsigned char salt[16];
  randombytes_buf(salt, sizeof salt);
  mask(packet, salt);
  // The salt goes in front after masking, so it travels in the clear and open can read it before
  // it has a key.
  packet.insert(0, reinterpret_cast<char*>(salt), sizeof salt);
}

bool XorObfuscator::open(std::string& packet) {
  // A packet of just the salt carries nothing, so at least 17 bytes are needed.
  if (packet.size() <= 16) return false;
  unsigned char salt[16];
  std::memcpy(salt, packet.data(), 16);
  packet.erase(0, 16);
  mask(packet, salt);
  return true;
}

// XOR undoes itself, so the same call masks and unmasks as long as password and salt are hashed in
// the same order. The 32-byte key repeats: byte 32 uses key[0] again.
void XorObfuscator::mask(std::string& p, const unsigned char* salt) const {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(password_.data()), password_.size());
  crypto_hash_sha256_update(&st, salt, 16);
  unsigned char key[32];
  crypto_hash_sha256_final(&st, key);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>(p[i] ^ key[i % 32]);
}

// [accepted 1][send rate 8][receive rate 8][message length 2][message]
ServerHello read_server_hello(std::string_view buf) {
  ServerHello h;
  if (buf.size() < 19) return h;
  auto flag = static_cast<uint8_t>(buf[0]);
  size_t len = get_be(buf, 17, 2);
  // Checked before waiting for the message, so a bad flag or an oversized length fails at once
  // instead of asking for more bytes.
  if (flag > 1 || len > kMaxMessage) {
    h.state = Read::malformed;
    return h;
  }
  if (buf.size() < 19 + len) return h;
  h.state = Read::complete;
  // A 5-byte message gives 19 + 5 = 24 bytes used.
  h.used = 19 + len;
  h.accepted = flag == 1;
  h.send_rate = get_be(buf, 1, 8);
  h.receive_rate = get_be(buf, 9, 8);
  h.message = std::string(buf.substr(19, len));
  return h;
}

// [accepted 1][session 4][message length 2][message]
Answer read_answer(std::string_view buf) {
  Answer a;
  if (buf.size() < 7) return a;
  auto flag = static_cast<uint8_t>(buf[0]);
  size_t len = get_be(buf, 5, 2);
  if (flag > 1 || len > kMaxMessage) {
    a.state = Read::malformed;
    return a;
  }
  if (buf.size() < 7 + len) return a;
  a.state = Read::complete;
  a.used = 7 + len;
  a.accepted = flag == 1;
  a.session = static_cast<uint32_t>(get_be(buf, 1, 4));
  a.message = std::string(buf.substr(7, len));
  return a;
}

// [session 4][host length 2][host][port 2][message id 2][fragment 1][count 1][data length 2][data]
bool parse_udp_message(std::string_view d, UdpMessage& m) {
  if (d.size() < 6) return false;
  m.session = static_cast<uint32_t>(get_be(d, 0, 4));
  size_t hl = get_be(d, 4, 2);
  // The 8 bytes after the host are port, id, fragment, count and data length; checking them here
  // keeps the reads below in bounds.
  if (hl > kMaxHost || d.size() < 6 + hl + 8) return false;
  m.host = std::string(d.substr(6, hl));
  size_t at = 6 + hl;
  m.port = static_cast<uint16_t>(get_be(d, at, 2));
  m.id = static_cast<uint16_t>(get_be(d, at + 2, 2));
  m.frag = static_cast<uint8_t>(d[at + 4]);
  m.count = static_cast<uint8_t>(d[at + 5]);
  size_t len = get_be(d, at + 6, 2);
  // The length must match exactly, trailing bytes included: an 11-byte host puts `at` at 17, so
  // 100 data bytes need a datagram of 125.
  if (d.size() != at + 8 + len || m.count == 0 || m.frag >= m.count) return false;
  m.data = d.substr(at + 8, len);
  return true;
}

}  // namespace hysteria

namespace hysteria2 {

namespace {
// Applies to message and padding separately, so the two together may reach 8192 bytes.
constexpr size_t kMaxAnswer = 4096;
}

void Salamander::seal(std::string& packet) {
  unsigned char salt[8];
  randombytes_buf(salt, sizeof salt);
  mask(packet, salt);
  packet.insert(0, reinterpret_cast<char*>(salt), sizeof salt);
}

bool Salamander::open(std::string& packet) {
  if (packet.size() <= 8) return false;
  unsigned char salt[8];
  std::memcpy(salt, packet.data(), 8);
  packet.erase(0, 8);
  mask(packet, salt);
  return true;
}

// One unkeyed hash call takes a single input, hence the joined copy of password and salt.
void Salamander::mask(std::string& p, const unsigned char* salt) const {
  std::string input = password_;
  input.append(reinterpret_cast<const char*>(salt), 8);
  unsigned char key[32];
  crypto_generichash(key, sizeof key, reinterpret_cast<const unsigned char*>(input.data()), input.size(), nullptr, 0);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>(p[i] ^ key[i % 32]);
}

bool parse_address(std::string_view text, Destination& out) {
  // The last colon separates the port, so "[::1]:443" splits into "[::1]" and 443, and the
  // brackets are then stripped.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) return false;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  for (char c : text.substr(colon + 1)) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps the number from overflowing however long the text is.
    if (port > 65535) return false;
  }
  if (host.empty()) return false;
  out = Destination::parse_host(host, static_cast<uint16_t>(port));
  return true;
}

TcpAnswer read_tcp_answer(std::string_view buf) {
  TcpAnswer r;
  if (buf.empty()) return r;
  uint64_t msg_len = 0, pad_len = 0;
  // The varint starts after the status byte; a result of 0 is taken as not enough bytes yet.
  size_t a = read_quic_varint(buf, 1, msg_len);
  if (a == 0) return r;
  if (msg_len > kMaxAnswer) {
    r.state = TcpAnswer::malformed;
    return r;
  }
  if (buf.size() < 1 + a + msg_len) return r;
  size_t b = read_quic_varint(buf, 1 + a + msg_len, pad_len);
  if (b == 0) return r;
  if (pad_len > kMaxAnswer) {
    r.state = TcpAnswer::malformed;
    return r;
  }
  if (buf.size() < 1 + a + msg_len + b + pad_len) return r;
  // With one-byte varints, a 5-byte message and 3 bytes of padding this is 1 + 1 + 5 + 1 + 3 = 11.
  r.used = 1 + a + msg_len + b + pad_len;
  r.state = buf[0] == 0 ? TcpAnswer::ok : TcpAnswer::refused;
  if (r.state == TcpAnswer::refused) r.message = std::string(buf.substr(1 + a, msg_len));
  return r;
}

// The payload has no length field and runs to the end of the datagram. Fragment and count are not
// compared here; FragmentAssembler::add refuses a zero count or an index beyond it.
bool parse_udp_message(std::string_view d, UdpMessage& m) {
  if (d.size() < 9) return false;
  auto u = [&](size_t i) { return static_cast<uint8_t>(d[i]); };
  m.session = static_cast<uint32_t>(u(0)) << 24 | static_cast<uint32_t>(u(1)) << 16 | static_cast<uint32_t>(u(2)) << 8 | u(3);
  m.packet = static_cast<uint16_t>(u(4) << 8 | u(5));
  m.frag = u(6);
  m.count = u(7);
  uint64_t len = 0;
  size_t n = read_quic_varint(d, 8, len);
  if (n == 0 || len > 2048 || d.size() < 8 + n + len) return false;
  if (!parse_address(d.substr(8 + n, len), m.from)) return false;
  m.payload = d.substr(8 + n + len);
  return true;
}

}  // namespace hysteria2

namespace tuic {

void write_address(std::string& out, const Destination& d) {
  if (d.is_domain()) {
    out += '\x00';
    out += static_cast<char>(d.domain.size());
    out += d.domain;
  } else if (d.address.is_v4()) {
    out += '\x01';
    auto b = d.address.to_v4().to_bytes();
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    out += '\x02';
    auto b = d.address.to_v6().to_bytes();
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  out += static_cast<char>(d.port >> 8);
  out += static_cast<char>(d.port & 0xFF);
}

// `out` is written only when a complete address was read, so after `none` it still holds its
// earlier value. An IPv4 address returns 1 + 4 + 2 = 7.
int read_address(std::string_view in, size_t at, Destination& out, bool& none) {
  none = false;
  if (at >= in.size()) return 0;
  auto type = static_cast<uint8_t>(in[at]);
  if (type == 0xff) {
    none = true;
    return 1;
  }
  // `skip` is the bytes before the address itself: the type, plus a length byte for a domain.
  size_t skip = 1, len = 0;
  if (type == 0) {
    if (at + 1 >= in.size()) return 0;
    len = static_cast<uint8_t>(in[at + 1]);
    skip = 2;
  } else if (type == 1) {
    len = 4;
  } else if (type == 2) {
    len = 16;
  } else {
    return -1;
  }
  if (in.size() < at + skip + len + 2) return 0;
  auto port = static_cast<uint16_t>(static_cast<uint8_t>(in[at + skip + len]) << 8 |
                                    static_cast<uint8_t>(in[at + skip + len + 1]));
  if (type == 0) {
    if (len == 0) return -1;
    out = Destination::parse_host(in.substr(at + 2, len), port);
  } else if (type == 1) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), in.data() + at + 1, 4);
    out = Destination::from(asio::ip::address_v4(b), port);
  } else {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), in.data() + at + 1, 16);
    out = Destination::from(asio::ip::address_v6(b), port);
  }
  return static_cast<int>(skip + len + 2);
}

bool parse_packet(std::string_view d, Packet& p) {
  if (d.size() < 10 || d[0] != kVersion || d[1] != kPacket) return false;
  auto u16 = [&](size_t i) {
    return static_cast<uint16_t>(static_cast<uint8_t>(d[i]) << 8 | static_cast<uint8_t>(d[i + 1]));
  };
  p.assoc = u16(2);
  p.id = u16(4);
  p.total = static_cast<uint8_t>(d[6]);
  p.frag = static_cast<uint8_t>(d[7]);
  uint16_t size = u16(8);
  int used = read_address(d, 10, p.from, p.no_address);
  // The command is whole, so an address cut short (0) is as wrong as a malformed one (-1). An
  // absent address uses 1 byte, so 100 payload bytes then need 10 + 1 + 100 = 111.
  if (used <= 0 || d.size() != 10 + static_cast<size_t>(used) + size) return false;
  if (p.total == 0 || p.frag >= p.total) return false;
  p.payload = d.substr(10 + static_cast<size_t>(used));
  return true;
}

// Writes the ten bytes parse_packet reads before the address; the address and payload must follow.
// total and frag get one byte each and size two, so callers must stay within 255 and 65535.
std::string packet_header(uint16_t assoc, uint16_t id, size_t total, size_t frag, size_t size) {
  std::string d = {kVersion, kPacket};
  d += static_cast<char>(assoc >> 8);
  d += static_cast<char>(assoc & 0xFF);
  d += static_cast<char>(id >> 8);
  d += static_cast<char>(id & 0xFF);
  d += static_cast<char>(total);
  d += static_cast<char>(frag);
  d += static_cast<char>(size >> 8);
  d += static_cast<char>(size & 0xFF);
  return d;
}

}  // namespace tuic

}  // namespace zv::engine
