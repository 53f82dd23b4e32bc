// A user-space TCP/IP stack for packets no kernel socket sees: the tun inbound's user-space stack ends
// the applications' TCP connections in it, and WireGuard opens its TCP connections and UDP sockets in
// it. The stack is lwIP (Debian's liblwip 2.1), which keeps its state in globals and is not
// thread-safe: one stack serves the whole process, lwIP's own thread runs its timers, and every call
// into it, packet input included, holds lwIP's core lock. lwIP's callbacks run under that lock on
// whichever thread holds it; they only move bytes into the connection's buffers and post a wake-up to
// the event loop the connection belongs to, which is the hand-off between the two worlds.
//
// Memory is bounded per interface: a limit on TCP connections (handshakes included) and UDP sockets,
// the receive window per connection (`Limits::tcp_window`), since bytes are acknowledged to the window
// only when the reader takes them, and a bounded datagram queue per UDP socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "engine/base/net.hpp"
#include "engine/base/netlink.hpp"

namespace zv::engine::netstack {

struct Limits {
  size_t tcp = 8192;        // TCP connections at once, handshakes included; more are refused with a reset
  size_t udp = 4096;        // UDP sockets at once
  size_t udp_queue = 256;   // datagrams received and not yet read, per socket
  // Receive window per TCP connection. lwIP is built with 64 KiB and a window scale of 1; with window
  // scaling agreed, connections the stack accepts take up to 128 KiB, and connections it opens announce
  // the scale this window needs (up to 1 GiB).
  size_t tcp_window = 0xffff;
  // Bytes a TCP connection may have queued and in flight towards the peer (lwIP's compiled 64 KiB at
  // least, and no more than its send queue holds in full segments).
  size_t tcp_send_buffer = 0xffff;
  // Send again at once each further segment a fast retransmit's partial acknowledgements show lost, and
  // keep 0.7 of the window after a loss instead of half (checked over every connection after each batch
  // of input). On an interface that paces, a connection also times out after its own measured round
  // trip (at least 200 ms, doubled for each further timeout without progress) rather than lwIP's one and
  // a half seconds and more.
  bool tcp_repair_losses = false;
  // With `tcp_repair_losses`, on an interface that paces: connections the stack opens offer selective
  // acknowledgements in their SYN (RFC 2018). The peer's blocks start a fast retransmit as duplicates
  // do, it sends again at once every segment they show lost rather than one per round trip, and the
  // window counts out what the peer holds; a segment sent again and still missing two round trips
  // later goes once more, at the owner's wake if nothing else arrives.
  bool tcp_selective_acks = false;
  // Spread what each TCP connection sends over its round trip instead of sending a window's worth at
  // once, as the kernel's TCP paces: at 1.2 times the window per round trip (twice while the window
  // still doubles), the round trip measured by the stack. Needs the interface's `Wake`. Such an
  // interface also acknowledges in fewer messages: one per eight segments taken, or after half a
  // millisecond (duplicates at once).
  bool tcp_pacing = false;
  // Segments of a paced connection that may leave together: at most what the peer takes at once. Each
  // burst costs the owner a wake and a send, and on a machine short of processors a pace of a few
  // segments at a time loses more to those than the pacing saves.
  size_t tcp_pace_burst = 1;
};

// A TCP connection of the stack, read and written from the event loop it was made for.
class TcpStream final : public Stream {
 public:
  struct Conn;
  explicit TcpStream(std::shared_ptr<Conn> c);
  ~TcpStream() override;
  task<size_t> read_some(asio::mutable_buffer buffer) override;
  task<void> write_all(asio::const_buffer buffer) override;
  void shutdown_write() override;
  void close() override;
  task<void> wait_readable() override;
  // Ends the connection with a reset instead of a close.
  void reset();
  [[nodiscard]] ip_address remote_address() const;
  [[nodiscard]] uint16_t remote_port() const;

 private:
  std::shared_ptr<Conn> conn_;
};

class Listener;

// TCP connections the stack holds in any state but listening and TIME_WAIT, over all interfaces
// (half-open handshakes included), for logs and tests.
[[nodiscard]] size_t tcp_in_stack();

// One network interface of the stack, with its own addresses. Packets come in through `input`; what
// the stack sends goes to the output function.
class Interface {
 public:
  // Called with every IP packet the stack sends, under the stack's lock and on any thread; it must
  // not call back into the stack.
  using Output = std::function<void(std::span<const uint8_t> packet)>;
  // Called once after a call into the stack in which the interface sent packets, on the calling thread
  // and outside the stack's lock, so that what one write or one batch of input sends can be handed on
  // together. Packets lwIP's timer thread sends (retransmissions, delayed acknowledgements) are not
  // followed by one.
  using Flush = std::function<void()>;
  // Asks to have `pace()` called at or soon after the given time, when packets held for pacing, a
  // held acknowledgement or a connection's retransmission timeout are due. Called under the stack's
  // lock and on any thread; it must not call back into the stack. A later call may ask for an earlier
  // time.
  using Wake = std::function<void(std::chrono::steady_clock::time_point)>;

  // At most one IPv4 address and any number of IPv6 addresses.
  static Result<std::shared_ptr<Interface>> create(const std::vector<netlink::Prefix>& addresses, unsigned mtu,
                                                   Output output, Limits limits = {}, Flush flush = {},
                                                   Wake wake = {});
  // Within an output call: whether a flush follows it on this thread.
  [[nodiscard]] static bool flush_follows();
  ~Interface();
  Interface(const Interface&) = delete;
  Interface& operator=(const Interface&) = delete;

  // Hands one IP packet (IPv4 or IPv6, no link header) to the stack.
  void input(std::span<const uint8_t> packet);
  // Hands several, under one hold of the stack's lock. Of the acknowledgements they cause, one that a
  // later one of the batch acknowledges past is not sent (as a receiver that coalesces segments would
  // acknowledge); duplicate acknowledgements all go, since the sender counts them.
  void input_batch(std::span<const std::span<const uint8_t>> packets);
  // Sends the packets and acknowledgements held whose time has come, and times out connections (see
  // `Wake`).
  void pace();

  // Listens on `port` (0: any) of every address of the interface; accepted connections are served on
  // the event loop `pick` returns for each.
  Result<std::shared_ptr<Listener>> listen(uint16_t port, std::function<asio::any_io_executor()> pick);

  // Opens a TCP connection from the interface's address of the destination's family; throws a
  // system_error when it is refused, unreachable or not made within `timeout`.
  task<std::unique_ptr<TcpStream>> connect(ip_address address, uint16_t port, std::chrono::nanoseconds timeout);

  // A UDP socket on `port` (0: an ephemeral one) of the interface, receiving on `ex`.
  Result<PacketConnPtr> open_udp(const asio::any_io_executor& ex, uint16_t port = 0);

  // Ends every connection and socket of the interface and takes it out of the stack.
  void close();

  struct Counts {
    size_t tcp = 0, udp = 0;
    uint64_t refused = 0;  // connections and sockets over the limits
  };
  [[nodiscard]] Counts counts() const;

  struct State;

 private:
  explicit Interface(std::shared_ptr<State> s);
  std::shared_ptr<State> state_;
};

class Listener {
 public:
  struct Accepted {
    std::unique_ptr<TcpStream> stream;
    asio::any_io_executor executor;
  };
  struct Queue;
  explicit Listener(std::shared_ptr<Queue> q);
  ~Listener();
  [[nodiscard]] uint16_t port() const;
  // The next connection whose handshake completed; nothing once the listener is closed. Called from
  // one coroutine on `ex`.
  task<std::optional<Accepted>> accept(const asio::any_io_executor& ex);
  void close();

 private:
  std::shared_ptr<Queue> q_;
};

}  // namespace zv::engine::netstack
