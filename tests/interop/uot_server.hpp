// A small UDP-over-TCP server for the interop tests of the outbounds that carry UDP in a stream.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <fmt/format.h>

#include "engine/outbound/proxy.hpp"
#include "engine/transport/udp_over_tcp.hpp"

namespace zv::test::interop {

namespace asio = boost::asio;

// A server that only serves the UDP-over-TCP magic addresses, reached three ways:
// - on `port()`, asked for in a SOCKS5 CONNECT (no login) or in the plain address header of an
//   unencrypted shadowsocks stream (method "none");
// - on `stream_port(version)`, where the connection itself is the magic stream of that version, as a
//   shadowsocks server opens it after resolving the magic name (a test sends each version's name to its
//   own port).
// Datagrams from each frame go to their destination from one UDP socket per stream, answers come back as
// frames. `port()` also relays unencrypted shadowsocks datagrams over UDP, so that a client that keeps
// native UDP is told apart from one that frames it.
class UdpOverTcpServer {
  using tcp = asio::ip::tcp;
  using udp = asio::ip::udp;

 public:
  UdpOverTcpServer()
      : acceptor_(io_, tcp::endpoint(loopback(), 0)),
        v1_(io_, tcp::endpoint(loopback(), 0)),
        v2_(io_, tcp::endpoint(loopback(), 0)),
        udp_(io_, udp::endpoint(loopback(), acceptor_.local_endpoint().port())) {
    asio::co_spawn(io_, accept_loop(acceptor_, 0), asio::detached);
    asio::co_spawn(io_, accept_loop(v1_, 1), asio::detached);
    asio::co_spawn(io_, accept_loop(v2_, 2), asio::detached);
    asio::co_spawn(io_, native_udp(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~UdpOverTcpServer() {
    io_.stop();
    thread_.join();
  }
  [[nodiscard]] uint16_t port() const { return acceptor_.local_endpoint().port(); }
  [[nodiscard]] uint16_t stream_port(int version) const {
    return (version == 1 ? v1_ : v2_).local_endpoint().port();
  }
  // What each stream asked for: "v1", "v2 connect=<0|1> <destination>", "socks command <n>" for a SOCKS
  // request other than CONNECT, "refused <host>" for any other CONNECT, "udp <destination>" for each
  // native datagram.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  static asio::ip::address loopback() { return asio::ip::make_address("127.0.0.1"); }

  void note(std::string s) {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(s));
  }

  asio::awaitable<void> accept_loop(tcp::acceptor& a, int version) {
    for (;;) {
      auto [ec, s] = co_await a.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, session(std::make_shared<tcp::socket>(std::move(s)), version), asio::detached);
    }
  }

  static asio::awaitable<void> read_n(tcp::socket& s, std::string& buf, size_t n) {
    while (buf.size() < n) {
      char tmp[4096];
      size_t got =
          co_await s.async_read_some(asio::buffer(tmp, std::min(sizeof tmp, n - buf.size())), asio::use_awaitable);
      buf.append(tmp, got);
    }
  }

  // `version` 0: the magic address comes first, in a SOCKS5 request or a shadowsocks "none" header.
  asio::awaitable<void> session(std::shared_ptr<tcp::socket> s, int version) {
    try {
      if (version == 0) {
        std::string in;
        co_await read_n(*s, in, 2);
        bool socks = in[0] == '\x05';
        std::string host;
        if (socks) {
          co_await read_n(*s, in, 2 + static_cast<uint8_t>(in[1]));
          co_await asio::async_write(*s, asio::buffer(std::string("\x05\x00", 2)), asio::use_awaitable);
          in.clear();
          co_await read_n(*s, in, 5);
          if (in[1] != 1) {
            note(fmt::format("socks command {}", static_cast<int>(in[1])));
            co_await asio::async_write(*s, asio::buffer(std::string("\x05\x07\x00\x01\0\0\0\0\0\0", 10)),
                                       asio::use_awaitable);
            co_return;
          }
          if (in[3] == 3) {
            co_await read_n(*s, in, 7 + static_cast<uint8_t>(in[4]));
            host = in.substr(5, static_cast<uint8_t>(in[4]));
          }
        } else {
          // Shadowsocks "none": the destination's address, then the stream itself.
          if (in[0] == 3) {
            co_await read_n(*s, in, 4 + static_cast<uint8_t>(in[1]));
            host = in.substr(2, static_cast<uint8_t>(in[1]));
          }
        }
        version = host == engine::kUdpOverTcpMagicV1 ? 1 : host == engine::kUdpOverTcpMagicV2 ? 2 : 0;
        if (version == 0) {
          note("refused " + host);
          if (socks) {
            co_await asio::async_write(*s, asio::buffer(std::string("\x05\x02\x00\x01\0\0\0\0\0\0", 10)),
                                       asio::use_awaitable);
          }
          co_return;
        }
        if (socks) {
          co_await asio::async_write(*s, asio::buffer(std::string("\x05\x00\x00\x01\0\0\0\0\0\0", 10)),
                                     asio::use_awaitable);
        }
      }
      std::string buf;
      if (version == 2) {
        // isConnect, then the request's destination in the SOCKS address form.
        co_await read_n(*s, buf, 2);
        engine::Destination to;
        int used;
        while ((used = engine::read_socks_address(std::string_view(buf).substr(1), to)) == 0) {
          co_await read_n(*s, buf, buf.size() + 1);
        }
        if (used < 0) co_return;
        note(fmt::format("v2 connect={} {}", static_cast<int>(buf[0]), to.to_string()));
        buf.erase(0, 1 + static_cast<size_t>(used));
      } else {
        note("v1");
      }
      auto u = std::make_shared<udp::socket>(io_, udp::endpoint(loopback(), 0));
      asio::co_spawn(io_, answers(s, u), asio::detached);
      for (;;) {
        engine::Destination to;
        std::string_view payload;
        int used = engine::read_udp_over_tcp_frame(buf, to, payload);
        if (used < 0) co_return;
        if (used == 0) {
          char tmp[4096];
          size_t n = co_await s->async_read_some(asio::buffer(tmp), asio::use_awaitable);
          buf.append(tmp, n);
          continue;
        }
        co_await u->async_send_to(asio::buffer(payload.data(), payload.size()), udp::endpoint(to.address, to.port),
                                  asio::use_awaitable);
        buf.erase(0, static_cast<size_t>(used));
      }
    } catch (const std::exception&) {
    }
  }

  static asio::awaitable<void> answers(std::shared_ptr<tcp::socket> s, std::shared_ptr<udp::socket> u) {
    try {
      char tmp[65536];
      for (;;) {
        udp::endpoint from;
        size_t n = co_await u->async_receive_from(asio::buffer(tmp), from, asio::use_awaitable);
        std::string frame;
        engine::write_udp_over_tcp_frame(frame, engine::Destination::from(from), std::string_view(tmp, n));
        co_await asio::async_write(*s, asio::buffer(frame), asio::use_awaitable);
      }
    } catch (const std::exception&) {
    }
  }

  // Unencrypted shadowsocks datagrams (the destination's address, then the payload), relayed from one
  // socket; answers go back to the client that sent last.
  asio::awaitable<void> native_udp() {
    auto relay = std::make_shared<udp::socket>(io_, udp::endpoint(loopback(), 0));
    auto client = std::make_shared<udp::endpoint>();
    asio::co_spawn(io_, native_answers(relay, client), asio::detached);
    char tmp[65536];
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await udp_.async_receive_from(asio::buffer(tmp), from, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      engine::Destination to;
      int used = engine::read_socks_address(std::string_view(tmp, n), to);
      if (used <= 0) continue;
      note("udp " + to.to_string());
      *client = from;
      co_await relay->async_send_to(asio::buffer(tmp + used, n - static_cast<size_t>(used)),
                                    udp::endpoint(to.address, to.port), asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::awaitable<void> native_answers(std::shared_ptr<udp::socket> relay, std::shared_ptr<udp::endpoint> client) {
    char tmp[65536];
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await relay->async_receive_from(asio::buffer(tmp), from, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::string packet;
      engine::write_socks_address(packet, engine::Destination::from(from));
      packet.append(tmp, n);
      co_await udp_.async_send_to(asio::buffer(packet), *client, asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_, v1_, v2_;
  udp::socket udp_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

}  // namespace zv::test::interop
