// The subnet scan: every neighbour address in the /24 of each usable interface is probed for the
// LAN transfer port, 64 at a time, with a short TCP check before the costlier info request. A host
// that answers is described by the DeviceInfo it returns, keyed by the fingerprint of the certificate
// it presented on that connection (never by the fingerprint its body claims); over plain HTTP, where
// there is no certificate, by the claimed fingerprint, or its address:port when it claims none.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "lan-service/src/discovery.hpp"
#include "lan-service/src/lib.hpp"
#include "lan-service/src/storage.hpp"
#include "lan-service/src/tls.hpp"

namespace lan_service::scan {

inline constexpr std::uint16_t kScanPort = 53317;

struct ScanOptions {
  std::size_t in_flight = 64;
  std::chrono::milliseconds connect_limit{400};
  // The info request after a successful check; a host that accepts and never answers would otherwise
  // hold its slot (and the scan) until the connection breaks.
  std::chrono::milliseconds info_limit{3000};
};

// For each interface in order, hosts 1..254 of its /24 except its own, with `port`. Never fails: an
// unreadable interface list gives no targets.
[[nodiscard]] std::vector<boost::asio::ip::tcp::endpoint> scan_targets(std::uint16_t port);
[[nodiscard]] std::vector<boost::asio::ip::tcp::endpoint> scan_targets(
    const std::vector<discovery::LocalInterface>& interfaces, std::uint16_t port);

// Asks the host at `target` for its DeviceInfo (GET /api/localsend/v2/info through `client`, which
// pins nothing) and describes it as a device-list entry. None on any failure or status of 400 and up.
[[nodiscard]] boost::asio::awaitable<std::optional<DiscoveredDevice>> describe_device(
    const tls::Client& client, boost::asio::ip::tcp::endpoint target, std::shared_ptr<storage::Storage> store,
    std::chrono::milliseconds limit);

// Probes every target (at most `in_flight` at once) and hands each device found to `found`, in the
// order the probes end. Completes when every probe has ended.
[[nodiscard]] boost::asio::awaitable<void> scan_subnet(std::vector<boost::asio::ip::tcp::endpoint> targets,
                                                       tls::Client client, std::shared_ptr<storage::Storage> store,
                                                       std::function<void(DiscoveredDevice)> found,
                                                       ScanOptions options = {});

}  // namespace lan_service::scan
