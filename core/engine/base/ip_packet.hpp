// IPv4 and IPv6 packets as a TUN device hands them over: a strict parser for the TCP and UDP packets
// the engine forwards, in-place address and port rewriting with incremental checksum updates, and the
// building of UDP packets. Every length is checked against the bytes actually present, since the
// device may carry anything a local program wrote into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine/base/net.hpp"

namespace zv::engine::packet {

inline constexpr uint8_t kTcp = 6;
inline constexpr uint8_t kUdp = 17;
inline constexpr uint8_t kTcpFin = 0x01;
inline constexpr uint8_t kTcpSyn = 0x02;
inline constexpr uint8_t kTcpRst = 0x04;
inline constexpr uint8_t kTcpAck = 0x10;

// Where the parts of a parsed packet lie in its buffer.
struct View {
  int version = 0;  // 4 or 6
  uint8_t protocol = 0;
  size_t ip_header = 0;  // length of the IP header
  size_t length = 0;     // the packet's own length (bytes past it in the buffer are padding)
  ip_address source, destination;
  uint16_t source_port = 0, destination_port = 0;
  uint8_t tcp_flags = 0;
  size_t payload = 0;  // offset of the transport payload
  [[nodiscard]] size_t payload_size() const { return length - payload; }
};

enum class Verdict {
  ok,
  malformed,    // lengths or header fields that contradict the bytes present
  unsupported,  // well formed, but nothing the engine forwards (fragments, ICMP, extension headers)
};

// Parses a TCP or UDP packet over IPv4 or IPv6.
[[nodiscard]] Verdict parse(std::span<const uint8_t> data, View& out);

// Rewrites source and destination (addresses of the packet's own family, and ports) in place and
// updates the IP and transport checksums incrementally.
void rewrite(std::span<uint8_t> data, const View& v, const ip_address& source, uint16_t source_port,
             const ip_address& destination, uint16_t destination_port);

// A complete UDP packet (IP header, UDP header, payload) with correct checksums. Both addresses must
// be of one family; the payload must fit in 65,507 bytes (IPv4) or 65,527 (IPv6).
[[nodiscard]] std::string build_udp(const ip_address& source, uint16_t source_port, const ip_address& destination,
                                    uint16_t destination_port, std::span<const uint8_t> payload);

// The Internet checksum of a buffer (ones' complement of the ones' complement sum).
[[nodiscard]] uint16_t checksum(std::span<const uint8_t> data, uint32_t initial = 0);

}  // namespace zv::engine::packet
