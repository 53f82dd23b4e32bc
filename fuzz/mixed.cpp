// The mixed inbound's request heads and SOCKS 4, 4a and 5 handshakes, read by a real engine over
// loopback: each input is one connection's bytes, sent whole before the write side is shut. Every
// route ends at a block outbound, so nothing leaves this machine. The first byte picks the listener
// with or without a user.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "engine/config/decode.hpp"
#include "engine/engine.hpp"
#include "engine/inbound/mixed.hpp"

using namespace zv::engine;

namespace {

struct Running {
  std::unique_ptr<Engine> engine;
  uint16_t open_port = 0, user_port = 0;
};

// Started once and never closed: the engine's threads run until the fuzzer exits.
Running& running() {
  static Running* r = new Running([] {
    CreateContext cc;
    cc.tuning.handshake_timeout = std::chrono::seconds(1);
    auto registries = std::make_shared<Registries>(standard_registries());
    auto options = decode_options(R"({
      "log": {"disabled": true},
      "inbounds": [{"type": "mixed", "tag": "open", "listen": "127.0.0.1", "listen_port": 0},
                   {"type": "mixed", "tag": "user", "listen": "127.0.0.1", "listen_port": 0,
                    "users": [{"username": "u", "password": "p"}]}],
      "outbounds": [{"type": "block", "tag": "block"}],
      "route": {"final": "block"}})",
                                  *registries);
    cc.registries = registries;
    auto e = Engine::create(std::move(cc), std::move(options));
    if (!e || !(*e)->start()) std::abort();
    Running out;
    out.engine = std::move(*e);
    out.open_port = dynamic_cast<MixedInbound&>(*out.engine->inbounds()[0]).local_endpoint().port();
    out.user_port = dynamic_cast<MixedInbound&>(*out.engine->inbounds()[1]).local_endpoint().port();
    return out;
  }());
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Running& r = running();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(data[0] & 1 ? r.user_port : r.open_port);
  // Hundreds of connections a second use up the ephemeral ports still waiting out their close: that is
  // this harness running out of ports, so it waits for some to free up. A refused connection means the
  // listener is gone, which is a finding.
  for (int tries = 0; ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0; ++tries) {
    if (errno != EADDRNOTAVAIL || tries == 600) std::abort();
    ::usleep(100000);
  }
  // Closed with a reset, so this side leaves no connection waiting out its close.
  linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  timeval limit{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  size_t sent = 1;
  while (sent < size) {
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the inbound closed early, as it may
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  while (::recv(fd, sink, sizeof sink, 0) > 0) {
  }
  ::close(fd);
  return 0;
}
