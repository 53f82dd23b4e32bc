// This machine's private IPv4 addresses on real local network interfaces, for the settings page's list
// of addresses that devices on the same LAN can use as the proxy. Read from `ip -j` in JSON.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace lan {

struct LanAddress {
  std::string interface;
  std::string ip;
  friend bool operator==(const LanAddress&, const LanAddress&) = default;
};

inline constexpr std::size_t kMaxAddresses = 16;
inline constexpr std::size_t kOutputLimit = 131072;

// False for loopback, tunnel, container, bridge and virtual machine interfaces, whatever the case.
[[nodiscard]] bool usable_interface(std::string_view name);

// The addresses in `ip -j -4 address show up scope global` output: Ethernet-type links that are up and
// not point-to-point, private ranges only, sorted, without repeats, at most 16.
[[nodiscard]] zv::Result<std::vector<LanAddress>> from_ip_output(std::string_view output);

// Runs `program` (the system's ip tool: /usr/sbin/ip, /sbin/ip, /usr/bin/ip, /bin/ip, else the search
// path) with a 5 s limit. Every failure is "native.networkInfoReadFailed".
[[nodiscard]] zv::Result<std::vector<LanAddress>> discover(const std::filesystem::path& program = {});

[[nodiscard]] zv::ordered_json to_json(const std::vector<LanAddress>& list);

}  // namespace lan
