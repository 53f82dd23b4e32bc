// The SOCKS-style destination encoding: a type byte, the address (IPv4, a length-prefixed domain or
// IPv6) and the port. Shadowsocks, trojan, socks, vmess, vless and the UDP framings all carry
// destinations this way.
#pragma once

#include <string>
#include <string_view>

#include "engine/base/net.hpp"

namespace zv::engine {

// SOCKS5 and the vmess family write an address the same way under their own type numbers; the vmess
// family puts the port ahead of the address, SOCKS5 after it.
struct AddressForm {
  char ipv4, domain, ipv6;
  bool port_first;
};
inline constexpr AddressForm kSocksAddress{1, 3, 4, false};
inline constexpr AddressForm kPortFirstAddress{1, 2, 3, true};

// Appends `d` in `form`.
void write_address(std::string& out, const Destination& d, const AddressForm& form);
// Reads an address in `form` from the start of `data`: the bytes used, 0 when more are needed, -1 when it
// is malformed.
int read_address(std::string_view data, const AddressForm& form, Destination& out);

// Appends the address type, address and port of `d` (the SOCKS5 form).
void write_socks_address(std::string& out, const Destination& d);
// Reads an address in that form from the start of `data`: the bytes used, 0 when more are needed, -1 when
// it is malformed.
int read_socks_address(std::string_view data, Destination& out);

}  // namespace zv::engine
