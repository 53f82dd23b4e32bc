/*
 * Sends one sealed request to the daemon over loopback TCP and returns its opened reply. call runs
 * exchange, which builds the request, connects a fresh socket within a limit, sets the socket's
 * receive and send timeouts, and then lets the protocol code read and write through SocketStream.
 * The timeouts must be set before the stream is used, since the stream keeps no clock of its own.
 */
#include "lib.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/files.hpp"

namespace service_client {

using zv::fail;
using zv::Result;

namespace {

// Closes the descriptor on each way out of exchange. Copying is deleted, so two owners cannot
// close the same number.
class Socket {
 public:
  explicit Socket(int fd) noexcept : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  [[nodiscard]] int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// A non-blocking connect bounded by `limit`; the socket is blocking again afterwards.
bool connect_within(int fd, const sockaddr_in& to, std::chrono::milliseconds limit) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  // A connect that completes at once skips the wait; EINPROGRESS is the one error that means it is
  // still under way.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    if (errno != EINPROGRESS) return false;
    pollfd p{fd, POLLOUT, 0};
    int r;
    do r = ::poll(&p, 1, static_cast<int>(limit.count()));
    while (r < 0 && errno == EINTR);
    if (r <= 0) return false;
    // poll also reports the socket as writable when the connect was refused, so SO_ERROR tells a
    // made connection from a failed one.
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return false;
  }
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

// Reads and writes that wait as long as the socket's own receive and send timeouts let them, so each
// single read or write is bounded and a timeout reports the system's text for it.
class SocketStream final : public protocol::Stream {
 public:
  explicit SocketStream(int fd) noexcept : fd_(fd) {}
  zv::Status read_exact(std::span<std::uint8_t> buffer) override {
    std::size_t got = 0;
    while (got < buffer.size()) {
      const ssize_t n = ::recv(fd_, buffer.data() + got, buffer.size() - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(zv::os_error_text(errno));
      }
      // The peer closed before the buffer was full, as can happen when the daemon drops a
      // connection without a reply.
      if (n == 0) return fail("failed to fill whole buffer");
      got += static_cast<std::size_t>(n);
    }
    return {};
  }
  zv::Status write_all(std::span<const std::uint8_t> data) override {
    std::size_t sent = 0;
    while (sent < data.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; without it SIGPIPE could end
      // the client's process.
      const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(zv::os_error_text(errno));
      }
      sent += static_cast<std::size_t>(n);
    }
    return {};
  }

 private:
  int fd_;
};

// Splits milliseconds into whole seconds and microseconds: 2500 ms becomes 2 s and 500000 us. A
// zero duration would give a socket timeout of zero, which means waiting without limit.
timeval to_timeval(std::chrono::milliseconds d) {
  return timeval{static_cast<time_t>(d.count() / 1000), static_cast<suseconds_t>((d.count() % 1000) * 1000)};
}

}  // namespace

Result<protocol::Response> exchange(const protocol::Credentials& credentials, protocol::Action action,
                                    const Timeouts& timeouts, std::uint16_t port) {
  auto request = protocol::new_request(std::move(action));
  if (!request) return std::move(request).take_error();
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return fail(zv::os_error_text(errno));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!connect_within(s.get(), to, timeouts.connect)) return fail("native.tunServiceNotRunning");
  const timeval rcv = to_timeval(timeouts.read), snd = to_timeval(timeouts.write);
  if (::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv) != 0 ||
      ::setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd) != 0)
    return fail(zv::os_error_text(errno));
  SocketStream stream(s.get());
  if (auto w = protocol::write_message(stream, credentials.key, protocol::kRequestLabel, *request); !w)
    return std::move(w).take_error();
  auto response = protocol::read_message<protocol::Response>(stream, credentials.key, protocol::kResponseLabel);
  if (!response) return response;
  // A reply that opens with the right key may still belong to another request, so the id has to
  // match too.
  if (response->id != request->id || response->protocol != protocol::kProtocolVersion)
    return fail("native.tunServiceMismatch");
  return response;
}

Result<protocol::Response> call(const protocol::Credentials& credentials, protocol::Action action, std::uint16_t port) {
  auto response = exchange(credentials, std::move(action), kLongTimeouts, port);
  if (!response) return response;
  if (response->error) return fail(*response->error);
  return response;
}

Result<protocol::Credentials> generate() {
  protocol::Credentials c;
  if (auto r = protocol::secure_random(c.key); !r) return std::move(r).take_error();
  return c;
}

}  // namespace service_client
