#include "engine/dns.hpp"

#include <netdb.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "engine/blocking.hpp"
#include "engine/context.hpp"

namespace zv::engine {

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(4);
  return pool;
}

void apply_strategy(std::vector<ip_address>& a, std::string_view strategy) {
  if (strategy == "ipv4_only") {
    std::erase_if(a, [](const ip_address& x) { return !x.is_v4(); });
  } else if (strategy == "ipv6_only") {
    std::erase_if(a, [](const ip_address& x) { return !x.is_v6(); });
  } else if (strategy == "prefer_ipv4") {
    std::stable_partition(a.begin(), a.end(), [](const ip_address& x) { return x.is_v4(); });
  } else if (strategy == "prefer_ipv6") {
    std::stable_partition(a.begin(), a.end(), [](const ip_address& x) { return x.is_v6(); });
  }
}

LocalTransport::LocalTransport(ServiceContext& ctx, std::string tag)
    : DnsTransport("local", std::move(tag)), guard_(ctx.io_guard()) {}

task<Result<std::vector<ip_address>>> LocalTransport::lookup(const std::string& domain, std::string_view strategy) {
  using Answer = Result<std::vector<ip_address>>;
  std::function<Answer()> job = [domain]() -> Answer {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        int rc = ::getaddrinfo(domain.c_str(), nullptr, &hints, &res);
        if (rc != 0) return fail(fmt::format("lookup {}: {}", domain, gai_strerror(rc)));
        std::vector<ip_address> out;
        for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
          ip_address a;
          if (p->ai_family == AF_INET) {
            const auto* sa = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
            asio::ip::address_v4::bytes_type b;
            std::memcpy(b.data(), &sa->sin_addr, 4);
            a = asio::ip::address_v4(b);
          } else if (p->ai_family == AF_INET6) {
            const auto* sa = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &sa->sin6_addr, 16);
            a = unmap(asio::ip::address_v6(b));
          } else {
            continue;
          }
          if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
        }
        ::freeaddrinfo(res);
        return out;
      };
  auto answer = co_await run_blocking<Answer>(guard_, std::move(job), std::chrono::seconds(10));
  if (!answer) co_return fail(fmt::format("lookup {}: timeout", domain));
  if (answer->ok()) apply_strategy(answer->value(), strategy);
  co_return std::move(*answer);
}

Result<std::shared_ptr<DnsRouter>> DnsRouter::create(ServiceContext& ctx, const std::optional<DnsOptions>& options) {
  auto r = std::make_shared<DnsRouter>();
  if (options) {
    if (!options->rules.empty()) return fail("dns.rules: DNS rules are not supported by this engine yet");
    for (const auto& s : options->servers) {
      const auto* entry = ctx.registries().dns_transports.find(s.type);
      if (entry == nullptr) return fail(fmt::format("unknown DNS server type \"{}\"", s.type));
      for (const auto& t : r->transports_) {
        if (t->tag() == s.tag) return fail(fmt::format("duplicate DNS server tag \"{}\"", s.tag));
      }
      auto t = entry->create(ctx, s.tag, *s.options);
      if (!t) return fail(fmt::format("initialize DNS server \"{}\": {}", s.tag, t.error()));
      r->transports_.push_back(std::move(*t));
    }
    r->strategy_ = options->strategy;
    if (!options->final.empty()) {
      r->default_ = r->transport(options->final);
      if (r->default_ == nullptr) return fail(fmt::format("dns.final: DNS server \"{}\" not found", options->final));
    }
  }
  if (r->transports_.empty()) r->transports_.push_back(std::make_shared<LocalTransport>(ctx, "local"));
  if (r->default_ == nullptr) r->default_ = r->transports_.front().get();
  return r;
}

DnsTransport* DnsRouter::transport(std::string_view tag) const {
  for (const auto& t : transports_) {
    if (t->tag() == tag) return t.get();
  }
  return nullptr;
}

task<Result<std::vector<ip_address>>> DnsRouter::lookup(const std::string& domain, const LookupOptions& o) {
  DnsTransport* t = default_;
  if (!o.server.empty()) {
    t = transport(o.server);
    if (t == nullptr) co_return fail(fmt::format("DNS server \"{}\" not found", o.server));
  }
  std::string_view strategy = o.strategy.empty() ? std::string_view(strategy_) : std::string_view(o.strategy);
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, o.timeout);
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (t->lookup(domain, strategy) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 1) co_return fail(fmt::format("lookup {}: timeout", domain));
  auto answer = std::move(std::get<0>(r));
  if (answer.ok() && answer->empty()) co_return fail(fmt::format("lookup {}: no address", domain));
  co_return answer;
}

Status DnsRouter::start(Stage stage, CloseList& closers) {
  for (const auto& t : transports_) {
    auto s = t->start(stage, closers);
    if (!s) return s;
  }
  return {};
}

Status DnsRouter::close() {
  for (const auto& t : transports_) (void)t->close();
  return {};
}

}  // namespace zv::engine
