// The mDNS half of discovery, a small responder and browser of our own over UDP multicast
// (224.0.0.251:5353): this device is published as a DNS-SD service of type "_localsend._tcp.local."
// with its fingerprint, alias and type in the TXT record, and other devices of that type are found by
// browsing. Each peer the browser resolves (PTR, SRV, TXT and an IPv4 address) is handed on as a
// `Discovered` message, like the multicast beacon's. Name conflicts are not probed for: the instance
// name carries the start of the fingerprint, which is what tells two devices apart.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "lan-service/src/beacon.hpp"
#include "lan-service/src/lib.hpp"
#include "lan-service/src/transport.hpp"

namespace lan_service::bonjour {

inline constexpr std::string_view kServiceType = "_localsend._tcp.local.";
inline constexpr std::uint16_t kMdnsPort = 5353;
inline constexpr std::string_view kMdnsGroup = "224.0.0.251";

// Full stops and backslashes become underscores; an empty or all-blank result is "Zorvantel".
[[nodiscard]] std::string sanitize(std::string_view alias);
// "desktop", "laptop", "phone"/"mobile", "tablet", "server"/"headless", "tv"; anything else unknown.
[[nodiscard]] protocol::DeviceType parse_device_type(std::string_view text);

// What is published for this device.
struct ServiceRecord {
  std::string instance;  // display name, "-", the first 8 fingerprint characters
  std::string host;      // "zorvantel-<8 characters>.local."
  std::vector<boost::asio::ip::address_v4> addresses;
  std::uint16_t port = 0;
  std::map<std::string, std::string> txt;
  // "<instance>._localsend._tcp.local."
  [[nodiscard]] std::string full_name() const;
};
// Fails (Config) when a name does not fit a DNS label (63 bytes).
[[nodiscard]] LanResult<ServiceRecord> build_record(std::string_view alias, protocol::DeviceType type,
                                                    std::string_view fingerprint, std::uint16_t port,
                                                    std::vector<boost::asio::ip::address_v4> addresses);

// The DNS message subset mDNS needs, exposed for the tests.
namespace dns {

enum Type : std::uint16_t { A = 1, PTR = 12, TXT = 16, AAAA = 28, SRV = 33, ANY = 255 };

struct Question {
  std::string name;  // dotted, with the final dot
  std::uint16_t type = 0;
  bool unicast = false;  // the QU bit
};

struct Record {
  std::string name;
  std::uint16_t type = 0;
  bool flush = false;  // the cache-flush bit
  std::uint32_t ttl = 0;
  std::string target;                                  // PTR, SRV
  std::uint16_t port = 0;                              // SRV
  std::vector<std::string> strings;                    // TXT
  std::optional<boost::asio::ip::address_v4> address;  // A
};

struct Message {
  std::uint16_t id = 0;
  bool response = false;
  std::vector<Question> questions;
  std::vector<Record> records;  // answers, authorities and additionals together
};

// None for anything malformed: truncated, a name that loops or runs past the packet, an over-long
// name, counts that promise more than is there.
[[nodiscard]] std::optional<Message> parse(std::span<const std::uint8_t> packet);
// Names are compressed against earlier ones. Fails only on a label longer than 63 bytes.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> encode(const Message& m);

// The peer a set of records describes, when it is complete: the instance's SRV and TXT, and an
// IPv4 address of its host. Its fingerprint comes from TXT `fp`.
struct Resolved {
  std::string instance;
  std::uint16_t port = 0;
  std::map<std::string, std::string> txt;
  std::vector<boost::asio::ip::address_v4> addresses;
};

}  // namespace dns

// The registered service and the browser. Dropping it stops it as `stop` does.
class Bonjour {
 public:
  // Builds the record from the usable interfaces' addresses, opens the mDNS socket, announces the
  // record and starts browsing for the same type. Own registrations are never handed on.
  [[nodiscard]] static LanResult<Bonjour> start(const boost::asio::any_io_executor& ex, std::string_view alias,
                                                protocol::DeviceType type, std::string_view fingerprint,
                                                std::uint16_t port, transport::DiscoveredSender tx,
                                                discovery::LogFn log = {});
  Bonjour(Bonjour&&) noexcept = default;
  Bonjour& operator=(Bonjour&& other) noexcept;
  Bonjour(const Bonjour&) = delete;
  Bonjour& operator=(const Bonjour&) = delete;
  ~Bonjour();

  // Sends goodbyes for the record and closes the socket; waits for nothing.
  void stop();
  [[nodiscard]] const std::string& full_name() const { return full_name_; }

  struct Core;

 private:
  Bonjour() = default;
  std::string full_name_;
  std::shared_ptr<Core> core_;
};

}  // namespace lan_service::bonjour
