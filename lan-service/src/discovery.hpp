// Which of the machine's addresses belong to the physical local network: IPv4 addresses in the
// private ranges, on interfaces that are not loopback, tunnels, VPNs, containers or virtual machines
// (by name prefix). Discovery, the mDNS record and the subnet scan all start from this list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

#include "lan-service/src/lib.hpp"

namespace lan_service::discovery {

struct LocalInterface {
  std::string name;  // as the system reports it
  boost::asio::ip::address_v4 addr;
  bool operator==(const LocalInterface&) const = default;
};

// Whether an interface of this name (compared with ASCII letters lower-cased) is left out.
[[nodiscard]] bool excluded_name(std::string_view name);
// 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16.
[[nodiscard]] bool private_v4(const boost::asio::ip::address_v4& a);

// One entry per qualifying IPv4 address, in the system's order; Io when the list cannot be read.
[[nodiscard]] LanResult<std::vector<LocalInterface>> usable_interfaces();

}  // namespace lan_service::discovery
