/*
 * Walks the system's interface list and keeps the IPv4 entries that pass the loopback, name and
 * private-range tests, copying name and address out before the list is freed.
 */
#include "discovery.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

namespace lan_service::discovery {

bool excluded_name(std::string_view name) {
  static constexpr std::string_view kPrefixes[] = {
      "utun", "tun",   "tap",       "awdl", "llw",      "gif",       "stf",       "bridge",
      "vmnet", "vnic", "vboxnet",   "wg",   "zt",       "tailscale", "docker",    "veth",
      "corvelay", "wintun", "wireguard", "openvpn", "vmware", "virtualbox", "hyper-v", "wsl"};
  // The table is matched against a lower-cased copy, so its entries must be lower case; "TUN0"
  // becomes "tun0" and is excluded.
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (auto p : kPrefixes)
    if (std::string_view(lower).starts_with(p)) return true;
  return false;
}

bool private_v4(const boost::asio::ip::address_v4& a) {
  auto b = a.to_bytes();
  // The mask keeps the upper four bits: 172.20.x.x gives 16 and passes, 172.32.x.x gives 32 and
  // fails.
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

LanResult<std::vector<LocalInterface>> usable_interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return LanError::io(std::strerror(errno));
  std::vector<LocalInterface> out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // An entry may have no address, and the family must be known before the cast to sockaddr_in
    // below.
    if (!it->ifa_addr || !it->ifa_name || it->ifa_addr->sa_family != AF_INET) continue;  // IPv6 never counts
    const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    boost::asio::ip::address_v4 addr(ntohl(sin->sin_addr.s_addr));
    if (addr.is_loopback() || excluded_name(it->ifa_name) || !private_v4(addr)) continue;
    out.push_back(LocalInterface{it->ifa_name, addr});
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace lan_service::discovery
