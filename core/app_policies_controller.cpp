// The controller of a core with application policies: a front server on the configured address serves
// /app-policies itself and passes every other request to the engine's own controller, which listens on
// an internal loopback port. Responses are relayed as they arrive, so endless streams such as /traffic
// keep their one line a second. The engine's controller checks the bearer secret on every route, since
// any local user can reach the internal port.
#include <netdb.h>

#include <chrono>
#include <charconv>
#include <future>
#include <set>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "app_policies.hpp"
#include "app_policy_guard.hpp"
#include "engine/base/accept.hpp"
#include "engine/api/controller.hpp"
#include "engine/route/router.hpp"

namespace vesmark::app_policies {

namespace {

namespace engine = zv::engine;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using engine::tcp;
using engine::task;
using zv::fail;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr const char* kRefused = "application controller must use an authenticated loopback address";
constexpr size_t kMinSecret = 32;
constexpr uint16_t kMinPort = 1024;
constexpr auto kHeaderTimeout = 5s;
constexpr auto kIdleTimeout = 30s;
constexpr size_t kHeaderLimit = 16384;
constexpr size_t kPolicyBodyLimit = 262144;
// The engine's controller takes small bodies only; this bounds what the front holds for it.
constexpr size_t kProxyBodyLimit = 1 << 20;
constexpr auto kDialTimeout = 2s;
// A client that stops reading, a body that stops coming, an answer that does not start: delay tests
// through the controller may take up to a minute before the first byte.
constexpr auto kWriteTimeout = 30s;
constexpr auto kResponseTimeout = 2min;
constexpr auto kLingerTime = 1s;
constexpr size_t kLingerBytes = 4 << 20;

using Stream = beast::tcp_stream;
using StreamPtr = std::shared_ptr<Stream>;

// "host:port" as a TCP address; a host name is looked up (IPv4 first).
zv::Result<tcp::endpoint> resolve_tcp(const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return fail("missing port");
  std::string host = address.substr(0, colon);
  std::string_view port_text = std::string_view(address).substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || p != port_text.data() + port_text.size() || port > 65535) return fail("invalid port");
  if (host.empty()) return tcp::endpoint(tcp::v4(), static_cast<uint16_t>(port));  // every address
  boost::system::error_code aec;
  auto ip = asio::ip::make_address(host, aec);
  if (!aec) return tcp::endpoint(ip, static_cast<uint16_t>(port));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return fail("no such host");
  std::optional<engine::ip_address> first, v4;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    engine::ip_address found;
    if (a->ai_family == AF_INET) {
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, 4);
      found = asio::ip::address_v4(b);
      if (!v4) v4 = found;
    } else if (a->ai_family == AF_INET6) {
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr, 16);
      found = asio::ip::address_v6(b);
    } else {
      continue;
    }
    if (!first) first = found;
  }
  ::freeaddrinfo(res);
  if (!first) return fail("no such host");
  return tcp::endpoint(v4 ? *v4 : *first, static_cast<uint16_t>(port));
}

// A loopback port other than `avoid`, found by opening and closing a listener.
zv::Result<uint16_t> pick_internal_port(uint16_t avoid) {
  asio::io_context io;
  for (int i = 0; i < 3; ++i) {
    tcp::acceptor a(io);
    boost::system::error_code ec;
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
    a.open(ep.protocol(), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(fmt::format("listen tcp 127.0.0.1:0: {}", ec.message()));
    uint16_t port = a.local_endpoint(ec).port();
    a.close(ec);
    if (port != avoid) return port;
  }
  return fail("no internal controller port available");
}

bool header_is(std::string_view value, std::string_view want) { return beast::iequals(value, want); }

// Connection-level headers are the hop's own and are not passed on.
template <class Fields>
void strip_hop_headers(Fields& f) {
  std::vector<std::string> named;
  for (auto token : http::token_list(f[http::field::connection])) named.emplace_back(token);
  for (const auto& n : named) f.erase(n);
  for (auto field : {http::field::connection, http::field::keep_alive, http::field::proxy_connection, http::field::te,
                     http::field::trailer, http::field::upgrade, http::field::expect}) {
    f.erase(field);
  }
}

class Front : public std::enable_shared_from_this<Front> {
 public:
  Front(engine::ServiceContext& ctx, std::shared_ptr<PolicyState> state, std::string secret, tcp::endpoint external,
        tcp::endpoint internal)
      : ctx_(ctx),
        state_(std::move(state)),
        secret_(std::move(secret)),
        external_(external),
        internal_(internal),
        acceptor_(ctx.io()) {}

  zv::Status listen() {
    boost::system::error_code ec;
    acceptor_.open(external_.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(external_, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      return fail(fmt::format("listen tcp {}: {}", endpoint_text(external_), ec.message()));
    }
    listening_ = true;
    auto self = shared_from_this();
    asio::co_spawn(acceptor_.get_executor(), accept_loop(self), asio::detached);
    ctx_.logger().info("restful api listening at {}", endpoint_text(acceptor_.local_endpoint(ec)));
    return {};
  }

  // Stops listening and ends every open request and every connection to the engine's controller.
  void close() {
    // Never listening means nothing runs on the loop, which may not even be running (`check`).
    if (!listening_.exchange(false)) return;
    auto self = shared_from_this();
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    asio::post(ctx_.io(), [self, done] {
      self->shutdown();
      done->set_value();
    });
    if (fut.wait_for(2s) != std::future_status::ready) shutdown();
  }

 private:
  static std::string endpoint_text(const tcp::endpoint& e) {
    if (e.address().is_v6()) return fmt::format("[{}]:{}", e.address().to_string(), e.port());
    return fmt::format("{}:{}", e.address().to_string(), e.port());
  }

  void shutdown() {
    std::set<StreamPtr> open;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      open.swap(open_);
    }
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    for (const auto& s : open) {
      s->socket().shutdown(tcp::socket::shutdown_both, ignored);
      s->close();
    }
  }

  bool track(const StreamPtr& s) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    open_.insert(s);
    return true;
  }
  void untrack(const StreamPtr& s) {
    if (!s) return;
    s->close();
    std::lock_guard lock(mu_);
    open_.erase(s);
  }

  task<void> accept_loop(std::shared_ptr<Front> self) {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
        if (engine::out_of_descriptors(ec)) co_await engine::refuse_pending(acceptor_);
        continue;
      }
      auto s = std::make_shared<Stream>(std::move(sock));
      if (!track(s)) continue;
      asio::co_spawn(acceptor_.get_executor(), self->serve(self, s), asio::detached);
    }
  }

  struct Session {
    StreamPtr client;
    beast::flat_buffer buffer;
    StreamPtr upstream;
    beast::flat_buffer upstream_buffer;
  };

  // `self` keeps the front alive while the connection is served.
  task<void> serve([[maybe_unused]] std::shared_ptr<Front> self, StreamPtr client) {
    Session s{client, {}, nullptr, {}};
    bool first = true;
    for (;;) {
      // Between requests a connection may stay idle for a while, then its next head must come quickly.
      if (!first && s.buffer.size() == 0) {
        asio::steady_timer idle(client->get_executor(), kIdleTimeout);
        auto r = co_await (client->socket().async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                           idle.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (r.index() == 1 || std::get<0>(std::get<0>(r))) break;
      }
      first = false;
      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(boost::none);  // each route sets its own once the head is read
      client->expires_after(kHeaderTimeout);
      auto [ec, n] = co_await http::async_read_header(*client, s.buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (ec == http::error::header_limit) {
          co_await send_text(*client, 11, false, http::status::request_header_fields_too_large,
                             "431 Request Header Fields Too Large");
        } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                   ec != http::error::end_of_stream && ec != http::error::partial_message) {
          co_await send_text(*client, 11, false, http::status::bad_request, "400 Bad Request");
        }
        break;
      }
      std::string_view target = parser.get().target();
      std::string_view path = target.substr(0, target.find('?'));
      bool keep = path == "/app-policies" ? co_await policies(s, parser) : co_await proxy(s, parser);
      if (!keep) break;
    }
    untrack(s.upstream);
    co_await linger(*client);
    untrack(client);
  }

  // Ends our side first and reads what the client still sends for a moment, so that closing with
  // unread bytes (a refused body) does not reset the connection before the client read our answer.
  static task<void> linger(Stream& client) {
    boost::system::error_code ec;
    client.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    std::array<char, 16384> sink{};
    size_t total = 0;
    client.expires_after(kLingerTime);
    while (total < kLingerBytes) {
      auto [rec, n] = co_await client.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (rec) break;
      total += n;
    }
  }

  static task<bool> send(Stream& client, http::response<http::string_body>& res) {
    res.prepare_payload();
    client.expires_after(kWriteTimeout);
    auto [ec, n] = co_await http::async_write(client, res, asio::as_tuple(asio::use_awaitable));
    co_return !ec && res.keep_alive();
  }

  static task<bool> send_text(Stream& client, unsigned version, bool keep, http::status status, std::string text) {
    http::response<http::string_body> res{status, version};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = std::move(text) + "\n";
    res.keep_alive(keep);
    co_return co_await send(client, res);
  }

  static bool has_body(const http::request_parser<http::string_body>& p) {
    return p.chunked() || (p.content_length() && *p.content_length() > 0);
  }
  static bool expects_continue(const http::request<http::string_body>& req) {
    return header_is(req[http::field::expect], "100-continue");
  }
  static task<bool> send_continue(Stream& client) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    client.expires_after(kWriteTimeout);
    auto [ec, n] = co_await asio::async_write(client, asio::buffer(kContinue), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  // Reads the body up to `limit`: 1 read, 0 over the limit, -1 failed.
  static task<int> read_body(Session& s, http::request_parser<http::string_body>& p, size_t limit) {
    if (p.content_length() && *p.content_length() > limit) co_return 0;
    p.body_limit(limit);
    if (!p.is_done()) {
      if (expects_continue(p.get()) && !co_await send_continue(*s.client)) co_return -1;
      s.client->expires_after(kIdleTimeout);
      auto [ec, n] = co_await http::async_read(*s.client, s.buffer, p, asio::as_tuple(asio::use_awaitable));
      if (ec == http::error::body_limit) co_return 0;
      if (ec) co_return -1;
    }
    co_return 1;
  }

  task<bool> policies(Session& s, http::request_parser<http::string_body>& p) {
    const auto& req = p.get();
    unsigned version = req.version();
    bool keep = req.keep_alive();
    std::string authorization(req[http::field::authorization]);
    std::string method(req.method_string());
    Reply reply;
    if (auto refused = check_request(secret_, authorization, method)) {
      // A body already on its way is read so that the answer is not lost to a reset; one the client
      // holds back for a "100 Continue" is never asked for.
      if (has_body(p)) {
        if (expects_continue(req) || co_await read_body(s, p, kPolicyBodyLimit) != 1) keep = false;
      }
      reply = std::move(*refused);
    } else {
      int got = co_await read_body(s, p, kPolicyBodyLimit);
      if (got < 0) co_return false;
      if (got == 0) keep = false;  // the rest of an over-long body is never read
      reply = handle_body(*state_, &ctx_.connections(), p.get().body(), got == 0);
    }
    http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
    if (reply.json) {
      res.set(http::field::content_type, "application/json");
    } else {
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.set("X-Content-Type-Options", "nosniff");
    }
    if (reply.allow_put) res.set(http::field::allow, "PUT");
    res.body() = std::move(reply.body);
    res.keep_alive(keep);
    co_return co_await send(*s.client, res);
  }

  task<bool> connect_upstream(Session& s) {
    auto up = std::make_shared<Stream>(s.client->get_executor());
    if (!track(up)) co_return false;
    up->expires_after(kDialTimeout);
    auto [ec] = co_await up->async_connect(internal_, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      untrack(up);
      co_return false;
    }
    s.upstream = std::move(up);
    s.upstream_buffer.clear();
    co_return true;
  }

  void drop_upstream(Session& s) {
    untrack(s.upstream);
    s.upstream.reset();
  }

  // Passes one request to the engine's controller and relays its answer piece by piece; whether the
  // client connection stays open.
  task<bool> proxy(Session& s, http::request_parser<http::string_body>& p) {
    Stream& client = *s.client;
    unsigned version = p.get().version();
    int got = co_await read_body(s, p, kProxyBodyLimit);
    if (got < 0) co_return false;
    if (got == 0) {
      co_await send_text(client, version, false, http::status::payload_too_large, "request body too large");
      co_return false;
    }
    http::request<http::string_body> req = p.release();
    const bool client_keep = req.keep_alive();
    const bool head = req.method() == http::verb::head;
    strip_hop_headers(req);
    req.keep_alive(true);
    req.prepare_payload();

    // A kept connection may have been closed by the other side meanwhile: one more try on a new one.
    std::optional<http::response_parser<http::buffer_body>> rp;
    for (int attempt = 0; attempt < 2 && !rp; ++attempt) {
      bool reused = s.upstream != nullptr;
      if (!reused && !co_await connect_upstream(s)) break;
      s.upstream->expires_after(kWriteTimeout);
      auto [wec, wn] = co_await http::async_write(*s.upstream, req, asio::as_tuple(asio::use_awaitable));
      if (!wec) {
        rp.emplace();
        rp->body_limit(boost::none);
        if (head) rp->skip(true);
        s.upstream->expires_after(kResponseTimeout);
        auto [rec, rn] =
            co_await http::async_read_header(*s.upstream, s.upstream_buffer, *rp, asio::as_tuple(asio::use_awaitable));
        if (rec) {
          rp.reset();
          drop_upstream(s);
          if (!reused) break;
          continue;
        }
      } else {
        drop_upstream(s);
        if (!reused) break;
      }
    }
    if (!rp) {
      co_await send_text(client, version, client_keep, http::status::bad_gateway, "502 Bad Gateway");
      co_return client_keep;
    }

    auto& res = rp->get();
    const bool upstream_keep = res.keep_alive() && !rp->need_eof();
    const bool keep = client_keep && !rp->need_eof();
    strip_hop_headers(res);
    res.keep_alive(keep);
    http::response_serializer<http::buffer_body> sr{res};
    std::array<char, 16384> chunk{};
    bool ok = true;
    do {
      if (!rp->is_done()) {
        res.body().data = chunk.data();
        res.body().size = chunk.size();
        s.upstream->expires_after(kResponseTimeout);
        // Some of the answer, as soon as it is there: streamed routes are never held back.
        auto [rec, rn] =
            co_await http::async_read_some(*s.upstream, s.upstream_buffer, *rp, asio::as_tuple(asio::use_awaitable));
        if (rec == http::error::need_buffer) rec = {};
        if (rec) {
          ok = false;
          break;
        }
        res.body().size = chunk.size() - res.body().size;
        res.body().data = chunk.data();
        res.body().more = !rp->is_done();
        // Nothing of the body yet (only framing was read): an empty piece would go out as the chunk
        // that ends the answer.
        if (res.body().size == 0 && res.body().more) continue;
      } else {
        // The whole answer is in (an empty body, as after a 204): the serializer must be told that no
        // more is coming, or it waits for a buffer and the head is never sent.
        res.body().data = nullptr;
        res.body().size = 0;
        res.body().more = false;
      }
      client.expires_after(kWriteTimeout);
      auto [wec, wn] = co_await http::async_write(client, sr, asio::as_tuple(asio::use_awaitable));
      if (wec == http::error::need_buffer) wec = {};
      if (wec) {
        ok = false;
        break;
      }
    } while (!rp->is_done() && !sr.is_done());
    if (!ok || !upstream_keep) drop_upstream(s);
    co_return ok && keep;
  }

  engine::ServiceContext& ctx_;
  std::shared_ptr<PolicyState> state_;
  std::string secret_;
  tcp::endpoint external_;
  tcp::endpoint internal_;
  tcp::acceptor acceptor_;
  std::mutex mu_;
  std::set<StreamPtr> open_;
  bool closed_ = false;
  std::atomic<bool> listening_{false};
};

class PolicyController final : public engine::Service {
 public:
  PolicyController(std::shared_ptr<engine::Service> wrapped, std::shared_ptr<Front> front)
      : Service(wrapped->type(), wrapped->tag()), wrapped_(std::move(wrapped)), front_(std::move(front)) {}

  zv::Status start(engine::Stage stage, engine::CloseList& closers) override {
    if (auto s = wrapped_->start(stage, closers); !s) return s;
    if (stage != engine::Stage::finish_start) return {};
    if (auto s = front_->listen(); !s) return s;
    closers.add("application policy controller", [front = front_] {
      front->close();
      return zv::Status{};
    });
    return {};
  }

  zv::Status close() override {
    front_->close();
    return wrapped_->close();
  }

 private:
  std::shared_ptr<engine::Service> wrapped_;
  std::shared_ptr<Front> front_;
};

}  // namespace

zv::Result<std::shared_ptr<engine::Service>> new_policy_controller(engine::ServiceContext& ctx,
                                                                   const engine::ClashApiOptions& options) {
  auto state = policy_state(ctx);
  if (!state) return engine::make_controller(ctx, options);

  auto external = resolve_tcp(options.external_controller);
  if (!external || !external->address().is_loopback() || external->port() < kMinPort ||
      options.secret.size() < kMinSecret) {
    return fail(kRefused);
  }

  auto& router = ctx.router();
  if (router.rules().size() < kKinds.size()) return fail("incomplete application policy slots");
  for (Kind k : kKinds) {
    size_t i = static_cast<size_t>(k);
    router.replace_rule(i, std::make_shared<LivePolicyRule>(router.rules()[i], state, k));
  }
  router.add_tracker(std::make_shared<PolicyGuard>(state));

  auto port = pick_internal_port(external->port());
  if (!port) return std::move(port).take_error();
  engine::ClashApiOptions inner = options;
  inner.external_controller = fmt::format("127.0.0.1:{}", *port);
  inner.require_secret = true;
  auto wrapped = engine::make_controller(ctx, inner);
  if (!wrapped) return wrapped;
  auto front = std::make_shared<Front>(ctx, state, options.secret, *external,
                                       tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), *port));
  return std::shared_ptr<engine::Service>(std::make_shared<PolicyController>(std::move(*wrapped), std::move(front)));
}

}  // namespace vesmark::app_policies
