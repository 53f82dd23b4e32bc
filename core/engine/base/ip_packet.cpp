/*
 * Checks raw IPv4 and IPv6 packets carrying TCP or UDP, changes their addresses and ports in
 * place, and builds UDP packets from nothing. parse fills a View with offsets into the caller's
 * buffer; rewrite uses them without checking again, so it needs the View of a parse that returned
 * ok for those same bytes. Building sums the checksums in full, while rewriting adjusts the stored
 * ones by what changed.
 */
#include "engine/base/ip_packet.hpp"

#include <cstring>

namespace zv::engine::packet {

namespace {

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Carries pile up in the upper half of the 32-bit sum until fold. An odd last byte counts as the
// high half of a word, so in chained sums only the final piece may have odd length.
uint32_t sum_words(const uint8_t* p, size_t n, uint32_t sum) {
  for (; n >= 2; p += 2, n -= 2) sum += get16(p);
  if (n == 1) sum += static_cast<uint32_t>(p[0]) << 8;
  return sum;
}

// Adds the carries back in at the low end, repeating because that can carry again: 0x1ffff becomes
// 0x10000, then 1.
uint16_t fold(uint32_t sum) {
  while ((sum >> 16) != 0) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

// Adds what replacing the bytes `before` by `after` changes in a ones' complement sum (RFC 1624).
uint32_t delta(const uint8_t* before, const uint8_t* after, size_t n, uint32_t d) {
  for (size_t i = 0; i + 1 < n; i += 2) {
    d += static_cast<uint16_t>(~get16(before + i));
    d += get16(after + i);
  }
  return d;
}

// The field holds the complement of the sum, so it is inverted, adjusted and inverted back. With
// 0x1234 stored and a word going from 1 to 2, d is 0xfffe + 2 = 0x10000, 0xedcb + d folds to
// 0xedcc, and 0x1233 is written.
void apply_delta(uint8_t* field, uint32_t d, bool udp_zero_means_none) {
  uint16_t old = get16(field);
  // Zero here says the sender computed no checksum, so there is nothing to adjust; a computed zero
  // is stored below as 0xffff, its equal in ones' complement.
  if (udp_zero_means_none && old == 0) return;
  uint16_t updated = static_cast<uint16_t>(~fold(static_cast<uint16_t>(~old) + d));
  if (udp_zero_means_none && updated == 0) updated = 0xffff;
  put16(field, updated);
}

size_t address_bytes(const ip_address& a, uint8_t* out) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    std::memcpy(out, b.data(), 4);
    return 4;
  }
  auto b = a.to_v6().to_bytes();
  std::memcpy(out, b.data(), 16);
  return 16;
}

// Needs ip_header, length and protocol already set in the View; bounds come from the IP length,
// not the buffer size.
Verdict parse_transport(std::span<const uint8_t> d, View& v) {
  size_t avail = v.length - v.ip_header;
  const uint8_t* t = d.data() + v.ip_header;
  if (v.protocol == kTcp) {
    if (avail < 20) return Verdict::malformed;
    size_t doff = static_cast<size_t>(t[12] >> 4) * 4;
    if (doff < 20 || doff > avail) return Verdict::malformed;
    v.tcp_flags = t[13];
    v.payload = v.ip_header + doff;
  } else if (v.protocol == kUdp) {
    if (avail < 8) return Verdict::malformed;
    size_t ulen = get16(t + 4);
    if (ulen < 8 || ulen > avail) return Verdict::malformed;
    v.payload = v.ip_header + 8;
    v.length = v.ip_header + ulen;  // bytes past the UDP length are padding
  } else {
    return Verdict::unsupported;
  }
  v.source_port = get16(t);
  v.destination_port = get16(t + 2);
  return Verdict::ok;
}

}  // namespace

uint16_t checksum(std::span<const uint8_t> data, uint32_t initial) {
  return static_cast<uint16_t>(~fold(sum_words(data.data(), data.size(), initial)));
}

Verdict parse(std::span<const uint8_t> d, View& v) {
  v = View{};
  if (d.empty()) return Verdict::malformed;
  v.version = d[0] >> 4;
  if (v.version == 4) {
    if (d.size() < 20) return Verdict::malformed;
    size_t ihl = static_cast<size_t>(d[0] & 0x0f) * 4;
    size_t total = get16(d.data() + 2);
    if (ihl < 20 || total < ihl || total > d.size()) return Verdict::malformed;
    // Summing a header together with its own stored checksum gives 0xffff when it is intact, which
    // checksum inverts to 0.
    if (checksum(d.subspan(0, ihl)) != 0) return Verdict::malformed;
    uint16_t frag = get16(d.data() + 6);
    // 0x3fff covers the more-fragments bit and the 13-bit offset but leaves out don't-fragment, so
    // 0x4000 passes.
    if ((frag & 0x3fff) != 0) return Verdict::unsupported;  // a fragment (more to come or an offset)
    v.ip_header = ihl;
    v.length = total;
    v.protocol = d[9];
    asio::ip::address_v4::bytes_type s, t;
    std::memcpy(s.data(), d.data() + 12, 4);
    std::memcpy(t.data(), d.data() + 16, 4);
    v.source = asio::ip::address_v4(s);
    v.destination = asio::ip::address_v4(t);
  } else if (v.version == 6) {
    if (d.size() < 40) return Verdict::malformed;
    size_t total = 40 + static_cast<size_t>(get16(d.data() + 4));
    if (total > d.size()) return Verdict::malformed;
    v.ip_header = 40;
    v.length = total;
    v.protocol = d[6];  // extension headers (fragments among them) are not followed
    asio::ip::address_v6::bytes_type s, t;
    std::memcpy(s.data(), d.data() + 8, 16);
    std::memcpy(t.data(), d.data() + 24, 16);
    v.source = asio::ip::address_v6(s);
    v.destination = asio::ip::address_v6(t);
  } else {
    return Verdict::malformed;
  }
  return parse_transport(d, v);
}

void rewrite(std::span<uint8_t> d, const View& v, const ip_address& source, uint16_t source_port,
             const ip_address& destination, uint16_t destination_port) {
  uint8_t* p = d.data();
  uint8_t* t = p + v.ip_header;
  size_t addr_at = v.version == 4 ? 12 : 8;
  size_t alen = v.version == 4 ? 4 : 16;
  uint8_t updated[32];
  address_bytes(source, updated);
  address_bytes(destination, updated + alen);
  // Both deltas must be taken before the memcpy calls below overwrite the old bytes.
  uint32_t addr_delta = delta(p + addr_at, updated, 2 * alen, 0);
  uint8_t ports[4];
  put16(ports, source_port);
  put16(ports + 2, destination_port);
  // Starts from the address change because the TCP and UDP checksums also cover the addresses
  // through the pseudo-header; the IPv4 header checksum covers no ports and gets addr_delta alone.
  uint32_t l4_delta = delta(t, ports, 4, addr_delta);
  if (v.version == 4) apply_delta(p + 10, addr_delta, false);
  if (v.protocol == kTcp) apply_delta(t + 16, l4_delta, false);
  if (v.protocol == kUdp) apply_delta(t + 6, l4_delta, v.version == 4);
  std::memcpy(p + addr_at, updated, 2 * alen);
  std::memcpy(t, ports, 4);
}

std::string build_udp(const ip_address& source, uint16_t source_port, const ip_address& destination,
                      uint16_t destination_port, std::span<const uint8_t> payload) {
  bool v4 = source.is_v4();
  size_t ip = v4 ? 20 : 40;
  size_t ulen = 8 + payload.size();
  std::string out(ip + ulen, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  uint8_t addrs[32];
  size_t alen = address_bytes(source, addrs);
  address_bytes(destination, addrs + alen);
  if (v4) {
    p[0] = 0x45;
    put16(p + 2, static_cast<uint16_t>(ip + ulen));
    put16(p + 6, 0x4000);  // don't fragment
    p[8] = 64;
    p[9] = kUdp;
    std::memcpy(p + 12, addrs, 8);
    // Comes after the other header fields, with the checksum field itself still zero from the
    // string's fill.
    put16(p + 10, checksum({p, 20}));
  } else {
    p[0] = 0x60;
    put16(p + 4, static_cast<uint16_t>(ulen));
    p[6] = kUdp;
    p[7] = 64;
    std::memcpy(p + 8, addrs, 32);
  }
  uint8_t* u = p + ip;
  put16(u, source_port);
  put16(u + 2, destination_port);
  put16(u + 4, static_cast<uint16_t>(ulen));
  if (!payload.empty()) std::memcpy(u + 8, payload.data(), payload.size());
  // Pseudo-header: addresses, protocol and UDP length.
  uint32_t pseudo = sum_words(addrs, 2 * alen, 0) + kUdp + static_cast<uint32_t>(ulen);
  uint16_t c = checksum({u, ulen}, pseudo);
  put16(u + 6, c == 0 ? 0xffff : c);
  return out;
}

}  // namespace zv::engine::packet
