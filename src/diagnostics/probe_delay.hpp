// Latency of one node of a probe session (cold: the first request opens the whole path; warm: a second
// request over the connection the first one opened), and reachability of a node's server by plain TCP.
#pragma once

#include <cstdint>
#include <string>

#include "common/json.hpp"
#include "common/result.hpp"
#include "src/diagnostics/probe.hpp"

namespace probe {

inline constexpr unsigned kDelaySlots = 64;

struct DelayResult {
  std::uint32_t delay = 0;  // warm time when warmed, else cold
  std::uint32_t cold_delay = 0;
  bool warmed = false;
  // {"delay","coldDelay","warmed"} in that order.
  [[nodiscard]] zv::ordered_json to_json() const;
};

// probe_delay: "native.probeEnded", "native.probeStopped", "native.probeSlotsBusy",
// "native.probeNodeNotFound", or the first failed attempt's error.
[[nodiscard]] zv::Result<DelayResult> delay(const Settings& settings, const std::string& session,
                                            const std::string& tag);

// probe_node: milliseconds of the first TCP connection that succeeds among the first four addresses
// of host:port (900 ms each). "native.nodeAddressInvalid", "native.nodeResolveFailed" with `error`,
// "native.nodeConnectTimeout".
[[nodiscard]] zv::Status check_node_address(const std::string& host, std::uint16_t port);
[[nodiscard]] zv::Result<std::uint32_t> node_connect_millis(const std::string& host, std::uint16_t port);

}  // namespace probe
