// Checks applied to engine configurations before a core runs them. Configurations are assembled from
// subscriptions the user does not control, and in TUN mode the daemon runs the core as root, so options
// that name files, directories or programs are refused everywhere, and what the daemon accepts is
// reduced to a known shape. Every failure is a message text (see message.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace config_checks {

// Deepest nesting a configuration may have (the root is at depth 0).
inline constexpr unsigned kMaxDepth = 32;
inline constexpr std::size_t kMaxOutbounds = 2048;
inline constexpr std::size_t kMaxRouteExclusions = 256;

// The forbidden-option walk over a whole configuration; changes nothing.
[[nodiscard]] zv::Status validate_profile_options(const zv::json& config);
// One step of that walk: `parent` is the name of the member holding `value` (array elements inherit
// it), `depth` its nesting level. Stops at the first offending option, visiting members in name order.
[[nodiscard]] zv::Status inspect(const zv::json& value, std::string_view parent, unsigned depth);

// The sanitiser the daemon applies to the configuration of every start request: the configuration
// reduced to what the TUN service runs, or the first failure.
[[nodiscard]] zv::Result<zv::json> safe_config(zv::json config);
// The rules for the TUN inbound inside `safe_config`.
[[nodiscard]] zv::Status check_tun(const zv::json& inbound);
// An IPv4 or IPv6 address block such as "10.0.0.0/8". The prefix is written without leading zeros,
// because nftables refuses "10.0.0.0/08" and the kill switch is built from these texts.
[[nodiscard]] bool valid_cidr(std::string_view text);
// Every valid `route_exclude_address` entry of the TUN inbounds, in order: what the kill switch lets
// through.
[[nodiscard]] std::vector<std::string> route_exclusions(const zv::json& config);

}  // namespace config_checks
