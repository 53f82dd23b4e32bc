// Helpers the interop tests share: Debian servers started for one test, a test CA, and our engine with
// one mixed inbound in front of the outbound under test.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/process.hpp"
#include "engine_fixture.hpp"
#include "peers.hpp"
#include "tests/common/free_port.hpp"

namespace zv::test::interop {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
namespace fs = std::filesystem;

inline bool have(const std::string& program) { return fs::exists("/usr/bin/" + program) || fs::exists("/usr/sbin/" + program); }

using test_ports::free_port;

inline bool wait_listening(uint16_t port) {
  for (int i = 0; i < 100; ++i) {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

inline void write_text(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

inline std::string read_text(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A Debian server started for one test; killed and reaped when the test ends.
struct Server {
  Child child;
  static Server start(const std::vector<std::string>& argv, uint16_t port) {
    SpawnOptions o;
    o.null_output = true;
    auto c = spawn(argv, o);
    EXPECT_TRUE(c) << (c ? "" : c.error());
    Server s;
    if (c) s.child = std::move(*c);
    EXPECT_TRUE(wait_listening(port)) << argv[0] << " does not listen on " << port;
    return s;
  }
};

// A test CA and a certificate for "proxy.test", made once per run with the openssl tool.
struct Certificates {
  TempDir dir{"zv-certs"};
  fs::path ca, cert, key;
  Certificates() {
    auto p = [&](const char* n) { return (dir.path() / n).string(); };
    ca = p("ca.pem"), cert = p("srv.pem"), key = p("srv.key");
    write_text(p("ext.cnf"), "subjectAltName=DNS:proxy.test\n");
    std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         p("ca.key"), "-out", p("ca.pem"), "-days", "2", "-subj", "/CN=zv test ca"},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", p("srv.key"),
         "-out", p("srv.csr"), "-subj", "/CN=proxy.test"},
        {"openssl", "x509", "-req", "-in", p("srv.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"), "-CAcreateserial",
         "-out", p("srv.pem"), "-days", "2", "-extfile", p("ext.cnf")},
    };
    for (const auto& s : steps) {
      auto r = run_command(s, 20s);
      EXPECT_TRUE(r && r->status.success()) << s[1];
    }
  }
  // Base64 of SHA-256 over the server key's SubjectPublicKeyInfo.
  std::string pin() const {
    auto r = run_command({"sh", "-c",
                          "openssl x509 -in '" + cert.string() +
                              "' -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | "
                              "openssl base64 -A"},
                         20s);
    return r ? r->out : std::string();
  }
};

inline const Certificates& certificates() {
  static Certificates c;
  // The engine verifies against the system roots; this test's CA stands in for them.
  ::setenv("SSL_CERT_FILE", c.ca.c_str(), 1);
  return c;
}

// One datagram to the UDP echo peer on `udp_port` through the SOCKS5 port `proxy_port` (UDP ASSOCIATE); the
// answer's payload, or empty.
inline std::string socks_udp_echo(uint16_t proxy_port, uint16_t udp_port, const std::string& payload) {
  asio::io_context io;
  tcp::socket control(io);
  control.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy_port));
  asio::write(control, asio::buffer(std::string("\x05\x01\x00", 3)));
  char reply[32];
  asio::read(control, asio::buffer(reply, 2));
  asio::write(control, asio::buffer(std::string("\x05\x03\x00\x01\0\0\0\0\0\0", 10)));
  asio::read(control, asio::buffer(reply, 10));
  if (reply[1] != 0) return {};
  asio::ip::address_v4::bytes_type ab;
  std::memcpy(ab.data(), reply + 4, 4);
  udp::endpoint relay(asio::ip::address_v4(ab), static_cast<uint16_t>((uint8_t)reply[8] << 8 | (uint8_t)reply[9]));
  udp::socket u(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ::timeval tv{2, 0};
  ::setsockopt(u.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string pkt("\0\0\0\x01\x7f\0\0\x01", 8);
  pkt += static_cast<char>(udp_port >> 8);
  pkt += static_cast<char>(udp_port & 0xFF);
  // Datagrams may be lost; a few tries.
  for (int i = 0; i < 3; ++i) {
    u.send_to(asio::buffer(pkt + payload), relay);
    char in[2048];
    // The plain call, since Asio's own waits past the receive timeout.
    ssize_t n = ::recv(u.native_handle(), in, sizeof in, 0);
    if (n >= 10) return std::string(in + 10, static_cast<size_t>(n) - 10);
  }
  return {};
}

// Our engine: one mixed inbound in front of the outbound under test, logging to a file.
struct Client {
  TempDir dir{"zv-interop"};
  std::unique_ptr<RunningEngine> engine;
  // `threads`: event loops of the engine (0: its default); `extend` adds outbound types of the core;
  // `tune` changes the engine's timing.
  explicit Client(const std::string& outbound, unsigned threads = 0,
                  const std::function<void(engine::Registries&)>& extend = {},
                  const std::function<void(engine::EngineTuning&)>& tune = {}) {
    std::string config = fmt::format(R"({{
      "log": {{"level": "warn", "output": "{}"}},
      "inbounds": [{{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": 0}}],
      "outbounds": [{}]
    }})",
                                     (dir.path() / "core.log").string(), outbound);
    engine::EngineTuning t;
    t.connect_timeout = 3s;
    t.threads = threads;
    if (tune) tune(t);
    engine = std::make_unique<RunningEngine>(config, t, extend ? extend : [](engine::Registries&) {});
  }
  [[nodiscard]] bool ok() const { return engine->engine != nullptr; }
  [[nodiscard]] std::string proxy() const { return fmt::format("socks5h://127.0.0.1:{}", engine->port()); }
  [[nodiscard]] std::string log() const { return read_text(dir.path() / "core.log"); }
  CommandOutput get(const Peers& peers, const std::string& path) const {
    return curl({"-x", proxy(), fmt::format("http://127.0.0.1:{}{}", peers.http_port(), path)});
  }
  // One datagram to the echo server through SOCKS5 UDP ASSOCIATE; the answer's payload, or empty.
  std::string udp_echo(const Peers& peers, const std::string& payload) const {
    return socks_udp_echo(engine->port(), peers.udp_port(), payload);
  }
};

// The vesmark-core program (at `binary`) with one mixed inbound in front of the outbound under test, its
// log in a file and what it writes to the terminal (sanitizer reports included) in another.
struct CoreProcess {
  TempDir dir{"zv-core"};
  uint16_t port = free_port();
  Child child;
  bool started = false;
  CoreProcess(const std::string& binary, const std::string& outbound)
      : CoreProcess(binary, [&](const std::string& log, uint16_t listen_port) {
          return fmt::format(R"({{
      "log": {{"level": "warn", "output": "{}"}},
      "inbounds": [{{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": {}}}],
      "outbounds": [{}]
    }})",
                             log, listen_port, outbound);
        }) {}
  // With a whole configuration made from the log file's path and the port to wait for.
  CoreProcess(const std::string& binary, const std::function<std::string(const std::string& log, uint16_t port)>& config) {
    write_text(dir.path() / "config.json", config((dir.path() / "core.log").string(), port));
    int fd = ::open((dir.path() / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    SpawnOptions o;
    o.output_fd = fd;
    auto c = spawn({binary, "run", "-c", (dir.path() / "config.json").string()}, o);
    if (fd >= 0) ::close(fd);
    EXPECT_TRUE(c) << (c ? "" : c.error());
    if (c) child = std::move(*c);
    // A sanitizer build under load may take a while to bind.
    for (int i = 0; i < 6 && c && !started; ++i) {
      if (auto ended = child.try_wait()) {
        ADD_FAILURE() << "vesmark-core ended at start (" << ended->code << "): " << terminal() << log();
        break;
      }
      started = wait_listening(port);
    }
  }
  // Stops the program as a user would (SIGTERM); its exit status.
  ExitStatus stop() { return child.terminate(20s); }
  [[nodiscard]] bool ok() const { return started; }
  [[nodiscard]] std::string proxy() const { return fmt::format("socks5h://127.0.0.1:{}", port); }
  [[nodiscard]] std::string log() const { return read_text(dir.path() / "core.log"); }
  [[nodiscard]] std::string terminal() const { return read_text(dir.path() / "stderr.txt"); }
  CommandOutput get(const Peers& peers, const std::string& path) const {
    return curl({"-x", proxy(), fmt::format("http://127.0.0.1:{}{}", peers.http_port(), path)});
  }
  std::string udp_echo(const Peers& peers, const std::string& payload) const {
    return socks_udp_echo(port, peers.udp_port(), payload);
  }
};

// Stops the program and checks it ended cleanly, sanitizers silent.
inline void expect_clean_exit(CoreProcess& c) {
  auto status = c.stop();
  EXPECT_TRUE(status.success()) << c.terminal();
  EXPECT_EQ(c.terminal().find("Sanitizer"), std::string::npos) << c.terminal();
}

// Debian's trojan with the test certificate and the password "tr0jan"; `curves` limits its key exchange.
struct TrojanServer {
  TempDir dir{"zv-trojan"};
  uint16_t port = free_port();
  Server server;
  explicit TrojanServer(const std::string& curves = "") {
    const auto& certs = certificates();
    write_text(dir.path() / "server.json",
               fmt::format(R"({{"run_type": "server", "local_addr": "127.0.0.1", "local_port": {},
                               "remote_addr": "127.0.0.1", "remote_port": {}, "password": ["tr0jan"], "log_level": 1,
                               "ssl": {{"cert": "{}", "key": "{}", "curves": "{}"}}}})",
                           port, free_port(), certs.cert.string(), certs.key.string(), curves));
    server = Server::start({"trojan", "-c", (dir.path() / "server.json").string()}, port);
  }
};

// An HTTPS server on loopback (openssl's own), for a TLS connection carried end to end.
struct HttpsPeer {
  uint16_t port = free_port();
  Server server;
  HttpsPeer() {
    const auto& c = certificates();
    server = Server::start({"openssl", "s_server", "-quiet", "-www", "-accept", std::to_string(port), "-cert",
                            c.cert.string(), "-key", c.key.string()},
                           port);
  }
};

// Whether the program's log comes to hold `text`.
inline bool log_shows(const CoreProcess& c, const std::string& text) {
  for (int i = 0; i < 250; ++i) {
    if (c.log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A case that must work gets `body`; one that must fail does not, and the log names `error`.
inline void expect_outcome(const Client& c, const CommandOutput& r, const std::string& body, bool works,
                    const std::string& error) {
  if (works) {
    EXPECT_EQ(r.out, body) << r.err << c.log();
  } else {
    EXPECT_NE(r.out, body);
    EXPECT_NE(c.log().find(error), std::string::npos) << c.log();
  }
}

// A TCP connection through the engine's SOCKS5 port to the echo peer.
inline tcp::socket socks_to(asio::io_context& io, uint16_t proxy_port, uint16_t dest_port) {
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy_port));
  asio::write(s, asio::buffer(std::string("\x05\x01\x00", 3)));
  char reply[16];
  asio::read(s, asio::buffer(reply, 2));
  std::string req("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  req += static_cast<char>(dest_port >> 8);
  req += static_cast<char>(dest_port & 0xFF);
  asio::write(s, asio::buffer(req));
  asio::read(s, asio::buffer(reply, 10));
  ::timeval tv{20, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

// Sends `n` bytes to the echo peer through the engine and checks every byte that comes back.
inline bool echo_round_trip(uint16_t proxy_port, uint16_t echo_port, size_t n) {
  asio::io_context io;
  std::optional<tcp::socket> opened;
  try {
    opened.emplace(socks_to(io, proxy_port, echo_port));
  } catch (const std::exception& e) {
    // The engine ended the connection before it was set up: no round trip, said as such.
    ADD_FAILURE() << "the SOCKS connection through the engine was not set up: " << e.what();
    return false;
  }
  auto& s = *opened;
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i * 131 + i / 7);
  std::thread writer([&] {
    boost::system::error_code ec;
    asio::write(s, asio::buffer(out), ec);
  });
  std::string in(n, '\0');
  boost::system::error_code ec;
  size_t got = asio::read(s, asio::buffer(in), ec);
  writer.join();
  return got == n && in == out;
}

// Whether the engine's log comes to hold `text`: the client may see its connection end a moment before
// the engine logs why.
inline bool log_shows(const Client& c, const std::string& text) {
  for (int i = 0; i < 250; ++i) {
    if (c.log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace zv::test::interop
