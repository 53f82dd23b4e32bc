// The TUN part of an engine configuration: the virtual device's inbound, the route rules that send DNS
// to the engine's own resolver, and the DNS servers and rules of TUN mode. A pure transformation, safe
// to repeat: earlier TUN parts are recognised and removed before new ones are written, and the off path
// takes them out again.
#pragma once

#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "src/state/network_settings.hpp"

namespace tun {

inline constexpr std::string_view kInboundTag = "tun-in";

// Turns `config` into a TUN-mode configuration (`on`) or strips TUN mode from it. The document may be
// partly changed after a failure; callers drop it.
[[nodiscard]] zv::Status configure(zv::json& config, const TunSettings& settings, bool on);
// The outbounds' server names that are not IP addresses, sorted, without duplicates.
[[nodiscard]] std::vector<std::string> proxy_hosts(const zv::json& config);
[[nodiscard]] zv::json remote_dns_server(std::string_view provider, const std::string& detour);

}  // namespace tun
