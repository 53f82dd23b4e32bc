// Loopback peers for the engine tests: a small keep-alive HTTP server, a TCP echo and a UDP echo, each
// on an ephemeral port and served by one background thread.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include <boost/asio.hpp>

namespace zv::test {

class Peers {
 public:
  Peers();
  ~Peers();
  [[nodiscard]] uint16_t http_port() const { return http_port_; }
  [[nodiscard]] uint16_t echo_port() const { return echo_port_; }
  [[nodiscard]] uint16_t udp_port() const { return udp_port_; }
  [[nodiscard]] int http_requests() const { return requests_.load(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor http_, echo_;
  boost::asio::ip::udp::socket udp_;
  uint16_t http_port_ = 0, echo_port_ = 0, udp_port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// A connectivity-check server for URL tests: every request gets `status` after `delay_ms` (status 0:
// the connection is closed without an answer). Both can change while it runs.
class CheckServer {
 public:
  CheckServer(int status = 204, int delay_ms = 0);
  ~CheckServer();
  [[nodiscard]] uint16_t port() const { return port_; }
  [[nodiscard]] int requests() const { return requests_.load(); }
  void set(int status, int delay_ms) {
    status_ = status;
    delay_ms_ = delay_ms;
  }

 private:
  boost::asio::awaitable<void> session(boost::asio::ip::tcp::socket s);
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::atomic<int> status_, delay_ms_, requests_{0};
  std::thread thread_;
};

// A server that sends the head of a long answer and then holds the connection, like a slow download.
// It serves one client.
class HoldingServer {
 public:
  HoldingServer();
  ~HoldingServer();
  [[nodiscard]] uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// The number of open descriptors of this process.
int open_fds();

}  // namespace zv::test
