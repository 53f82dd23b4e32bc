// The `tun` inbound: a TUN device whose TCP and UDP flows become routed connections.
//
// TCP goes through the kernel's own stack ("system"): a packet leaving the device for an outside
// address is rewritten to come from a second address of the device's prefix and to go to a listener
// of ours on the device's address, and the listener's answers are rewritten back, with a table keyed
// by the flow that remembers the original ends. UDP is handled in user space: each flow (source and
// destination) is routed once and its datagrams travel through the outbound's packet connection.
// "mixed" names the same arrangement (kernel TCP, user-space UDP); "gvisor" keeps the translation but
// ends TCP in the user-space stack (base/netstack) instead of the kernel.
//
// With `auto_route`, policy rules send everything but the excluded ranges to a routing table of ours
// whose default route is the device; the engine's own sockets stay off the device because they are
// bound to the outside interface (`route.auto_detect_interface`). Rules and routes carry our routing
// protocol number and are removed on close and, after a crash, at the next start. `auto_redirect` adds
// an nftables table that redirects TCP headed into the device to loopback listeners of ours.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/base/netlink.hpp"
#include "engine/config/component.hpp"
#include "engine/config/options.hpp"

namespace zv::engine {

class ServiceContext;

// The routing table and the range of rule priorities the inbound owns.
inline constexpr uint32_t kTunRouteTable = 23126;
inline constexpr uint32_t kTunRuleFirst = 23100;
inline constexpr uint32_t kTunRuleLast = 23109;
// The nftables table of `auto_redirect`.
inline constexpr char kTunRedirectTable[] = "zorvantel_redirect";

struct TunOptions : OptionsRecord {
  std::string interface_name = "zorvantel0";
  std::vector<netlink::Prefix> address;
  unsigned mtu = 9000;
  bool auto_route = false;
  bool strict_route = false;
  bool auto_redirect = false;
  std::vector<netlink::Prefix> route_exclude_address;
  std::string dns_mode;  // "hijack": every DNS message through the device is answered by the engine
  std::string stack = "system";
  bool platform_http_proxy = false;
};

// Limits of the flow tables; a flood beyond them is dropped, never queued without bound.
struct TunLimits {
  size_t pending_tcp = 4096;  // connections whose SYN was seen but that the listener has not taken
  size_t udp_flows = 4096;
  size_t udp_queue = 64;  // datagrams waiting for a flow's route or outbound
  size_t stack_tcp = 8192;  // established connections in the user-space stack
};

class TunInbound final : public Inbound {
 public:
  TunInbound(ServiceContext& ctx, std::string tag, TunOptions options);
  ~TunInbound() override;
  Status start(Stage stage, CloseList& closers) override;
  Status close() override;

  // What the stack has seen so far, for logs and tests.
  struct Counters {
    uint64_t packets = 0, malformed = 0, unsupported = 0, dropped = 0;
    size_t tcp_entries = 0;
  };
  [[nodiscard]] Counters counters() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

void register_tun_inbound(Registries& r);

}  // namespace zv::engine
