// A server that answers once and closes while the client keeps sending, as one that ends an upload
// early: the core, started as the client starts it, closes that one connection and serves the next,
// through HTTP CONNECT and SOCKS5, over each relay path (splice between plain sockets, the copy loop
// over a stream that holds bytes, an encrypted outbound to Debian's ss-server).
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "lifecycle_support.hpp"
#include "src/lifecycle/startup_checks.hpp"
#include "tests/common/free_port.hpp"

namespace {

using namespace lifecycle_test;
using namespace std::chrono_literals;

// Accepts on its own thread and gives each connection to `serve` in turn, until destroyed.
class Listener {
 public:
  explicit Listener(std::function<void(int)> serve) : serve_(std::move(serve)) {
    port_.listen();
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(port_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0 || stop_) {
          if (fd >= 0) ::close(fd);
          return;
        }
        timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        serve_(fd);
        ::close(fd);
      }
    });
  }
  ~Listener() {
    stop_ = true;
    ::shutdown(port_.fd(), SHUT_RDWR);
    thread_.join();
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  [[nodiscard]] std::uint16_t port() const { return port_.port(); }

 private:
  Port port_;
  std::atomic<bool> stop_{false};
  std::function<void(int)> serve_;
  std::thread thread_;
};

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until `until` has arrived (kept in `got`), the end, an error or the receive deadline.
bool read_until(int fd, std::string& got, std::string_view until) {
  char buf[4096];
  while (got.find(until) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

enum class Ask { http_connect, socks5 };

// A tunnel to 127.0.0.1:`target` through the mixed inbound on `proxy`, or -1; `early` gets what the
// server sent right behind the proxy's answer.
int tunnel(Ask ask, std::uint16_t proxy, std::uint16_t target, std::string& early) {
  const int fd = connect_to(proxy);
  if (fd < 0) return -1;
  std::string got;
  bool ok = false;
  size_t head = 0;
  if (ask == Ask::http_connect) {
    ok = send_all(fd, fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", target)) &&
         read_until(fd, got, "\r\n\r\n") && got.starts_with("HTTP/1.1 200");
    head = got.find("\r\n\r\n") + 4;
  } else {
    std::string request("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
    request += static_cast<char>(target >> 8);
    request += static_cast<char>(target & 0xFF);
    ok = send_all(fd, request) && read_until(fd, got, std::string_view("\x05\x00", 2)) && got.size() >= 2;
    // The method choice (2 bytes) and the reply (10 for an IPv4 address).
    while (ok && got.size() < 12) {
      char buf[16];
      const ssize_t n = ::recv(fd, buf, 12 - got.size(), 0);
      ok = n > 0;
      if (ok) got.append(buf, static_cast<size_t>(n));
    }
    ok = ok && got[3] == 0x00;
    head = 12;
  }
  if (!ok) {
    ::close(fd);
    return -1;
  }
  early = got.substr(head);
  return fd;
}

// Hello, the server's one answer, then the client keeps sending after the server closed, until its own
// sends fail: the core has closed the connection by then (or died, which the next connection shows).
void send_past_close(int fd, std::string got) {
  ASSERT_TRUE(send_all(fd, "hello\n"));
  ASSERT_TRUE(read_until(fd, got, "bye\n")) << got;
  const std::string chunk(64 * 1024, 'x');
  size_t sent = 0;
  while (sent < (64u << 20) && send_all(fd, chunk)) sent += chunk.size();
  EXPECT_LT(sent, 64u << 20) << "the core kept a connection whose server had gone";
  ::close(fd);
}

TEST(CloseFirst, CoreClosesThatConnectionAndServesTheNext) {
  const fs::path program = core_program();
  if (program.empty() || !fs::exists(program)) GTEST_SKIP() << "vesmark-core is not part of this build";
  const bool with_ss = fs::exists("/usr/bin/ss-server");

  // Reads the client's first line, answers once and closes with the rest unread (a reset follows).
  Listener closing([](int fd) {
    std::string got;
    if (read_until(fd, got, "\n")) send_all(fd, "bye\n");
  });
  Listener echo([](int fd) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
      if (!send_all(fd, std::string_view(buf, static_cast<size_t>(n)))) return;
  });
  // An HTTP proxy whose acceptance carries the server's bytes with it, so the core's stream toward it
  // holds them and the relay copies; it closes right after, as the far server did. Other targets are
  // tunnelled plainly to the echo server.
  const std::uint16_t closing_port = closing.port();
  const std::uint16_t echo_port = echo.port();
  Listener upstream_proxy([closing_port, echo_port](int fd) {
    std::string head;
    if (!read_until(fd, head, "\r\n\r\n")) return;
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (head.starts_with(fmt::format("CONNECT 127.0.0.1:{} ", closing_port))) {
      send_all(fd, ok + "bye\n");
      return;
    }
    const int to = connect_to(echo_port);
    if (to < 0 || !send_all(fd, ok)) return;
    std::string line;
    if (read_until(fd, line, "\n") && send_all(to, line)) {
      std::string back;
      if (read_until(to, back, "\n")) send_all(fd, back);
    }
    ::close(to);
  });

  zv::TempDir dir;
  zv::Child ss_server;
  std::uint16_t ports[3];
  {
    // Picked below the kernel's range for outgoing connections, which could take a port of that range
    // between its pick and the core's bind while the suite runs in parallel.
    std::uint16_t picked[4];
    for (int i = 0; i < 4; ++i) {
      do picked[i] = test_ports::free_port();
      while (std::find(picked, picked + i, picked[i]) != picked + i);
    }
    ports[0] = picked[0], ports[1] = picked[1], ports[2] = picked[2];
    const std::uint16_t ss_port = picked[3];
    std::string ss_out = with_ss ? fmt::format(R"(,{{"type":"shadowsocks","tag":"ss","server":"127.0.0.1",)"
                                               R"("server_port":{},"method":"aes-256-gcm","password":"pw"}})",
                                               ss_port)
                                 : std::string();
    spit(dir.path() / "config.json",
         fmt::format(R"({{"log":{{"level":"warn"}},"inbounds":[)"
                     R"({{"type":"mixed","tag":"plain","listen":"127.0.0.1","listen_port":{}}},)"
                     R"({{"type":"mixed","tag":"copy","listen":"127.0.0.1","listen_port":{}}},)"
                     R"({{"type":"mixed","tag":"sealed","listen":"127.0.0.1","listen_port":{}}}],)"
                     R"("outbounds":[{{"type":"direct","tag":"direct"}},)"
                     R"({{"type":"http","tag":"upstream","server":"127.0.0.1","server_port":{}}}{}],)"
                     R"("route":{{"rules":[{{"inbound":["copy"],"outbound":"upstream"}}{}],"final":"direct"}}}})",
                     ports[0], ports[1], ports[2], upstream_proxy.port(), ss_out,
                     with_ss ? R"(,{"inbound":["sealed"],"outbound":"ss"})" : ""));
    if (with_ss) {
      zv::SpawnOptions quiet;
      quiet.null_output = true;
      auto server = zv::spawn({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-k", "pw", "-m",
                               "aes-256-gcm"},
                              quiet);
      ASSERT_TRUE(server) << server.error();
      ss_server = std::move(*server);
      for (int fd = -1; (fd = connect_to(ss_port)) < 0 || ::close(fd) != 0;) {
        ASSERT_FALSE(ss_server.try_wait()) << "ss-server ended";
        std::this_thread::sleep_for(20ms);
      }
    }
  }

  Guarded<Core> shared;
  auto lock = shared.lock();
  Core& core = *lock;
  auto started = core_process::start_child(program, dir.path() / "config.json", core.logs);
  ASSERT_TRUE(started) << started.error();
  core.process = std::make_shared<CoreProcess>(std::move(*started));
  for (auto port : ports) {
    auto listening = startup_checks::wait_for_listener(port, core.process, core.interrupt);
    ASSERT_TRUE(listening) << listening.error();
  }

  struct Case {
    const char* path;
    std::uint16_t port;
  };
  std::vector<Case> cases = {{"splice", ports[0]}, {"copy loop", ports[1]}};
  if (with_ss) cases.push_back({"shadowsocks", ports[2]});
  for (const auto& c : cases) {
    for (Ask ask : {Ask::http_connect, Ask::socks5}) {
      SCOPED_TRACE(fmt::format("{} via {}", c.path, ask == Ask::http_connect ? "HTTP CONNECT" : "SOCKS5"));
      for (int round = 0; round < 3; ++round) {
        std::string early;
        const int fd = tunnel(ask, c.port, closing_port, early);
        ASSERT_GE(fd, 0) << "no tunnel to the closing server";
        send_past_close(fd, early);
      }
      // The next connection is served.
      std::string back;
      const int next = tunnel(ask, c.port, echo_port, back);
      ASSERT_GE(next, 0) << "the core no longer answers";
      EXPECT_TRUE(send_all(next, "still here\n") && read_until(next, back, "\n")) << back;
      EXPECT_EQ(back, "still here\n");
      ::close(next);
      const ExitTest look = core.process->try_wait();
      ASSERT_EQ(look.kind, ExitTest::Kind::Running) << look.text;
    }
  }
  ASSERT_TRUE(stop_child(core));
}

}  // namespace
