// A loopback HTTPS "internet" for the node tests, signed by a CA made in the test: 204 checks, endless or
// stalling downloads and an upload endpoint that confirms what it received. Connections are kept alive
// so a warm request can reuse the tunnel its cold request opened; every TLS connection is counted.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../subscriptions/test_server.hpp"

namespace diag_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// What one route answers.
struct Answer {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // An endless body of zero bytes in 64 KiB writes (no length; the connection ends it).
  bool endless = false;
  // After this many body bytes the server stops writing but keeps the connection open.
  std::size_t stall_after = 0;
  // Close the connection without answering.
  bool hang_up = false;
};

struct Request {
  std::string method;
  std::string target;
  std::size_t body_size = 0;
  std::map<std::string, std::string> headers;
  std::string peer;  // the client's address
};

class Internet {
 public:
  using Route = std::function<Answer(const Request&)>;

  // `names`: host names its certificate answers to besides localhost and 127.0.0.1.
  explicit Internet(const std::filesystem::path& dir, const std::vector<std::string>& names = {}) : ca_(dir, names) {
    ca_.configure(ssl_);
    acceptor_.open(tcp::v4());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Internet() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  Internet(const Internet&) = delete;
  Internet& operator=(const Internet&) = delete;

  [[nodiscard]] std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  [[nodiscard]] unsigned short port() const { return port_; }
  [[nodiscard]] const std::filesystem::path& ca_file() const { return ca_.ca_file(); }
  void route(const std::string& path, Route r) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(r);
  }
  void route(const std::string& path, Answer a) {
    route(path, [a](const Request&) { return a; });
  }
  [[nodiscard]] int connections() const { return connections_.load(); }
  // While held, every request (or only those for `path`) waits before its route answers, without
  // occupying the server's threads; `waiting` counts the requests that wait.
  void hold(bool on, std::string path = {}) {
    {
      std::lock_guard lock(mutex_);
      held_path_ = std::move(path);
    }
    held_ = on;
  }
  [[nodiscard]] int waiting() const { return waiting_.load(); }
  [[nodiscard]] std::vector<Request> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    try {
      boost::system::error_code peer_error;
      const std::string peer = socket.remote_endpoint(peer_error).address().to_string();
      beast::ssl_stream<tcp::socket> stream(std::move(socket), ssl_);
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
      ++connections_;
      beast::flat_buffer buffer;
      for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(256u << 20);
        co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
        const auto& req = parser.get();
        Request seen{std::string(req.method_string()), std::string(req.target()), req.body().size(), {}, peer};
        for (const auto& field : req) {
          std::string name(field.name_string());
          for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          seen.headers[name] = std::string(field.value());
        }
        auto held_here = [&] {
          std::lock_guard lock(mutex_);
          return held_ && (held_path_.empty() || seen.target == held_path_);
        };
        if (held_here()) {
          ++waiting_;
          asio::steady_timer tick(co_await asio::this_coro::executor);
          while (held_here()) {
            tick.expires_after(std::chrono::milliseconds(5));
            co_await tick.async_wait(asio::use_awaitable);
          }
          --waiting_;
        }
        Route handler;
        {
          std::lock_guard lock(mutex_);
          seen_.push_back(seen);
          auto it = routes_.find(seen.target.substr(0, seen.target.find('?')));
          if (it != routes_.end()) handler = it->second;
        }
        Answer a = handler ? handler(seen) : Answer{404, {}, "no route"};
        if (a.hang_up) co_return;
        if (a.endless || a.stall_after > 0) {
          co_await stream_body(stream, a, req.method() == http::verb::head);
          co_return;
        }
        http::response<http::string_body> res{static_cast<http::status>(a.status), 11};
        for (const auto& [n, v] : a.headers) res.insert(n, v);
        // A HEAD answer carries no body, or the next request on the connection would read it.
        if (req.method() != http::verb::head) res.body() = a.body;
        res.keep_alive(true);
        res.prepare_payload();
        co_await http::async_write(stream, res, asio::use_awaitable);
      }
    } catch (const std::exception&) {
      // The client went away (end of a test, a killed probe core): nothing to do.
    }
  }

  // A head without length, then zero bytes until the client leaves (or the stall point).
  template <class Stream>
  asio::awaitable<void> stream_body(Stream& stream, const Answer& a, bool head_only) {
    std::string head = "HTTP/1.1 " + std::to_string(a.status) + " OK\r\n";
    for (const auto& [n, v] : a.headers) head += n + ": " + v + "\r\n";
    head += "Connection: close\r\n\r\n";
    co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
    if (head_only) co_return;
    const std::string chunk(65536, '\0');
    std::size_t sent = 0;
    for (;;) {
      std::size_t n = chunk.size();
      if (a.stall_after > 0) {
        if (sent >= a.stall_after) break;
        n = std::min(n, a.stall_after - sent);
      }
      co_await asio::async_write(stream, asio::buffer(chunk.data(), n), asio::use_awaitable);
      sent += n;
    }
    // Stalled: hold the connection open until the client gives up or the server stops.
    asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::seconds(120));
    co_await wait.async_wait(asio::use_awaitable);
  }

  subs_test::TestCa ca_;
  asio::io_context io_;
  asio::ssl::context ssl_{asio::ssl::context::tls_server};
  tcp::acceptor acceptor_{io_};
  unsigned short port_ = 0;
  std::vector<std::thread> threads_;
  std::atomic<int> connections_{0};
  std::atomic<bool> held_{false};
  std::atomic<int> waiting_{0};
  std::string held_path_;  // guarded by mutex_
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::vector<Request> seen_;
};

}  // namespace diag_test
