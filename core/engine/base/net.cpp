#include "engine/base/net.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>

namespace zv::engine {

task<void> PacketConn::send_batch(std::span<const asio::const_buffer> packets, const Destination& to) {
  for (const auto& p : packets) co_await send(p, to);
}

task<size_t> PacketConn::receive_batch(std::span<Datagram> out) {
  if (out.empty()) co_return 0;
  auto [n, from] = co_await receive(out[0].buffer);
  out[0].size = n;
  out[0].from = std::move(from);
  co_return 1;
}

std::string Destination::host() const { return is_domain() ? domain : address.to_string(); }

std::string Destination::to_string() const {
  if (!is_domain() && address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), port);
  return fmt::format("{}:{}", host(), port);
}

Destination Destination::parse_host(std::string_view host, uint16_t port) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(host), ec);
  if (!ec) return from(unmap(a), port);
  std::string d(host);
  while (!d.empty() && d.back() == '.') d.pop_back();
  std::transform(d.begin(), d.end(), d.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return Destination{std::move(d), {}, port};
}

ip_address unmap(const ip_address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

const char* network_name(Network n) { return n == Network::tcp ? "tcp" : "udp"; }

// Reads and writes try the system call first and wait for readiness only when it would block: an
// operation that completes at once then costs one system call and goes on in the same turn of the loop.
// The event loop's own asynchronous operations would try once more before waiting, and hand a result
// found at once back through its queue, which costs another turn of the loop (and a poll). Every so
// often the asynchronous form runs anyway, so that a connection that never blocks still lets the others
// on its thread take turns. The calls ask for non-blocking behaviour themselves (MSG_DONTWAIT), so they
// do not depend on the socket's mode, which the loop sets for its own waits.
bool SocketStream::try_now() {
  if (++streak_ >= kStreak) {
    streak_ = 0;
    return false;
  }
  return true;
}

// After a look that found nothing, the wait is the loop's own read (or peek): it registers without
// re-arming the socket in the poll set. A plain readiness wait re-arms it, which is one more system call,
// and on a dialed socket it also reports again the room to write that the connect asked for: a wake-up
// for nothing. The loop remembers readiness that came while nobody waited and then tries the operation
// before it sleeps on it, so bytes that came before the wait are not missed.
task<size_t> SocketStream::read_some(asio::mutable_buffer buffer) {
  if (peeked_error_) throw boost::system::system_error(std::exchange(peeked_error_, {}));
  if (peeked_end_) co_return 0;
  // Right after our own write the peer is still answering, and after a short read nothing was left: a
  // look of our own would find nothing, and the loop's read looks once itself before it waits.
  bool answer_due = std::exchange(wrote_, false) && drained_;
  if (buffer.size() > 0 && !answer_due && try_now()) {
    for (;;) {
      ssize_t n = ::recv(socket_.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n > 0) {
        drained_ = static_cast<size_t>(n) < buffer.size();
        co_return static_cast<size_t>(n);
      }
      if (n == 0) co_return 0;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        throw boost::system::system_error(errno, boost::system::system_category());
      }
      break;
    }
    streak_ = 0;
  }
  auto [ec, n] = co_await socket_.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) co_return 0;
  if (ec) throw boost::system::system_error(ec);
  drained_ = n < buffer.size();
  co_return n;
}

size_t send_now(tcp::socket& s, asio::const_buffer b) {
  ssize_t n = 0;
  do {
    n = ::send(s.native_handle(), b.data(), b.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return static_cast<size_t>(n);
  if (errno != EAGAIN && errno != EWOULDBLOCK) throw boost::system::system_error(errno, boost::system::system_category());
  return 0;
}

SocketStream::~SocketStream() {
  if (handoff_) handoff_->close();
}

task<void> SocketStream::write_all(asio::const_buffer buffer) {
  if (handoff_) {
    co_await handoff_->write_all(buffer);
    co_return;
  }
  wrote_ = true;
  if (buffer.size() > 0 && try_now()) {
    buffer += send_now(socket_, buffer);
    if (buffer.size() == 0) co_return;
    streak_ = 0;
  }
  co_await asio::async_write(socket_, buffer, whole_rest, asio::use_awaitable);
}

bool SocketStream::look() {
  char one = 0;
  ssize_t got = 0;
  do {
    got = ::recv(socket_.native_handle(), &one, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    drained_ = false;
    return true;
  }
  if (got == 0) {
    // The end is remembered, so the read that follows returns it without asking again.
    peeked_end_ = true;
    return true;
  }
  if (errno != EAGAIN && errno != EWOULDBLOCK) {
    // The system reports a reset once: the read that follows must meet it too, not a plain end.
    peeked_error_ = boost::system::error_code(errno, boost::system::system_category());
    return true;
  }
  drained_ = true;
  return false;
}

bool SocketStream::readable_now() { return peeked_end_ || peeked_error_ || look(); }

task<void> SocketStream::wait_readable() {
  // The end or an error already seen is what the next read returns, with no wait.
  if (peeked_end_ || peeked_error_) co_return;
  // After a read that filled its buffer, bytes are likely queued still: a look of our own answers at
  // once (it needs no non-blocking mode). After a short read the socket was drained, and the loop's peek
  // looks once before it waits; a hit then costs a turn of the loop, which is rare there.
  if (!drained_ && look()) co_return;
  streak_ = 0;
  auto [ec, n] = co_await socket_.async_receive(asio::buffer(&peek_byte_, 1), tcp::socket::message_peek,
                                                asio::as_tuple(asio::use_awaitable));
  // A closed socket ends the wait; the read that follows reports that.
  if (!ec) {
    drained_ = false;  // bytes are there: the read that follows takes them with a look of its own
  } else if (ec == asio::error::eof) {
    peeked_end_ = true;
  } else if (ec != asio::error::operation_aborted) {
    peeked_error_ = ec;
  }
}

void SocketStream::shutdown_write() {
  if (handoff_) {
    handoff_->end_write();
    return;
  }
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
}

void SocketStream::close() {
  if (handoff_) handoff_->close();
  if (shared_ && socket_.is_open()) ::shutdown(socket_.native_handle(), SHUT_RDWR);
  boost::system::error_code ec;
  socket_.close(ec);
}

void SocketStream::rest_writes() {
  if (handoff_) handoff_->rest();
}

namespace {

void keep_alive(int fd) {
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return;
  // First probe after 30 s of quiet, then every 15 s; the system's count of probes decides the end.
  int idle = 30, interval = 15;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
}

}  // namespace

void enable_keep_alive(tcp::socket& s) { keep_alive(s.native_handle()); }

void enable_keep_alive(tcp::acceptor& a) { keep_alive(a.native_handle()); }

std::string default_route_interface() {
  std::ifstream f("/proc/net/route");
  std::string line;
  std::getline(f, line);
  while (std::getline(f, line)) {
    char name[64];
    unsigned long dest = 1, mask = 1;
    if (std::sscanf(line.c_str(), "%63s %lx %*s %*s %*s %*s %*s %lx", name, &dest, &mask) == 3 && dest == 0 &&
        mask == 0) {
      return name;
    }
  }
  return {};
}

}  // namespace zv::engine
