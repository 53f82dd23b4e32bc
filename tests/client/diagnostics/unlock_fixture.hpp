// Loopback stand-ins for the outside services of the availability checks: one HTTPS listener per host
// role (so each service's requests can be told apart by port), all signed by one test CA. Each listener
// answers by path with a handler the test sets, and every request is recorded with its body.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../subscriptions/test_server.hpp"
#include "src/diagnostics/availability.hpp"

namespace unlock_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct Reply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool hang_up = false;       // close without answering
  bool never = false;         // never answer (the client's time limit ends it)
  bool endless = false;       // a body without length that never ends
  std::size_t stall_after = 0;  // send this much body of the stated length, then hold the connection
};

struct Seen {
  std::string role;
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;
  std::string body;
};

// Every host role of unlock::Settings with the member it sets.
inline const std::vector<std::pair<std::string, std::string unlock::Settings::*>>& roles() {
  using S = unlock::Settings;
  static const std::vector<std::pair<std::string, std::string S::*>> all = {
      {"chatgpt_api", &S::chatgpt_api}, {"chatgpt_ios", &S::chatgpt_ios}, {"claude", &S::claude},
      {"gemini", &S::gemini},           {"copilot", &S::copilot},         {"perplexity", &S::perplexity},
      {"metaai", &S::metaai},           {"netflix", &S::netflix},         {"disney_api", &S::disney_api},
      {"disney", &S::disney},           {"youtube", &S::youtube},         {"prime", &S::prime},
      {"max", &S::max},                 {"paramount", &S::paramount},     {"peacock", &S::peacock},
      {"hulu", &S::hulu},               {"dazn_api", &S::dazn_api},       {"dazn", &S::dazn},
      {"abema", &S::abema},             {"bahamut", &S::bahamut},         {"bilibili", &S::bilibili},
      {"bbc", &S::bbc},                 {"iqiyi", &S::iqiyi},             {"kktv", &S::kktv},
      {"viu", &S::viu},                 {"mytvsuper", &S::mytvsuper},     {"spotify", &S::spotify},
      {"tiktok", &S::tiktok},           {"apple", &S::apple},             {"wikipedia", &S::wikipedia},
      {"reddit", &S::reddit},           {"trace", &S::trace}};
  return all;
}

class Services {
 public:
  using Handler = std::function<Reply(const Seen&)>;

  explicit Services(const std::filesystem::path& dir) : ca_(dir) {
    ca_.configure(ssl_);
    for (const auto& [role, member] : roles()) {
      auto& acceptor = acceptors_.emplace_back(std::make_unique<tcp::acceptor>(io_));
      acceptor->open(tcp::v4());
      acceptor->bind({asio::ip::make_address("127.0.0.1"), 0});
      acceptor->listen();
      ports_[role] = acceptor->local_endpoint().port();
      asio::co_spawn(io_, accept_loop(*acceptor, role), asio::detached);
    }
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Services() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // Settings whose every host is one of these listeners.
  [[nodiscard]] unlock::Settings settings() const {
    unlock::Settings s;
    for (const auto& [role, member] : roles()) s.*member = host(role);
    s.ca_file = ca_.ca_file();
    return s;
  }
  [[nodiscard]] std::string host(const std::string& role) const {
    return "127.0.0.1:" + std::to_string(ports_.at(role));
  }
  void on(const std::string& role, const std::string& path, Handler h) {
    std::lock_guard lock(mutex_);
    handlers_[role + " " + path] = std::move(h);
  }
  void on(const std::string& role, const std::string& path, Reply r) {
    on(role, path, [r](const Seen&) { return r; });
  }
  // Answers every path of every role that has no handler of its own.
  void fallback(Handler h) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(h);
  }
  [[nodiscard]] std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  void forget() {
    std::lock_guard lock(mutex_);
    seen_.clear();
  }

 private:
  asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::string role) {
    for (;;) {
      tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, serve(std::move(socket), role), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket, std::string role) {
    try {
      beast::ssl_stream<tcp::socket> stream(std::move(socket), ssl_);
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
      beast::flat_buffer buffer;
      for (;;) {
        http::request<http::string_body> req;
        co_await http::async_read(stream, buffer, req, asio::use_awaitable);
        Seen seen{role, std::string(req.method_string()), std::string(req.target()), {}, req.body()};
        for (const auto& field : req) {
          std::string name(field.name_string());
          for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          seen.headers[name] = std::string(field.value());
        }
        Handler handler;
        {
          std::lock_guard lock(mutex_);
          seen_.push_back(seen);
          auto it = handlers_.find(role + " " + seen.target.substr(0, seen.target.find('?')));
          handler = it != handlers_.end() ? it->second : fallback_;
        }
        // The handler may block (a test holding a service back), so it runs off the I/O threads.
        // (No co_await inside a conditional expression: GCC 12 mishandles its temporaries.)
        Reply r{404, {}, "no route"};
        if (handler) {
          Reply answered = co_await run_handler(handler, seen);
          r = std::move(answered);
        }
        if (r.hang_up) co_return;
        if (r.never) {
          asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::seconds(60));
          co_await wait.async_wait(asio::use_awaitable);
          co_return;
        }
        if (r.endless || r.stall_after > 0) {
          std::string head = "HTTP/1.1 " + std::to_string(r.status) + " OK\r\n";
          for (const auto& [n, v] : r.headers) head += n + ": " + v + "\r\n";
          if (r.stall_after > 0) head += "Content-Length: " + std::to_string(r.stall_after * 2) + "\r\n";
          head += "Connection: close\r\n\r\n";
          co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
          const std::string chunk(65536, 'z');
          std::size_t sent = 0;
          while (r.endless || sent < r.stall_after) {
            const std::size_t n = r.endless ? chunk.size() : std::min(chunk.size(), r.stall_after - sent);
            co_await asio::async_write(stream, asio::buffer(chunk.data(), n), asio::use_awaitable);
            sent += n;
            ++endless_writes_;
          }
          asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::seconds(60));
          co_await wait.async_wait(asio::use_awaitable);
          co_return;
        }
        http::response<http::string_body> res{static_cast<http::status>(r.status), 11};
        for (const auto& [n, v] : r.headers) res.insert(n, v);
        res.body() = r.body;
        res.keep_alive(true);
        res.prepare_payload();
        co_await http::async_write(stream, res, asio::use_awaitable);
      }
    } catch (const std::exception&) {
      // The client left (end of a check, a killed core): nothing to do.
    }
  }

  asio::awaitable<Reply> run_handler(Handler handler, Seen seen) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    std::thread([promise, handler = std::move(handler), seen = std::move(seen)] {
      promise->set_value(handler(seen));
    }).detach();
    // Poll without holding an I/O thread.
    asio::steady_timer tick(co_await asio::this_coro::executor);
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      tick.expires_after(std::chrono::milliseconds(5));
      co_await tick.async_wait(asio::use_awaitable);
    }
    co_return future.get();
  }

 public:
  std::atomic<std::size_t> endless_writes_{0};

 private:
  subs_test::TestCa ca_;
  asio::io_context io_;
  asio::ssl::context ssl_{asio::ssl::context::tls_server};
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
  std::map<std::string, unsigned short> ports_;
  std::vector<std::thread> threads_;
  mutable std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  Handler fallback_;
  std::vector<Seen> seen_;
};

}  // namespace unlock_test
