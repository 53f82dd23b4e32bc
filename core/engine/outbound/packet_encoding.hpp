// Pieces vmess and vless share: user ids, the port-first address form both protocols use, the ways
// they carry UDP (`packet_encoding`): one request per destination (no encoding), one request whose
// datagrams carry their address ("packetaddr"), or one multiplexed request whose frames carry addresses
// ("xudp"), and the outbound frame that puts these together.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "engine/base/log.hpp"
#include "engine/base/net.hpp"
#include "engine/outbound/proxy.hpp"

namespace zv::engine {

class ServiceContext;
class Logger;

using Uuid = std::array<uint8_t, 16>;

// The usual 8-4-4-4-12 hex form (hyphens optional, any case).
[[nodiscard]] std::optional<Uuid> parse_uuid(std::string_view text);

// Port (big-endian), then type (1 IPv4, 2 domain, 3 IPv6) and address.
void write_port_address(std::string& out, const Destination& d);
// Reads that form from the start of `data`: the bytes used, 0 when more are needed, -1 when malformed.
int read_port_address(std::string_view data, Destination& out);

enum class PacketEncoding : uint8_t { none, packetaddr, xudp };
// "", "packetaddr" or "xudp"; none for anything else.
[[nodiscard]] std::optional<PacketEncoding> parse_packet_encoding(std::string_view text);

// The destination a packetaddr request names.
[[nodiscard]] Destination packetaddr_destination();

// Whole datagrams over one proxy request: each message is one datagram.
class MessageChannel {
 public:
  virtual ~MessageChannel() = default;
  // One message into `b` (cut to its size); none at the end of the stream. Throws on failures.
  virtual task<std::optional<size_t>> read_message(asio::mutable_buffer b) = 0;
  virtual task<void> write_message(asio::const_buffer b) = 0;
  virtual void close() = 0;
};
using ChannelPtr = std::unique_ptr<MessageChannel>;

// Opens one request carrying UDP to a destination.
using ChannelOpener = std::function<task<Result<ChannelPtr>>(const Destination&)>;

// No encoding: a request per destination, opened on the first datagram to it (`first` already serves
// `first_to`). Replies are attributed to the destination of their request.
[[nodiscard]] PacketConnPtr per_destination_packet_conn(ChannelOpener open, ChannelPtr first, Destination first_to,
                                                        asio::any_io_executor ex);

// packetaddr: every datagram starts with its address (1 IPv4 or 2 IPv6, the address, the port); names
// are resolved before sending, as the encoding has no place for them.
[[nodiscard]] PacketConnPtr packetaddr_packet_conn(ChannelPtr channel, ServiceContext& ctx);

// xudp: multiplexed frames of one session (id 0) over a byte stream, each datagram with its address.
[[nodiscard]] PacketConnPtr xudp_packet_conn(StreamPtr stream, Destination first_to, Logger& log, std::string name);

// Which kind of request a UDP-carrying request is: a plain UDP one, or a multiplexed one (xudp).
enum class UdpRequest : uint8_t { udp, mux };

// The UDP of an outbound in the chosen encoding. `open(kind, to)` opens one request to `to` and answers
// a connection that is both a Stream and a MessageChannel; a failed later request is logged as `name`'s.
template <class Open>
task<Result<PacketConnPtr>> encoded_packet_conn(PacketEncoding encoding, Destination first_to, Open open,
                                                ServiceContext& ctx, Logger& log, std::string name) {
  switch (encoding) {
    case PacketEncoding::xudp: {
      auto c = co_await open(UdpRequest::mux, first_to);
      if (!c) co_return std::move(c).take_error();
      co_return xudp_packet_conn(std::move(*c), first_to, log, std::move(name));
    }
    case PacketEncoding::packetaddr: {
      auto c = co_await open(UdpRequest::udp, packetaddr_destination());
      if (!c) co_return std::move(c).take_error();
      co_return packetaddr_packet_conn(std::move(*c), ctx);
    }
    case PacketEncoding::none:
      break;
  }
  auto first = co_await open(UdpRequest::udp, first_to);
  if (!first) co_return std::move(first).take_error();
  ChannelOpener opener = [open, &log, name](const Destination& to) -> task<Result<ChannelPtr>> {
    auto c = co_await open(UdpRequest::udp, to);
    if (!c) {
      log.error("{}: UDP to {}: {}", name, to.to_string(), c.error());
      co_return std::move(c).take_error();
    }
    co_return ChannelPtr(std::move(*c));
  };
  auto ex = co_await asio::this_coro::executor;
  co_return per_destination_packet_conn(std::move(opener), std::move(*first), first_to, ex);
}

// A request stream of vmess or vless, which also carries whole datagrams.
class RequestConn : public Stream, public MessageChannel {};

// The frame of vmess and vless: the layers and the multiplex client of a server outbound, requests
// that name a command and (but for the mux command) a destination, and UDP in the chosen packet
// encoding, whose xudp form is one mux request.
class UuidOutbound : public ServerOutbound {
 public:
  task<Result<PacketConnPtr>> listen_packet(Metadata& m) override;

 protected:
  enum Command : uint8_t { kTcp = 1, kUdp = 2, kMux = 3 };

  UuidOutbound(ServiceContext& ctx, std::string type, std::string tag, const ServerOptions& o,
               const std::optional<MultiplexOptions>& multiplex, PacketEncoding encoding,
               std::shared_ptr<TlsConnector> tls, std::optional<TransportOptions> transport);

  // One request to `to`; with `watch_answer` a server that does not answer is reported.
  virtual task<Result<std::unique_ptr<RequestConn>>> open(const Metadata& m, Command command, const Destination& to,
                                                          bool watch_answer) = 0;

  // Appends the command of a request header and its destination; the mux command names none.
  static void write_command(std::string& header, Command command, const Destination& to);

 private:
  PacketEncoding encoding_;
};

}  // namespace zv::engine
