// Servers of our own for what Debian's v2ray 4.34 lacks: the gRPC "gun" transport and the smux, yamux
// and h2mux multiplexers (with padding), written from the public protocol descriptions, independently
// of the engine's client code; and the plain HTTP/2 transport (a request body each way per connection),
// whose stream limit can be set. HTTP/2 is nghttp2's server side, in cleartext with prior knowledge.
// Each connection is served by its own thread with a poll loop; stream destinations are on loopback.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zv::test {

class MuxServer {
 public:
  enum class Mode { smux, yamux, h2mux, grpc, http2 };
  // How a gRPC server misbehaves: reset the stream at the first message, end the call with a failing
  // status, or send half a message and close the connection.
  enum class Fault { none, reset, status, truncate, close_mid_stream };

  // `upstream_port`: where gRPC and HTTP/2 streams go (multiplexed streams name their own destination).
  // `trojan`: multiplexed connections begin with a trojan request for the mux destination.
  // `max_streams`: the HTTP/2 servers' SETTINGS_MAX_CONCURRENT_STREAMS.
  MuxServer(Mode mode, uint16_t upstream_port = 0, Fault fault = Fault::none, bool trojan = true,
            uint32_t max_streams = 100);
  ~MuxServer();
  MuxServer(const MuxServer&) = delete;
  MuxServer& operator=(const MuxServer&) = delete;

  [[nodiscard]] uint16_t port() const { return port_; }
  [[nodiscard]] int connections() const { return connections_.load(); }
  [[nodiscard]] int streams() const { return streams_.load(); }
  [[nodiscard]] int padded() const { return padded_.load(); }
  [[nodiscard]] std::string last_path() const;

 private:
  void serve(int fd);
  // Each stream is a request carrying one connection to the upstream.
  [[nodiscard]] bool request_streams() const { return mode_ == Mode::grpc || mode_ == Mode::http2; }
  friend struct MuxConn;
  Mode mode_;
  uint16_t upstream_;
  Fault fault_;
  bool trojan_;
  uint32_t max_streams_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0}, streams_{0}, padded_{0};
  mutable std::mutex mu_;
  std::string last_path_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

}  // namespace zv::test
