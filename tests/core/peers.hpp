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

// The number of open descriptors of this process.
int open_fds();

}  // namespace zv::test
