// UDP over TCP: datagrams carried in one proxied stream, for servers that relay TCP only. The client
// asks its proxy for a magic address ("sp.udp-over-tcp.arpa" for version 1, "sp.v2.udp-over-tcp.arpa"
// for version 2); version 2 first sends a request naming the destination. Each datagram then travels as
// a frame: address type (0 IPv4, 1 IPv6, 2 domain), address, port, 16-bit length, payload.
#pragma once

#include <string_view>

#include "common/result.hpp"
#include "engine/config/decode.hpp"
#include "engine/base/net.hpp"

namespace zv::engine {

inline constexpr std::string_view kUdpOverTcpMagicV1 = "sp.udp-over-tcp.arpa";
inline constexpr std::string_view kUdpOverTcpMagicV2 = "sp.v2.udp-over-tcp.arpa";

struct UdpOverTcpOptions {
  bool enabled = false;
  int version = 2;  // 1 or 2
};

// Reads `udp_over_tcp`: a flag, or an object with `enabled` and `version` (0 or absent = 2).
[[nodiscard]] UdpOverTcpOptions read_udp_over_tcp_options(Object& o);

// The address to ask the proxy for.
[[nodiscard]] Destination udp_over_tcp_address(int version);

// Appends one frame (the version 1 stream format, which version 2 keeps for non-connected streams).
void write_udp_over_tcp_frame(std::string& out, const Destination& to, std::string_view payload);
// Reads one frame from the start of `data`: the bytes used, 0 when more are needed, -1 when malformed.
int read_udp_over_tcp_frame(std::string_view data, Destination& from, std::string_view& payload);

// Turns a stream opened to `udp_over_tcp_address(version)` into a packet connection; version 2 sends its
// request (not connected, destination `to`) first.
task<Result<PacketConnPtr>> open_udp_over_tcp(StreamPtr stream, int version, const Destination& to);

}  // namespace zv::engine
