// Route netlink, as far as a TUN device needs it: creating the device, bringing it up with an MTU and
// addresses, and the routes and policy rules that send traffic into it. Everything the engine adds
// carries its own routing protocol number, so what a killed engine left behind is found again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "engine/base/net.hpp"

namespace zv::engine::netlink {

// An address with its prefix length ("172.19.0.1/30").
struct Prefix {
  ip_address address;
  unsigned length = 0;
  [[nodiscard]] bool is_v4() const { return address.is_v4(); }
  [[nodiscard]] std::string to_string() const;
  // The first address of the prefix (host bits cleared).
  [[nodiscard]] Prefix network() const;
  [[nodiscard]] bool contains(const ip_address& a) const;
};
[[nodiscard]] std::optional<Prefix> parse_prefix(std::string_view text);

// The routing protocol number that marks the engine's routes and rules.
inline constexpr uint8_t kProtocol = 0x5a;

// A TUN device opened without packet information: each read and write is one IP packet after a
// virtio-net header. Where the kernel allows, the device takes TCP segmentation and checksum offload,
// so TCP moves through it in packets of up to 64 KiB whose header says how to cut them and whose
// transport checksum the kernel completes.
struct TunHandle {
  int fd = -1;
  std::string name;
  int index = 0;
  bool offload = false;
};
inline constexpr size_t kVnetHeader = 10;
// Opens /dev/net/tun and creates or attaches `name` (the kernel picks one for an empty name).
[[nodiscard]] Result<TunHandle> open_tun(const std::string& name);

[[nodiscard]] Status set_link(int index, unsigned mtu, bool up);
[[nodiscard]] Status add_address(int index, const Prefix& p);

enum class RuleAction { lookup, unreachable };

struct RouteRule {
  int family = 0;  // AF_INET or AF_INET6
  uint32_t priority = 0;
  uint32_t table = 0;  // for lookup
  RuleAction action = RuleAction::lookup;
  std::optional<Prefix> to;
  std::string out_interface;  // matches sockets bound to that interface
};

[[nodiscard]] Status add_rule(const RouteRule& r);
// A default route of `family` through the interface, in `table`.
[[nodiscard]] Status add_default_route(int family, uint32_t table, int index);

// What a dump found of ours.
struct Leftovers {
  size_t rules = 0;
  size_t routes = 0;
};
// Deletes every rule marked with our protocol whose priority lies in [first, last], and every route in
// `table`; returns how many of each there were.
[[nodiscard]] Result<Leftovers> remove_ours(uint32_t first_priority, uint32_t last_priority, uint32_t table);
// Counts them without deleting anything.
[[nodiscard]] Result<Leftovers> count_ours(uint32_t first_priority, uint32_t last_priority, uint32_t table);

}  // namespace zv::engine::netlink
