// Basic network vocabulary of the engine: addresses with domains, the per-connection metadata the router
// reads, and the stream and packet abstractions that inbounds, outbounds and the relay share.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/result.hpp"

namespace zv::engine {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
template <class T>
using task = asio::awaitable<T>;
using ip_address = asio::ip::address;

// A destination as the client named it: a domain or an address, and a port.
struct Destination {
  std::string domain;  // empty when `address` is meaningful
  ip_address address;
  uint16_t port = 0;

  [[nodiscard]] bool is_domain() const { return !domain.empty(); }
  // "host:port", with IPv6 addresses in brackets.
  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] std::string host() const;
  static Destination from(const ip_address& a, uint16_t port) { return Destination{{}, a, port}; }
  static Destination from(const tcp::endpoint& e) { return from(e.address(), e.port()); }
  static Destination from(const udp::endpoint& e) { return from(e.address(), e.port()); }
  // Text that is an IP literal becomes an address, anything else a domain (lower-cased, no trailing dot).
  static Destination parse_host(std::string_view host, uint16_t port);
};

// Maps IPv4-mapped IPv6 addresses back to IPv4 so matching sees one form.
[[nodiscard]] ip_address unmap(const ip_address& a);

struct ProcessInfo {
  int pid = 0;
  int64_t user_id = -1;
  std::string path;  // executable path
  std::string name;  // base name of the path
};

enum class Network : uint8_t { tcp = 1, udp = 2 };
constexpr uint8_t kNetworkBoth = 3;
[[nodiscard]] const char* network_name(Network n);

struct Metadata {
  std::string inbound_tag;
  std::string inbound_type;
  Network network = Network::tcp;
  ip_address source_ip;
  uint16_t source_port = 0;
  ip_address local_ip;  // the inbound's own address of this connection (for the owner look-up)
  uint16_t local_port = 0;
  Destination destination;
  std::string user;            // authenticated user of the inbound
  std::string protocol;        // sniffed protocol ("tls", "http")
  std::string sniffed_domain;  // server name or host the sniffer found
  std::optional<ProcessInfo> process;
  std::vector<ip_address> destination_addresses;  // resolved addresses; rules may fill it
  uint16_t query_type = 0;                        // the DNS question's type while DNS rules match
  std::string mode;                               // the controller's mode ("rule" by default), lower case
};

// A byte stream to or from a peer. Reads return 0 at the end of the stream; failures throw
// boost::system::system_error. One reader and one writer may use a stream at the same time.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual task<size_t> read_some(asio::mutable_buffer buffer) = 0;
  virtual task<void> write_all(asio::const_buffer buffer) = 0;
  virtual void shutdown_write() = 0;
  // Ends the writing direction once the last write has completed. Protocols that mark the end of the
  // body inside the stream send that mark here first; the rest just half-close.
  virtual task<void> end_write() {
    shutdown_write();
    co_return;
  }
  virtual void close() = 0;
  // Whether closing right after the end of writing tells the peer all that `end_write` would. A relay
  // whose other direction has ended already closes both streams next, and then skips the half-close.
  [[nodiscard]] virtual bool close_ends_write() const { return false; }
  // Waits until a read would find bytes, the end of the stream or an error, holding no buffer meanwhile:
  // layers that give their buffers back while a connection is idle wait here before taking them again.
  // A stream that cannot tell returns at once, and the read that follows does the waiting.
  virtual task<void> wait_readable() { co_return; }
  // Whether a read would find bytes, the end of the stream or an error right now, found out without
  // waiting; a stream that cannot tell says no. A relay keeps its buffers across reads that need no wait.
  [[nodiscard]] virtual bool readable_now() { return false; }
  // The writer waits for its own source now: layers that keep a buffer from one write to the next of a
  // busy stream give it back here, so an idle connection holds none. A write after it takes one again.
  virtual void rest_writes() {}
  // The plain socket under this stream when nothing transforms the bytes; the relay then uses its
  // fast path.
  virtual tcp::socket* socket() { return nullptr; }
};

// Sends what the socket takes at once, without waiting, and says how much that was; a failure other than
// a full socket throws.
[[nodiscard]] size_t send_now(tcp::socket& s, asio::const_buffer b);

// A completion condition for asio::async_write that offers the socket the whole rest at each send.
// asio's own conditions stop each send at 64 KiB and go through the event loop before the next, so a
// relay's 256 KiB write cost four sends and four rounds of the loop.
struct WholeRest {
  size_t operator()(const boost::system::error_code& ec, size_t) const { return ec ? 0 : size_t{1} << 30; }
};
inline constexpr WholeRest whole_rest{};

// The writing half of a socket run from another event loop: writes are handed over and go out from
// there, while the socket's own loop goes on with what comes next.
class WriteHandoff {
 public:
  virtual ~WriteHandoff() = default;
  virtual task<void> write_all(asio::const_buffer buffer) = 0;
  // Half-closes once everything handed over is out.
  virtual void end_write() = 0;
  // The socket's own descriptor closes next: what was handed over still goes out after an end, and is
  // dropped otherwise.
  virtual void close() = 0;
  virtual void rest() = 0;
};

class SocketStream final : public Stream {
 public:
  explicit SocketStream(tcp::socket s) : socket_(std::move(s)) {}
  ~SocketStream() override;
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;
  task<size_t> read_some(asio::mutable_buffer buffer) override;
  task<void> write_all(asio::const_buffer buffer) override;
  void shutdown_write() override;
  void close() override;
  // After a handoff the descriptor's close no longer ends the connection by itself.
  [[nodiscard]] bool close_ends_write() const override { return handoff_ == nullptr; }
  task<void> wait_readable() override;
  bool readable_now() override;
  void rest_writes() override;
  tcp::socket* socket() override { return &socket_; }
  // From now on every write goes through `h`.
  void hand_writes(std::unique_ptr<WriteHandoff> h) { handoff_ = std::move(h); }
  // While another loop reads or writes through a duplicate of the descriptor, closing this one would
  // leave the connection open: a close shuts it down first then, which ends that loop's work on it.
  void share_descriptor(bool shared) { shared_ = shared; }

 private:
  std::unique_ptr<WriteHandoff> handoff_;
  bool shared_ = false;
  static constexpr unsigned kStreak = 64;
  bool try_now();
  // Peeks without waiting: true when a read would find bytes, the end or an error (then remembered).
  bool look();
  tcp::socket socket_;
  boost::system::error_code peeked_error_;
  bool peeked_end_ = false;
  char peek_byte_ = 0;   // where the loop's peek puts the byte it saw
  bool wrote_ = false;    // written since the last read
  bool drained_ = true;  // the last read came up short, so a look would likely find nothing
  unsigned streak_ = 0;
};

// One datagram of a batch: room for it on the way in, its bytes and sender once received.
struct Datagram {
  asio::mutable_buffer buffer;
  size_t size = 0;
  Destination from;
};

// Datagrams to and from many destinations.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  // Receives one datagram; returns its length and sender.
  virtual task<std::pair<size_t, Destination>> receive(asio::mutable_buffer buffer) = 0;
  virtual task<void> send(asio::const_buffer buffer, const Destination& to) = 0;
  virtual void close() = 0;
  // Sends datagrams to one destination, in as few system calls as the connection can manage (a busy
  // QUIC connection sends dozens per wake-up); the default sends them one by one.
  virtual task<void> send_batch(std::span<const asio::const_buffer> packets, const Destination& to);
  // Waits for a datagram, then takes as many more as are already there, up to `out.size()` (at least
  // one slot); returns how many were filled. The default takes one.
  virtual task<size_t> receive_batch(std::span<Datagram> out);
  // Asks for socket buffers of these sizes (within the system's limits) where the connection has a
  // socket of its own; others ignore it. For a busy tunnel, whose bursts outgrow the default buffers.
  virtual void set_buffer_sizes(size_t /*receive*/, size_t /*send*/) {}
};

using StreamPtr = std::unique_ptr<Stream>;
using PacketConnPtr = std::unique_ptr<PacketConn>;

// Turns on TCP keep-alive, so a connection whose peer vanished without a word ends even while nothing
// is sent; a silent peer that is still there keeps it open.
void enable_keep_alive(tcp::socket& s);
// The same on a listener: the sockets it accepts inherit the options, with no system calls of their own.
void enable_keep_alive(tcp::acceptor& a);

// The interface of the default route (for `route.auto_detect_interface` and DHCP DNS); empty when none.
[[nodiscard]] std::string default_route_interface();

}  // namespace zv::engine
