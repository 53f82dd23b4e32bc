/*
 * Runs small loopback servers for tests, each object with its own io_context and one background
 * thread. In Peers and CheckServer, accept_loop takes connections and spawns a detached coroutine
 * for each one, which ends when a read or write on its socket throws. Their constructors bind the
 * port and queue the coroutines before the thread starts, so a client can connect as soon as
 * construction is done. HoldingServer makes blocking calls on its thread instead. Destructors stop
 * or wake the thread and join it, because it uses the object's members.
 */
#include "peers.hpp"

#include <dirent.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace zv::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// Answers every request with its method and path as the body; keeps the connection open.
asio::awaitable<void> http_session(tcp::socket s, std::atomic<int>& count) {
  // Lives across requests, because one read may bring the end of one request and the start of the
  // next.
  std::string buf;
  try {
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        char tmp[4096];
        size_t n = co_await s.async_read_some(asio::buffer(tmp), asio::use_awaitable);
        buf.append(tmp, n);
      }
      std::string head = buf.substr(0, end);
      // The 4 is the blank line's length; what remains is the body or the next request.
      buf.erase(0, end + 4);
      size_t cl = head.find("Content-Length: ");
      if (cl != std::string::npos) {
        size_t len = std::stoul(head.substr(cl + 16));
        while (buf.size() < len) {
          char tmp[4096];
          size_t n = co_await s.async_read_some(asio::buffer(tmp), asio::use_awaitable);
          buf.append(tmp, n);
        }
        // Drops the body so that the next search starts at a request line.
        buf.erase(0, len);
      }
      ++count;
      std::string line = head.substr(0, head.find("\r\n"));
      // Cuts the HTTP version off: "GET /a HTTP/1.1" becomes "GET /a".
      std::string body = line.substr(0, line.rfind(' '));
      std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      // The connectivity check of delay tests.
      if (body.ends_with(" /generate_204")) resp = "HTTP/1.1 204 No Content\r\n\r\n";
      co_await asio::async_write(s, asio::buffer(resp), asio::use_awaitable);
    }
  } catch (...) {
  }
}

asio::awaitable<void> echo_session(tcp::socket s) {
  char tmp[16384];
  try {
    for (;;) {
      size_t n = co_await s.async_read_some(asio::buffer(tmp), asio::use_awaitable);
      co_await asio::async_write(s, asio::buffer(tmp, n), asio::use_awaitable);
    }
  } catch (...) {
  }
}

std::string fmt_status(int status) {
  return "HTTP/1.1 " + std::to_string(status) + " Check\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

template <class F>
asio::awaitable<void> accept_loop(tcp::acceptor& a, F session) {
  for (;;) {
    auto [ec, s] = co_await a.async_accept(asio::as_tuple(asio::use_awaitable));
    // as_tuple turns a failed accept into a value, which ends the loop instead of throwing.
    if (ec) co_return;
    asio::co_spawn(a.get_executor(), session(std::move(s)), asio::detached);
  }
}

asio::awaitable<void> udp_echo(udp::socket& s) {
  // Larger than any UDP datagram, so nothing is cut short.
  char tmp[65536];
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await s.async_receive_from(asio::buffer(tmp), from, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await s.async_send_to(asio::buffer(tmp, n), from, asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

Peers::Peers()
    : http_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      echo_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      udp_(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  // Binding to port 0 lets the system choose, so the real number is known only from the bound
  // socket.
  http_port_ = http_.local_endpoint().port();
  echo_port_ = echo_.local_endpoint().port();
  udp_port_ = udp_.local_endpoint().port();
  asio::co_spawn(io_, accept_loop(http_, [this](tcp::socket s) { return http_session(std::move(s), requests_); }),
                 asio::detached);
  asio::co_spawn(io_, accept_loop(echo_, [](tcp::socket s) { return echo_session(std::move(s)); }), asio::detached);
  asio::co_spawn(io_, udp_echo(udp_), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

Peers::~Peers() {
  // Makes run() return even with sessions still suspended, so the join cannot hang on an idle
  // client.
  io_.stop();
  thread_.join();
}

CheckServer::CheckServer(int status, int delay_ms)
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), status_(status), delay_ms_(delay_ms) {
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(io_, accept_loop(acceptor_, [this](tcp::socket s) { return session(std::move(s)); }), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

CheckServer::~CheckServer() {
  io_.stop();
  thread_.join();
}

asio::awaitable<void> CheckServer::session(tcp::socket s) {
  try {
    std::string buf;
    while (buf.find("\r\n\r\n") == std::string::npos) {
      char tmp[4096];
      size_t n = co_await s.async_read_some(asio::buffer(tmp), asio::use_awaitable);
      buf.append(tmp, n);
    }
    ++requests_;
    asio::steady_timer t(s.get_executor(), std::chrono::milliseconds(delay_ms_.load()));
    co_await t.async_wait(asio::use_awaitable);
    // Read after the wait, so a set() during the delay still decides this answer.
    int status = status_.load();
    // Returning destroys the socket, which closes the connection.
    if (status == 0) co_return;
    std::string resp = fmt_status(status);
    co_await asio::async_write(s, asio::buffer(resp), asio::use_awaitable);
  } catch (...) {
  }
}

HoldingServer::HoldingServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  thread_ = std::thread([this] {
    boost::system::error_code ec;
    tcp::socket s(io_);
    acceptor_.accept(s, ec);
    if (ec) return;
    asio::streambuf req;
    asio::read_until(s, req, "\r\n\r\n", ec);
    // Promises 1000000 bytes but sends 5, so the client keeps waiting for the rest.
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nhello";
    asio::write(s, asio::buffer(head), ec);
    char b[16];
    s.read_some(asio::buffer(b), ec);  // until the engine closes its side
  });
}

HoldingServer::~HoldingServer() {
  // Wakes an accept that never got its client.
  boost::system::error_code ec;
  tcp::socket poke(io_);
  // If a client was already accepted, this connection is never served, and the join waits until
  // that client sends something or closes.
  poke.connect(acceptor_.local_endpoint(), ec);
  poke.close(ec);
  thread_.join();
}

int open_fds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  // The directory stream's own descriptor is in the listing and is not counted.
  return n - 1;
}

}  // namespace zv::test
