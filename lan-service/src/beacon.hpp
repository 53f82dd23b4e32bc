// The multicast half of discovery: one UDP socket on port 53317 joined to 224.0.0.167 on every usable
// interface hears other devices' announcements and answers each with a unicast reply, while this
// device announces itself when the beacon starts and every 5 s after. Every device heard is handed on
// as a `Discovered` message. Announcements leave from short-lived sockets, one per interface, so they
// go out on each physical network even where the system's multicast route points elsewhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include "lan-service/src/lib.hpp"
#include "lan-service/src/transport.hpp"

namespace lan_service::discovery {

inline constexpr std::string_view kMulticastGroup = "224.0.0.167";
inline constexpr std::uint16_t kMulticastPort = 53317;
inline constexpr std::chrono::seconds kAnnouncePeriod{5};

enum class LogLevel { Debug, Info, Warning };
// Where the discovery modules write their log lines; empty drops them.
using LogFn = std::function<void(LogLevel, const std::string&)>;

// The listening socket: bound to 0.0.0.0:53317 with address and port reuse (so another program on the
// port does not stop us), joined to the group on each usable interface (or, when none joins, on the
// interface the system chooses), multicast loop on. Io on failure.
[[nodiscard]] LanResult<boost::asio::ip::udp::socket> bind_multicast(const boost::asio::any_io_executor& ex,
                                                                   const LogFn& log = {});

// Sends `payload` once to the group on each address (one short-lived socket each, failures only
// logged); with no address, once through the system's default multicast route.
void send_announce_all(const std::vector<boost::asio::ip::address_v4>& addrs, std::string_view payload,
                       const LogFn& log = {});

// A running announcer and listener. Dropping it ends its loop without waiting; `shutdown` waits.
class Beacon {
 public:
  // Binds, sends the first announcement and starts the loop on `ex`; waits for nothing. `info` is this
  // device's DeviceInfo; both documents are written once here.
  [[nodiscard]] static LanResult<Beacon> start(const boost::asio::any_io_executor& ex, const protocol::DeviceInfo& info,
                                               transport::DiscoveredSender tx, LogFn log = {});
  Beacon(Beacon&&) noexcept = default;
  Beacon& operator=(Beacon&& other) noexcept;
  Beacon(const Beacon&) = delete;
  Beacon& operator=(const Beacon&) = delete;
  ~Beacon();

  // Stops the loop and completes once it has ended (at once when it already has).
  [[nodiscard]] boost::asio::awaitable<void> shutdown();

  // The announcement document (announce true), for an extra announcement on request.
  [[nodiscard]] const protocol::MulticastAnnounce& announcement() const { return announcement_; }
  // The usable interfaces' addresses when the beacon started.
  [[nodiscard]] const std::vector<boost::asio::ip::address_v4>& addresses() const { return addresses_; }

  struct Loop;

 private:
  Beacon() = default;
  std::shared_ptr<Loop> loop_;  // the stop signal and the handle of the running loop
  protocol::MulticastAnnounce announcement_;
  std::vector<boost::asio::ip::address_v4> addresses_;
};

}  // namespace lan_service::discovery
