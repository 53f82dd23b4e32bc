/*
 * Writes a destination as bytes and reads it back, one pair of functions serving both layouts
 * through the type numbers and port position in the form. The reader keeps no state between calls:
 * after a 0, call it again with the same bytes plus more. `out` is assigned only once the whole
 * address is there.
 */
#include "engine/base/socks_address.hpp"

#include <cstring>

namespace zv::engine {

void write_address(std::string& out, const Destination& d, const AddressForm& form) {
  auto port = [&] {
    out += static_cast<char>(d.port >> 8);
    out += static_cast<char>(d.port & 0xFF);
  };
  if (form.port_first) port();
  if (d.is_domain()) {
    out += form.domain;
    out += static_cast<char>(d.domain.size());
    out += d.domain;
  } else if (d.address.is_v4()) {
    out += form.ipv4;
    auto b = d.address.to_v4().to_bytes();
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    out += form.ipv6;
    auto b = d.address.to_v6().to_bytes();
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  if (!form.port_first) port();
}

int read_address(std::string_view d, const AddressForm& form, Destination& out) {
  size_t at = form.port_first ? 2 : 0;  // the type byte
  if (d.size() < at + 1) return 0;
  // Plain char may be signed, so without the cast a length or port byte above 127 would come out
  // negative.
  auto u8 = [&](size_t i) { return static_cast<unsigned char>(d[i]); };
  char type = d[at];
  size_t len = 0;  // the address after the type byte
  if (type == form.ipv4) {
    len = 4;
  } else if (type == form.ipv6) {
    len = 16;
  } else if (type == form.domain) {
    if (d.size() < at + 2) return 0;
    // An empty name is refused at once, without waiting for the port bytes.
    if (u8(at + 1) == 0) return -1;
    len = 1 + u8(at + 1);
  } else {
    return -1;
  }
  // For the domain "a.io", len is 1 + 4 = 5. With the port last, end is 0 + 1 + 5 + 2 = 8 and the
  // port sits at 6; with it first, end is 2 + 1 + 5 = 8 and the port sits at 0.
  size_t end = at + 1 + len + (form.port_first ? 0 : 2);
  if (d.size() < end) return 0;
  size_t port_at = form.port_first ? 0 : end - 2;
  auto port = static_cast<uint16_t>(u8(port_at) << 8 | u8(port_at + 1));
  if (type == form.ipv4) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), d.data() + at + 1, 4);
    out = Destination::from(asio::ip::address_v4(b), port);
  } else if (type == form.ipv6) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), d.data() + at + 1, 16);
    out = Destination::from(unmap(asio::ip::address_v6(b)), port);
  } else {
    out = Destination::parse_host(d.substr(at + 2, len - 1), port);
  }
  return static_cast<int>(end);
}

void write_socks_address(std::string& out, const Destination& d) { write_address(out, d, kSocksAddress); }

int read_socks_address(std::string_view data, Destination& out) { return read_address(data, kSocksAddress, out); }

}  // namespace zv::engine
