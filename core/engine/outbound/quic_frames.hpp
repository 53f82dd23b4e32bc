// The wire formats of the QUIC-based proxies that read what a server sends: hysteria's server hello,
// stream answer, UDP message and XOR packet obfuscation, hysteria2's TCP answer, UDP message and
// salamander packet obfuscation, tuic's address and Packet command, and the reassembly of fragmented
// UDP messages they share. Pure functions over bytes, so they are tested and fuzzed alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/net.hpp"
#include "engine/transport/quic.hpp"

namespace zv::engine {

// Puts the fragments of one UDP message back together. Only the newest message is kept: an older one
// still missing a piece is dropped, as its datagrams might have been. The source address is the one
// the first fragment that carries one gives. A message growing past what one UDP packet can hold is
// dropped: no socket could pass it on.
class FragmentAssembler {
 public:
  static constexpr size_t kMaxMessage = 65535;

  // The whole message once its last missing fragment arrives; nullopt meanwhile or for a fragment that
  // does not fit the message being assembled.
  std::optional<std::pair<std::string, Destination>> add(uint16_t id, uint8_t frag, uint8_t count,
                                                         std::string_view payload, const Destination* from);

 private:
  bool assembling_ = false;
  uint16_t id_ = 0;
  std::vector<std::optional<std::string>> parts_;
  size_t have_ = 0, bytes_ = 0;
  std::optional<Destination> from_;
};

namespace hysteria {

constexpr size_t kMaxMessage = 4096;
constexpr size_t kMaxHost = 255;

// The packet mask: a 16-byte random salt, then the packet XORed with SHA-256(password || salt). Needs
// libsodium initialised (sodium_init).
class XorObfuscator final : public PacketObfuscator {
 public:
  explicit XorObfuscator(std::string password) : password_(std::move(password)) {}
  [[nodiscard]] size_t overhead() const override { return 16; }
  void seal(std::string& packet) override;
  bool open(std::string& packet) override;

 private:
  void mask(std::string& p, const unsigned char* salt) const;
  std::string password_;
};

enum class Read { incomplete, complete, malformed };

// The server's hello on the control stream: accepted or not, its send and receive rates (bytes per
// second), a message.
struct ServerHello {
  Read state = Read::incomplete;
  size_t used = 0;
  bool accepted = false;
  uint64_t send_rate = 0, receive_rate = 0;
  std::string message;
};
[[nodiscard]] ServerHello read_server_hello(std::string_view buf);

// The answer to a stream's request: accepted or not, the UDP session id, a message.
struct Answer {
  Read state = Read::incomplete;
  size_t used = 0;  // what follows is the stream's data
  bool accepted = false;
  uint32_t session = 0;
  std::string message;
};
[[nodiscard]] Answer read_answer(std::string_view buf);

struct UdpMessage {
  uint32_t session = 0;
  std::string host;
  uint16_t port = 0;
  uint16_t id = 0;
  uint8_t frag = 0, count = 1;
  std::string_view data;  // into the datagram
};
// Parses a UDP message datagram; false when it is malformed.
bool parse_udp_message(std::string_view d, UdpMessage& m);

}  // namespace hysteria

namespace hysteria2 {

// Salamander: an 8-byte random salt, then the packet XORed with BLAKE2b-256(password || salt).
// Needs libsodium initialised (sodium_init).
class Salamander final : public PacketObfuscator {
 public:
  explicit Salamander(std::string password) : password_(std::move(password)) {}
  [[nodiscard]] size_t overhead() const override { return 8; }
  void seal(std::string& packet) override;
  bool open(std::string& packet) override;

 private:
  void mask(std::string& p, const unsigned char* salt) const;
  std::string password_;
};

// "host:port", IPv6 in brackets, as the protocol writes addresses; false when it is not one.
bool parse_address(std::string_view text, Destination& out);

// The answer to a TCP request: status (0 is success), message and padding, each length bounded.
struct TcpAnswer {
  enum State { incomplete, ok, refused, malformed } state = incomplete;
  size_t used = 0;      // the answer's bytes; what follows is the stream's data
  std::string message;  // the server's reason when refused
};
[[nodiscard]] TcpAnswer read_tcp_answer(std::string_view buf);

struct UdpMessage {
  uint32_t session = 0;
  uint16_t packet = 0;
  uint8_t frag = 0, count = 0;
  Destination from;
  std::string_view payload;  // into the datagram
};
// Parses a UDP message datagram; false when it is malformed.
bool parse_udp_message(std::string_view d, UdpMessage& m);

}  // namespace hysteria2

namespace tuic {

constexpr char kVersion = 5;
enum Command : char { kAuthenticate = 0, kConnect = 1, kPacket = 2, kDissociate = 3, kHeartbeat = 4 };

// Address: type (0xff none, 0 domain, 1 IPv4, 2 IPv6), the address, the port (big-endian).
void write_address(std::string& out, const Destination& d);
// The bytes used, 0 when `in` ends first, -1 when malformed; `none` says the address was absent.
int read_address(std::string_view in, size_t at, Destination& out, bool& none);

struct Packet {
  uint16_t assoc = 0, id = 0;
  uint8_t total = 0, frag = 0;
  Destination from;
  bool no_address = false;
  std::string_view payload;  // into the command
};
// Parses a whole Packet command; false when it is malformed or another command.
bool parse_packet(std::string_view d, Packet& p);
[[nodiscard]] std::string packet_header(uint16_t assoc, uint16_t id, size_t total, size_t frag, size_t size);

}  // namespace tuic

}  // namespace zv::engine
