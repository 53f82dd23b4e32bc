// Fixtures for the live traffic tests: the build's core started the way a connect starts it (a fresh
// controller endpoint written into its configuration) with the shared Core marked connected to it, a
// scripted loopback controller for the answers a real core never gives, a TCP sink, and tunnels held
// open through the core's mixed listener.
#pragma once

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "common/files.hpp"
#include "diag_support.hpp"
#include "src/diagnostics/tray_speed.hpp"
#include "src/ipc/dispatcher.hpp"
#include "src/lifecycle/core_process.hpp"
#include "src/state/guarded.hpp"

namespace live_test {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using diag_test::free_port;

template <class T>
asio::awaitable<void> deliver(asio::awaitable<T> task, std::promise<T>* out) {
  out->set_value(co_await std::move(task));
}

// Runs a command's coroutine on the run time and waits for its answer.
template <class T>
T run_on(zv::dispatcher::Runtime& runtime, asio::awaitable<T> task) {
  std::promise<T> answer;
  auto future = answer.get_future();
  asio::co_spawn(runtime.io(), deliver(std::move(task), &answer), asio::detached);
  return future.get();
}

template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

// A proxy profile: one mixed listener on `port`, the given outbounds, a selector "select" over
// `members` (first is the default), and everything routed through the selector.
inline zv::json profile(std::uint16_t port, zv::json outbounds, const std::vector<std::string>& members) {
  outbounds.push_back({{"type", "selector"}, {"tag", "select"}, {"outbounds", members}, {"default", members.front()}});
  return {{"log", {{"level", "warn"}}},
          {"inbounds", zv::json::array({{{"type", "mixed"}, {"tag", "in"}, {"listen", "127.0.0.1"}, {"listen_port", port}}})},
          {"outbounds", outbounds},
          {"route", {{"final", "select"}}}};
}

inline zv::json direct_profile(std::uint16_t port) {
  return profile(port, zv::json::array({{{"type", "direct"}, {"tag", "direct"}}}), {"direct"});
}

// The build's core carrying a connection for `shared`: phase CONNECTED, the endpoint and the process in
// Core, the proxy port in the network settings. `reuse` starts it with an earlier endpoint (a restart
// the client did not make).
class CoreRun {
 public:
  CoreRun(Guarded<Core>& shared, const fs::path& dir, zv::json config, std::uint16_t proxy_port,
          std::optional<tray_speed::Endpoint> reuse = std::nullopt)
      : shared_(shared) {
    auto made = reuse ? zv::Result<tray_speed::Endpoint>(*reuse) : tray_speed::new_endpoint();
    if (!made) throw std::runtime_error(made.error());
    endpoint = *made;
    tray_speed::configure(endpoint, config);
    const fs::path path = dir / ("core-" + std::to_string(endpoint.port) + ".json");
    std::ofstream(path) << config.dump();
    auto logs = std::make_shared<LogRing>();
    auto started = core_process::start_child(diag_test::core_program(), path, logs);
    if (!started) throw std::runtime_error(started.error());
    process_ = std::make_shared<CoreProcess>(std::move(*started));
    if (!eventually([&] { return diag_test::accepts(endpoint.port) && diag_test::accepts(proxy_port); })) {
      std::string lines;
      for (const auto& l : logs->lines()) lines += l + "\n";
      throw std::runtime_error("core did not start:\n" + lines);
    }
    auto lock = shared_.lock();
    lock->phase = connection::Phase::Connected;
    lock->endpoint = endpoint;
    lock->process = process_;
    lock->network_settings.proxy_port = proxy_port;
  }
  ~CoreRun() { stop(); }
  CoreRun(const CoreRun&) = delete;
  CoreRun& operator=(const CoreRun&) = delete;

  // Ends the core. `forget`: the client saw it go (endpoint cleared, phase IDLE); otherwise only the
  // process dies and Core still names the endpoint, as while a crash is being noticed.
  void stop(bool forget = true) {
    if (!process_) return;
    {
      auto lock = shared_.lock();
      if (forget) {
        lock->phase = connection::Phase::Idle;
        lock->endpoint.reset();
        lock->process.reset();
      }
    }
    if (auto* child = std::get_if<zv::Child>(&process_->kind)) child->terminate(std::chrono::milliseconds(2000));
    process_.reset();
  }

  tray_speed::Endpoint endpoint;

 private:
  Guarded<Core>& shared_;
  std::shared_ptr<CoreProcess> process_;
};

// Marks `shared` connected to a controller at `port` that is not a core (a scripted one).
inline void pretend_connected(Guarded<Core>& shared, const tray_speed::Endpoint& endpoint, std::uint16_t proxy_port = 1) {
  auto lock = shared.lock();
  lock->phase = connection::Phase::Connected;
  lock->endpoint = endpoint;
  lock->process = std::make_shared<CoreProcess>(CoreProcess{zv::Child()});
  lock->network_settings.proxy_port = proxy_port;
}

inline void pretend_idle(Guarded<Core>& shared) {
  auto lock = shared.lock();
  lock->phase = connection::Phase::Idle;
  lock->endpoint.reset();
  lock->process.reset();
}

// A loopback HTTP server whose answer is raw bytes chosen per request by a script; it can also stall
// (hold the connection open without writing more) or close after its bytes. Counts open connections.
class ScriptedController {
 public:
  struct Answer {
    std::string bytes;
    bool stall = false;  // after the bytes, keep the connection open and silent
    bool repeat_lines = false;  // after the bytes, one more line of `line` a second until the client leaves
    std::string line;
  };
  using Script = std::function<Answer(const std::string& request_head)>;

  explicit ScriptedController(Script script) : script_(std::move(script)) {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ScriptedController() {
    io_.stop();
    thread_.join();
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] tray_speed::Endpoint endpoint() const { return {std::string(64, '5'), port_}; }
  [[nodiscard]] int accepted() const { return accepted_.load(); }
  [[nodiscard]] int open() const { return open_.load(); }
  [[nodiscard]] std::vector<std::string> heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket s = co_await acceptor_.async_accept(asio::use_awaitable);
      ++accepted_;
      asio::co_spawn(io_, serve(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket s) {
    ++open_;
    struct Count {
      std::atomic<int>& n;
      ~Count() { --n; }
    } count{open_};
    try {
      asio::streambuf buf;
      const std::size_t n = co_await asio::async_read_until(s, buf, "\r\n\r\n", asio::use_awaitable);
      std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(n));
      {
        std::lock_guard lock(mutex_);
        heads_.push_back(head);
      }
      Answer a = script_(head);
      co_await asio::async_write(s, asio::buffer(a.bytes), asio::use_awaitable);
      asio::steady_timer wait(s.get_executor());
      if (a.repeat_lines) {
        for (;;) {
          wait.expires_after(std::chrono::seconds(1));
          co_await wait.async_wait(asio::use_awaitable);
          co_await asio::async_write(s, asio::buffer(a.line), asio::use_awaitable);
        }
      }
      if (a.stall) {
        // Silent until the client gives up: a read ends when it closes.
        char c;
        co_await s.async_read_some(asio::buffer(&c, 1), asio::use_awaitable);
      }
    } catch (const std::exception&) {
    }
  }

  Script script_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
};

inline std::string http_answer(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

// A TCP server on loopback that accepts and holds connections, answering nothing; it notices when the
// other side closes.
class Sink {
 public:
  Sink() {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen(4096);
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Sink() {
    io_.stop();
    thread_.join();
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] int held() const { return held_.load(); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket s = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, hold(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> hold(tcp::socket s) {
    ++held_;
    char buf[256];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    --held_;
  }
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<int> held_{0};
};

// A tunnel through the core's mixed listener (HTTP CONNECT) to 127.0.0.1:`target`, held open; -1 on failure.
inline int open_tunnel(std::uint16_t proxy_port, std::uint16_t target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(proxy_port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string req = "CONNECT 127.0.0.1:" + std::to_string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(target) + "\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return -1;
  }
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
  if (head.find(" 200") == std::string::npos) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the tunnel was closed by the other side (a read sees the end without waiting long).
inline bool tunnel_closed(int fd, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
  timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  const ssize_t n = ::recv(fd, &c, 1, 0);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

}  // namespace live_test
