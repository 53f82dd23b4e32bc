#include "engine/dns/dns.hpp"

#include <netdb.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include <fmt/format.h>

#include "engine/base/blocking.hpp"
#include "engine/config/context.hpp"
#include "engine/config/registry.hpp"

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
  } else if (strategy == "prefer_ipv6") {
    std::stable_partition(a.begin(), a.end(), [](const ip_address& x) { return x.is_v6(); });
  } else {
    std::stable_partition(a.begin(), a.end(), [](const ip_address& x) { return x.is_v4(); });
  }
}

namespace {

constexpr uint32_t kFakeTtl = 1;
constexpr std::string_view kNotAccepted = "the answer does not meet the rule's address conditions";

std::string question_text(const dns::Question& q) { return fmt::format("{} {}", q.name, dns::type_name(q.type)); }

// The cache key of a question (its name normalized); a server's tag and "|" go before it with
// `independent_cache`.
std::string question_key(const std::string& name, const dns::Question& q) {
  return fmt::format("{}/{}/{}", name, q.type, q.klass);
}

}  // namespace

// ---- cache ----

std::optional<dns::Message> DnsCache::get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  auto now = std::chrono::steady_clock::now();
  if (now >= it->second.expires) {
    order_.erase(it->second.order);
    entries_.erase(it);
    return std::nullopt;
  }
  order_.splice(order_.begin(), order_, it->second.order);
  dns::Message m = it->second.answer;
  auto elapsed = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now - it->second.stored).count());
  auto lower = [elapsed](std::vector<dns::Record>& v) {
    for (auto& r : v) {
      if (r.type != dns::kOPT) r.ttl = r.ttl > elapsed ? r.ttl - elapsed : 0;
    }
  };
  lower(m.answers);
  lower(m.authority);
  return m;
}

void DnsCache::put(const std::string& key, const dns::Message& answer, uint32_t ttl) {
  if (ttl == 0 || capacity_ == 0) return;
  std::function<void(const std::string&, const dns::Message&, uint32_t)> sink;
  {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    insert(key, answer, now, now + std::chrono::seconds(ttl));
    sink = sink_;
  }
  if (sink) sink(key, answer, ttl);
}

void DnsCache::restore(const std::string& key, const dns::Message& answer, uint32_t ttl,
                       std::chrono::milliseconds remaining) {
  std::chrono::milliseconds full = std::chrono::seconds(ttl);
  remaining = std::min(remaining, full);
  if (remaining.count() <= 0 || capacity_ == 0) return;
  std::lock_guard lock(mu_);
  auto now = std::chrono::steady_clock::now();
  // As if kept `full - remaining` ago: get() lowers the TTLs by that much.
  insert(key, answer, now - (full - remaining), now + remaining);
}

void DnsCache::insert(const std::string& key, const dns::Message& answer, std::chrono::steady_clock::time_point stored,
                      std::chrono::steady_clock::time_point expires) {
  if (auto it = entries_.find(key); it != entries_.end()) {
    order_.erase(it->second.order);
    entries_.erase(it);
  }
  while (entries_.size() >= capacity_) {
    entries_.erase(order_.back());
    order_.pop_back();
  }
  order_.push_front(key);
  entries_.emplace(key, Entry{answer, stored, expires, order_.begin()});
}

void DnsCache::on_put(std::function<void(const std::string&, const dns::Message&, uint32_t)> sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

void DnsCache::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
  order_.clear();
}

size_t DnsCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// ---- fake addresses ----

FakeIpStore::U128 FakeIpStore::to_int(const ip_address& a) {
  U128 v = 0;
  if (a.is_v4()) return a.to_v4().to_uint();
  for (auto b : a.to_v6().to_bytes()) v = v << 8 | b;
  return v;
}

ip_address FakeIpStore::from_int(U128 v, bool v6) {
  if (!v6) return asio::ip::address_v4(static_cast<uint32_t>(v));
  asio::ip::address_v6::bytes_type b;
  for (int i = 15; i >= 0; --i) {
    b[static_cast<size_t>(i)] = static_cast<uint8_t>(v & 0xFF);
    v >>= 8;
  }
  return asio::ip::address_v6(b);
}

Result<std::shared_ptr<FakeIpStore>> FakeIpStore::create(const std::string& inet4_range, const std::string& inet6_range) {
  auto s = std::make_shared<FakeIpStore>();
  auto setup = [](Pool& p, const std::string& text, bool v6) -> Status {
    if (text.empty()) return {};
    auto slash = text.find('/');
    if (slash == std::string::npos) return fail(fmt::format("invalid range \"{}\": expected a prefix", text));
    boost::system::error_code ec;
    auto a = asio::ip::make_address(text.substr(0, slash), ec);
    int bits = -1;
    try {
      size_t used = 0;
      bits = std::stoi(text.substr(slash + 1), &used);
      if (used != text.size() - slash - 1) bits = -1;
    } catch (const std::exception&) {
    }
    int max = v6 ? 128 : 32;
    if (ec || a.is_v6() != v6 || bits < 0 || bits > max) return fail(fmt::format("invalid range \"{}\"", text));
    if (max - bits < 2) return fail(fmt::format("range \"{}\" is too small", text));
    p.enabled = true;
    p.v6 = v6;
    p.prefix = bits;
    U128 host_mask = (max - bits == 128) ? ~U128(0) : ((U128(1) << (max - bits)) - 1);
    p.base = to_int(a) & ~host_mask & (v6 ? ~U128(0) : U128(0xFFFFFFFFu));
    // The network address and (IPv4) the broadcast address are never handed out; a pool larger than
    // 65536 entries is used only up to that, reusing the oldest mapping once it wraps.
    U128 usable = host_mask - 1;
    p.count = std::min<U128>(usable, 65536);
    p.next = 0;
    return {};
  };
  if (auto r = setup(s->v4_, inet4_range, false); !r) return fail("inet4_range: " + r.error());
  if (auto r = setup(s->v6_, inet6_range, true); !r) return fail("inet6_range: " + r.error());
  return s;
}

std::optional<ip_address> FakeIpStore::allocate(const std::string& domain, bool v6) {
  ip_address a;
  std::function<void(const ip_address&, const std::string&)> sink;
  {
    std::lock_guard lock(mu_);
    Pool& p = v6 ? v6_ : v4_;
    if (!p.enabled) return std::nullopt;
    auto& by_domain = v6 ? v6_by_domain_ : v4_by_domain_;
    if (auto it = by_domain.find(domain); it != by_domain.end()) return it->second;
    a = from_int(p.base + 1 + p.next, v6);
    p.next = (p.next + 1) % p.count;
    if (auto old = by_address_.find(a); old != by_address_.end()) {
      by_domain.erase(old->second);
      by_address_.erase(old);
    }
    by_address_[a] = domain;
    by_domain[domain] = a;
    sink = sink_;
  }
  if (sink) sink(a, domain);
  return a;
}

void FakeIpStore::restore(const ip_address& raw, const std::string& domain) {
  ip_address a = unmap(raw);
  if (!contains(a)) return;
  std::lock_guard lock(mu_);
  bool v6 = a.is_v6();
  Pool& p = v6 ? v6_ : v4_;
  U128 offset = to_int(a) - p.base;
  if (offset == 0 || offset > p.count) return;  // outside the part of the range in use
  auto& by_domain = v6 ? v6_by_domain_ : v4_by_domain_;
  if (auto old = by_address_.find(a); old != by_address_.end()) by_domain.erase(old->second);
  if (auto old = by_domain.find(domain); old != by_domain.end()) by_address_.erase(old->second);
  by_address_[a] = domain;
  by_domain[domain] = a;
  p.next = offset % p.count;
}

void FakeIpStore::on_allocate(std::function<void(const ip_address&, const std::string&)> sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

std::optional<std::string> FakeIpStore::domain(const ip_address& a) const {
  std::lock_guard lock(mu_);
  auto it = by_address_.find(unmap(a));
  if (it == by_address_.end()) return std::nullopt;
  return it->second;
}

bool FakeIpStore::contains(const ip_address& raw) const {
  ip_address a = unmap(raw);
  const Pool& p = a.is_v6() ? v6_ : v4_;
  if (!p.enabled) return false;
  int max = a.is_v6() ? 128 : 32;
  U128 host_mask = (max - p.prefix == 128) ? ~U128(0) : ((U128(1) << (max - p.prefix)) - 1);
  return (to_int(a) & ~host_mask) == p.base;
}

task<Result<dns::Message>> FakeIpTransport::exchange(const dns::Message& query) {
  dns::Message reply = dns::make_reply(query, dns::kNoError);
  const auto& q = query.questions.front();
  if (q.klass == 1 && (q.type == dns::kA || q.type == dns::kAAAA)) {
    auto name = dns::normalize_name(q.name);
    if (!name) co_return fail(name.error());
    if (auto a = store_->allocate(*name, q.type == dns::kAAAA)) reply.answers.push_back(dns::address_record(q.name, *a, kFakeTtl));
  }
  co_return reply;
}

// ---- the system resolver ----

LocalTransport::LocalTransport(ServiceContext& ctx, std::string tag)
    : DnsTransport("local", std::move(tag)), guard_(ctx.io_guard()) {}

task<Result<dns::Message>> LocalTransport::exchange(const dns::Message& query) {
  const auto& q = query.questions.front();
  if (q.klass != 1 || (q.type != dns::kA && q.type != dns::kAAAA)) co_return dns::make_reply(query, dns::kNoError);
  struct Found {
    int rc = 0;
    std::vector<ip_address> addresses;
  };
  int family = q.type == dns::kA ? AF_INET : AF_INET6;
  std::function<Found()> job = [domain = q.name, family]() {
    Found f;
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    f.rc = ::getaddrinfo(domain.c_str(), nullptr, &hints, &res);
    if (f.rc != 0) return f;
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
        a = asio::ip::address_v6(b);
      } else {
        continue;
      }
      if (std::find(f.addresses.begin(), f.addresses.end(), a) == f.addresses.end()) f.addresses.push_back(a);
    }
    ::freeaddrinfo(res);
    return f;
  };
  auto found = co_await run_blocking<Found>(guard_, std::move(job), std::chrono::seconds(10));
  if (!found) co_return fail(fmt::format("lookup {}: timeout", q.name));
  if (found->rc == EAI_NONAME || found->rc == EAI_NODATA || found->rc == EAI_ADDRFAMILY) {
    // Whether the name does not exist or only lacks this family, getaddrinfo cannot say; an empty
    // answer lets the other family's question decide.
    co_return dns::make_reply(query, dns::kNoError);
  }
  if (found->rc != 0) co_return fail(fmt::format("lookup {}: {}", q.name, gai_strerror(found->rc)));
  dns::Message reply = dns::make_reply(query, dns::kNoError);
  // The system resolver does not report TTLs; its answers are kept briefly.
  for (const auto& a : found->addresses) reply.answers.push_back(dns::address_record(q.name, a, 10));
  co_return reply;
}

// ---- the router ----

Result<std::shared_ptr<DnsRouter>> DnsRouter::create(ServiceContext& ctx, const std::optional<DnsOptions>& options) {
  auto r = std::make_shared<DnsRouter>();
  r->ctx_ = &ctx;
  if (options) {
    for (const auto& s : options->servers) {
      const auto* entry = ctx.registries().dns_transports.find(s.type);
      if (entry == nullptr) return fail(fmt::format("unknown DNS server type \"{}\"", s.type));
      for (const auto& t : r->transports_) {
        if (t->tag() == s.tag) return fail(fmt::format("duplicate DNS server tag \"{}\"", s.tag));
      }
      auto t = entry->create(ctx, s.tag, *s.options);
      if (!t) return fail(fmt::format("initialize DNS server \"{}\": {}", s.tag, t.error()));
      if (auto* f = dynamic_cast<FakeIpTransport*>(t->get())) r->fake_stores_.push_back(f->store());
      r->transports_.push_back(std::move(*t));
    }
    // A server named by its domain is reached through another server; naming itself would never end.
    for (const auto& s : options->servers) {
      const auto* dial = s.options->dialer();
      if (dial == nullptr || !dial->domain_resolver || dial->domain_resolver->server.empty()) continue;
      const auto& via = dial->domain_resolver->server;
      if (via == s.tag) return fail(fmt::format("DNS server \"{}\": domain_resolver names the server itself", s.tag));
      if (r->transport(via) == nullptr) {
        return fail(fmt::format("DNS server \"{}\": domain_resolver: DNS server \"{}\" not found", s.tag, via));
      }
    }
    r->strategy_ = options->strategy;
    if (options->timeout.count() > 0) r->timeout_ = options->timeout;
    r->disable_cache_ = options->disable_cache;
    r->independent_cache_ = options->independent_cache;
    if (!options->final.empty()) {
      r->default_ = r->transport(options->final);
      if (r->default_ == nullptr) return fail(fmt::format("dns.final: DNS server \"{}\" not found", options->final));
    }
  }
  if (r->transports_.empty()) r->transports_.push_back(std::make_shared<LocalTransport>(ctx, "local"));
  if (r->default_ == nullptr) r->default_ = r->transports_.front().get();
  return r;
}

Status DnsRouter::build_rules(const std::optional<DnsOptions>& options) {
  if (!options) return {};
  for (size_t i = 0; i < options->rules.size(); ++i) {
    const auto& ro = options->rules[i];
    auto rule = build_rule(ro, ctx_->rule_sets());
    if (!rule) return fail(fmt::format("dns.rules[{}]: {}", i, rule.error()));
    DnsRule dr;
    dr.rule = std::move(*rule);
    dr.action = ro.dns_action;
    if (dr.action.action == "predefined") {
      dr.rcode = dns::rcode_from_name(dr.action.rcode).value_or(dns::kNoError);
    } else {
      dr.transport = transport(dr.action.server);
      if (dr.transport == nullptr) return fail(fmt::format("dns.rules[{}]: DNS server \"{}\" not found", i, dr.action.server));
      if (!dr.action.client_subnet.empty()) {
        if (auto q = dns::make_query("check", dns::kA, dr.action.client_subnet); !q) {
          return fail(fmt::format("dns.rules[{}]: {}", i, q.error()));
        }
      }
    }
    rules_.push_back(std::move(dr));
  }
  return {};
}

DnsTransport* DnsRouter::transport(std::string_view tag) const {
  for (const auto& t : transports_) {
    if (t->tag() == tag) return t.get();
  }
  return nullptr;
}

std::optional<std::string> DnsRouter::fake_domain(const ip_address& a) const {
  for (const auto& s : fake_stores_) {
    if (auto d = s->domain(a)) return d;
  }
  return std::nullopt;
}

bool DnsRouter::is_fake(const ip_address& a) const {
  return std::any_of(fake_stores_.begin(), fake_stores_.end(), [&](const auto& s) { return s->contains(a); });
}

task<Result<dns::Message>> DnsRouter::exchange_via(const dns::Message& query, const Route& route, Duration timeout,
                                                    const AnswerCheck& accept) {
  const dns::Question& q = query.questions.front();
  auto name = dns::normalize_name(q.name);
  if (!name) co_return fail(name.error());
  // A strategy that excludes a family answers that family's question with no records.
  if ((route.strategy == "ipv4_only" && q.type == dns::kAAAA) || (route.strategy == "ipv6_only" && q.type == dns::kA)) {
    auto empty = dns::make_reply(query, dns::kNoError);
    if (accept && !accept(empty)) co_return fail(std::string(kNotAccepted));
    co_return empty;
  }
  bool fake = dynamic_cast<FakeIpTransport*>(route.transport) != nullptr;
  bool use_cache = !disable_cache_ && !route.disable_cache && !fake && route.client_subnet.empty();
  std::string key = (independent_cache_ ? route.transport->tag() + "|" : std::string()) + question_key(*name, q);
  if (use_cache) {
    if (auto hit = cache_.get(key)) {
      dns::Message reply = dns::make_reply(query, hit->rcode);
      reply.answers = std::move(hit->answers);
      reply.authority = std::move(hit->authority);
      if (accept && !accept(reply)) co_return fail(std::string(kNotAccepted));
      co_return reply;
    }
  }
  auto upstream = dns::make_query(*name, q.type, route.client_subnet);
  if (!upstream) co_return std::move(upstream).take_error();
  upstream->questions.front().klass = q.klass;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, timeout);
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (route.transport->exchange(*upstream) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 1) co_return fail(fmt::format("exchange {} via {}: timeout", question_text(q), route.transport->tag()));
  auto answer = std::move(std::get<0>(r));
  if (!answer) co_return fail(fmt::format("exchange {} via {}: {}", question_text(q), route.transport->tag(), answer.error()));
  if (answer->questions.size() != 1 || answer->questions.front().type != q.type ||
      !dns::normalize_name(answer->questions.front().name).ok() ||
      *dns::normalize_name(answer->questions.front().name) != *name) {
    if (!(answer->questions.empty() && answer->rcode != dns::kNoError)) {
      co_return fail(fmt::format("exchange {} via {}: the answer is for another question", question_text(q),
                                 route.transport->tag()));
    }
  }
  if (route.rewrite_ttl) {
    for (auto& rec : answer->answers) rec.ttl = *route.rewrite_ttl;
  }
  dns::Message reply = dns::make_reply(query, answer->rcode);
  reply.answers = std::move(answer->answers);
  reply.authority = std::move(answer->authority);
  if (accept && !accept(reply)) co_return fail(std::string(kNotAccepted));
  if (use_cache && (reply.rcode == dns::kNoError || reply.rcode == dns::kNxDomain) && !answer->truncated) {
    if (auto ttl = dns::min_ttl(reply)) cache_.put(key, reply, *ttl);
  }
  co_return reply;
}

task<Result<dns::Message>> DnsRouter::exchange(const dns::Message& query, const ExchangeOptions& o) {
  const dns::Question& q = query.questions.front();
  auto name = dns::normalize_name(q.name);
  if (!name) co_return fail(name.error());
  auto route_for = [&](DnsTransport* t, const DnsRuleActionOptions* a) {
    Route r;
    r.transport = t;
    r.strategy = a != nullptr && !a->strategy.empty() ? a->strategy : !o.strategy.empty() ? o.strategy : strategy_;
    r.disable_cache = o.disable_cache || (a != nullptr && a->disable_cache);
    if (a != nullptr) {
      r.rewrite_ttl = a->rewrite_ttl;
      r.client_subnet = a->client_subnet;
    }
    return r;
  };
  if (!o.server.empty()) {
    DnsTransport* t = transport(o.server);
    if (t == nullptr) co_return fail(fmt::format("DNS server \"{}\" not found", o.server));
    co_return co_await exchange_via(query, route_for(t, nullptr), o.timeout);
  }
  Metadata m = o.metadata != nullptr ? *o.metadata : Metadata{};
  m.destination.domain = *name;
  m.destination_addresses.clear();
  m.query_type = q.type;
  m.mode = controller_mode(ctx_->options());
  for (auto& dr : rules_) {
    // A rule with address conditions (its own or a rule set's) is tried when the rest of it can hold;
    // the answer then decides.
    bool judges_answer = dr.rule->judges_answer();
    if (!(judges_answer ? dr.rule->match_dns(m, false) : dr.rule->match(m))) continue;
    if (dr.action.action == "predefined") {
      // No answer to judge: address conditions cannot hold.
      if (judges_answer && !dr.rule->match_dns(m, true)) continue;
      co_return dns::make_reply(query, dr.rcode);
    }
    if (o.for_lookup && dynamic_cast<FakeIpTransport*>(dr.transport) != nullptr) continue;
    if (!judges_answer) co_return co_await exchange_via(query, route_for(dr.transport, &dr.action), o.timeout);
    // Address conditions judge the answer: one that does not satisfy them falls through to the
    // next rule, and is not cached, where the next server's answer to the same question would
    // otherwise be read.
    AnswerCheck judge = [&](const dns::Message& reply) {
      m.destination_addresses = dns::addresses(reply);
      bool hit = dr.rule->match_dns(m, true);
      m.destination_addresses.clear();
      return hit;
    };
    auto answer = co_await exchange_via(query, route_for(dr.transport, &dr.action), o.timeout, judge);
    if (answer) co_return answer;
  }
  if (o.for_lookup && dynamic_cast<FakeIpTransport*>(default_) != nullptr) {
    co_return fail(fmt::format("no DNS server for {}: the final server \"{}\" only hands out fake addresses", *name,
                               default_->tag()));
  }
  co_return co_await exchange_via(query, route_for(default_, nullptr), o.timeout);
}

task<Result<std::vector<ip_address>>> DnsRouter::lookup_type(const std::string& name, uint16_t type, const ExchangeOptions& o) {
  auto query = dns::make_query(name, type);
  if (!query) co_return std::move(query).take_error();
  auto answer = co_await exchange(*query, o);
  if (!answer) co_return std::move(answer).take_error();
  if (answer->rcode != dns::kNoError) co_return fail(dns::rcode_name(answer->rcode));
  co_return dns::addresses(*answer);
}

task<Result<std::vector<ip_address>>> DnsRouter::lookup(const std::string& domain, const LookupOptions& lo) {
  {
    boost::system::error_code ec;
    auto literal = asio::ip::make_address(domain, ec);
    if (!ec) co_return std::vector<ip_address>{unmap(literal)};
  }
  auto name = dns::normalize_name(domain);
  if (!name) co_return fail(fmt::format("lookup {}: {}", domain, name.error()));
  ExchangeOptions o;
  o.metadata = lo.metadata;
  o.server = lo.server;
  o.strategy = lo.strategy;
  o.disable_cache = lo.disable_cache;
  o.for_lookup = true;
  o.timeout = lo.timeout.count() > 0 ? lo.timeout : timeout_;
  std::string_view strategy = !lo.strategy.empty() ? std::string_view(lo.strategy) : std::string_view(strategy_);
  std::vector<ip_address> out;
  std::string error;
  if (strategy == "ipv4_only" || strategy == "ipv6_only") {
    auto r = co_await lookup_type(*name, strategy == "ipv4_only" ? dns::kA : dns::kAAAA, o);
    if (!r) co_return fail(fmt::format("lookup {}: {}", domain, r.error()));
    out = std::move(*r);
  } else {
    using namespace asio::experimental::awaitable_operators;
    auto [a, aaaa] = co_await (lookup_type(*name, dns::kA, o) && lookup_type(*name, dns::kAAAA, o));
    if (!a && !aaaa) co_return fail(fmt::format("lookup {}: {}", domain, a.error()));
    if (a) out = std::move(*a);
    if (aaaa) out.insert(out.end(), aaaa->begin(), aaaa->end());
    if (out.empty() && !a) co_return fail(fmt::format("lookup {}: {}", domain, a.error()));
  }
  apply_strategy(out, strategy);
  if (out.empty()) co_return fail(fmt::format("lookup {}: no address", domain));
  co_return out;
}

task<std::optional<std::string>> DnsRouter::answer(std::string_view wire, const Metadata& metadata) {
  auto query = dns::parse(wire);
  auto reply_with = [](dns::Message reply) -> std::optional<std::string> {
    auto out = dns::serialize(reply);
    if (!out) return std::nullopt;
    return std::move(*out);
  };
  if (!query) {
    if (wire.size() < 12) co_return std::nullopt;
    dns::Message bare;
    bare.id = static_cast<uint16_t>(static_cast<uint8_t>(wire[0]) << 8 | static_cast<uint8_t>(wire[1]));
    bare.recursion_desired = (static_cast<uint8_t>(wire[2]) & 0x01) != 0;
    ctx_->logger().debug("dns: malformed query: {}", query.error());
    co_return reply_with(dns::make_reply(bare, dns::kFormErr));
  }
  if (query->response) co_return std::nullopt;
  if (query->opcode != 0) co_return reply_with(dns::make_reply(*query, dns::kNotImp));
  if (query->questions.size() != 1 || !dns::normalize_name(query->questions.front().name)) {
    co_return reply_with(dns::make_reply(*query, dns::kFormErr));
  }
  ExchangeOptions o;
  o.metadata = &metadata;
  o.timeout = timeout_;
  auto answer = co_await exchange(*query, o);
  if (!answer) {
    ctx_->logger().error("dns: {}", answer.error());
    co_return reply_with(dns::make_reply(*query, dns::kServFail));
  }
  // The client's own EDNS record is answered with ours: the reply must fit what it can take over UDP.
  dns::Message reply = std::move(*answer);
  bool edns = std::any_of(query->additional.begin(), query->additional.end(), [](const dns::Record& r) { return r.type == dns::kOPT; });
  if (edns) {
    dns::Record opt;
    opt.type = dns::kOPT;
    opt.klass = 1232;
    reply.additional.push_back(std::move(opt));
  }
  auto out = dns::serialize(reply);
  if (!out) {
    ctx_->logger().error("dns: {}", out.error());
    co_return reply_with(dns::make_reply(*query, dns::kServFail));
  }
  co_return std::move(*out);
}

Status DnsRouter::start(Stage stage, CloseList& closers) {
  for (const auto& t : transports_) {
    auto s = t->start(stage, closers);
    if (!s) return fail(fmt::format("DNS server \"{}\": {}", t->tag(), s.error()));
  }
  // The cache file opened at "initialize"; fake mappings and DNS answers of the last run come back
  // before any listener takes connections, and new ones are written in the background.
  bool keep_answers = !disable_cache_ && cache_.capacity() > 0;
  if (stage == Stage::start && (!fake_stores_.empty() || keep_answers)) {
    if (auto cache = ctx_->cache_file()) {
      auto writer = std::make_shared<CacheWriter>();
      writer->cache = cache;
      writer->answer_limit = cache_.capacity();
      if (!fake_stores_.empty()) {
        for (const auto& [address, domain] : cache->load_fake_ips()) {
          boost::system::error_code ec;
          auto a = asio::ip::make_address(address, ec);
          if (ec) continue;
          for (const auto& s : fake_stores_) s->restore(a, domain);
        }
        for (const auto& s : fake_stores_) {
          s->on_allocate([writer](const ip_address& a, const std::string& domain) { writer->add_fake_ip(a.to_string(), domain); });
        }
      }
      if (keep_answers && cache->stores_dns()) {
        restore_answers(*cache);
        cache_.on_put([writer](const std::string& key, const dns::Message& answer, uint32_t ttl) {
          writer->add_answer({key, answer, std::chrono::system_clock::now() + std::chrono::seconds(ttl)});
        });
      }
      cache_writer_ = std::move(writer);
    }
  }
  if (stage == Stage::initialize) {
    for (size_t i = 0; i < rules_.size(); ++i) {
      if (auto s = rules_[i].rule->start(); !s) return fail(fmt::format("dns.rules[{}]: {}", i, s.error()));
    }
  }
  return {};
}

// Rows of the cache file are not trusted: each must parse as a DNS answer to the question its key
// names, with a TTL, or it is skipped.
void DnsRouter::restore_answers(CacheFile& cache) {
  auto now = std::chrono::system_clock::now();
  size_t restored = 0;
  for (const auto& row : cache.load_dns_answers(cache_.capacity())) {
    auto m = dns::parse(row.message);
    if (!m || !m->response || m->truncated || m->questions.size() != 1 ||
        (m->rcode != dns::kNoError && m->rcode != dns::kNxDomain)) {
      continue;
    }
    auto name = dns::normalize_name(m->questions.front().name);
    if (!name) continue;
    std::string question = question_key(*name, m->questions.front());
    bool key_fits = row.key == question || (row.key.size() > question.size() && row.key.ends_with("|" + question));
    auto ttl = dns::min_ttl(*m);
    if (!key_fits || !ttl || *ttl == 0) continue;
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(row.expires - now);
    if (remaining.count() <= 0) continue;
    cache_.restore(row.key, *m, *ttl, remaining);
    ++restored;
  }
  if (restored > 0) ctx_->logger().debug("dns: {} cached answers restored", restored);
}

void DnsRouter::CacheWriter::add_fake_ip(std::string address, std::string domain) {
  std::lock_guard lock(mu);
  fake_ips.emplace_back(std::move(address), std::move(domain));
  schedule();
}

void DnsRouter::CacheWriter::add_answer(Answer answer) {
  std::lock_guard lock(mu);
  answers.push_back(std::move(answer));
  schedule();
}

void DnsRouter::CacheWriter::schedule() {
  if (scheduled) return;
  scheduled = true;
  asio::post(blocking_pool(), [self = shared_from_this()] { self->flush(); });
}

void DnsRouter::CacheWriter::flush() {
  std::lock_guard writing(write_mu);
  for (;;) {
    std::vector<std::pair<std::string, std::string>> fakes;
    std::vector<Answer> batch;
    {
      std::lock_guard lock(mu);
      if (fake_ips.empty() && answers.empty()) {
        scheduled = false;
        return;
      }
      fakes.swap(fake_ips);
      batch.swap(answers);
    }
    auto c = cache.lock();
    if (!c) continue;
    for (const auto& [address, domain] : fakes) (void)c->store_fake_ip(address, domain);
    std::vector<CacheFile::SavedDnsAnswer> rows;
    rows.reserve(batch.size());
    for (auto& a : batch) {
      auto wire = dns::serialize(a.message);
      if (wire) rows.push_back({std::move(a.key), std::move(*wire), a.expires});
    }
    (void)c->store_dns_answers(rows, answer_limit);
  }
}

Status DnsRouter::close() {
  // Mappings and answers not yet written go to the cache file before it closes (it closes after DNS).
  if (cache_writer_) {
    cache_.on_put(nullptr);
    cache_writer_->flush();
  }
  for (const auto& r : rules_) (void)r.rule->close();
  for (const auto& t : transports_) (void)t->close();
  return {};
}

// ---- hijacked DNS ----

task<void> serve_dns_stream(ServiceContext& ctx, Stream& client, std::string buf, const Metadata& metadata) {
  char tmp[4096];
  try {
    for (;;) {
      while (buf.size() < 2 ||
             buf.size() < 2 + (static_cast<size_t>(static_cast<uint8_t>(buf[0])) << 8 | static_cast<uint8_t>(buf[1]))) {
        size_t n = co_await client.read_some(asio::buffer(tmp));
        if (n == 0) co_return;
        buf.append(tmp, n);
      }
      size_t len = static_cast<size_t>(static_cast<uint8_t>(buf[0])) << 8 | static_cast<uint8_t>(buf[1]);
      std::string query = buf.substr(2, len);
      buf.erase(0, 2 + len);
      auto reply = co_await ctx.dns().answer(query, metadata);
      if (!reply) co_return;
      std::string out;
      out.push_back(static_cast<char>(reply->size() >> 8));
      out.push_back(static_cast<char>(reply->size() & 0xFF));
      out += *reply;
      co_await client.write_all(asio::buffer(out));
    }
  } catch (const boost::system::system_error&) {
  }
}

namespace {

// Queries go in through send, answers come out of receive in the order they were found. Each query is
// answered by a task of its own, so a slow server never holds up the queries behind it.
class DnsHijackConn final : public PacketConn {
 public:
  DnsHijackConn(ServiceContext& ctx, Metadata metadata, asio::any_io_executor ex)
      : state_(std::make_shared<State>(ex)), ctx_(ctx), metadata_(std::move(metadata)) {}
  ~DnsHijackConn() override { close(); }

  task<std::pair<size_t, Destination>> receive(asio::mutable_buffer buffer) override {
    auto st = state_;
    while (st->answers.empty()) {
      if (st->closed) throw boost::system::system_error(asio::error::operation_aborted);
      st->wake.expires_at(std::chrono::steady_clock::time_point::max());
      co_await st->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    auto [data, from] = std::move(st->answers.front());
    st->answers.pop_front();
    size_t n = std::min(buffer.size(), data.size());
    std::memcpy(buffer.data(), data.data(), n);
    co_return std::pair{n, from};
  }

  task<void> send(asio::const_buffer buffer, const Destination& to) override {
    auto st = state_;
    if (st->closed || st->pending >= 64) co_return;  // a flood of queries is dropped like lost datagrams
    ++st->pending;
    std::string query(static_cast<const char*>(buffer.data()), buffer.size());
    auto work = [](std::shared_ptr<State> st, ServiceContext& ctx, Metadata m, std::string q, Destination to) -> task<void> {
      auto reply = co_await ctx.dns().answer(q, m);
      --st->pending;
      if (st->closed || !reply) co_return;
      st->answers.emplace_back(std::move(*reply), to);
      st->wake.cancel();
    };
    asio::co_spawn(st->wake.get_executor(), work(st, ctx_, metadata_, std::move(query), to), asio::detached);
    co_return;
  }

  void close() override {
    state_->closed = true;
    state_->wake.cancel();
  }

 private:
  struct State {
    explicit State(const asio::any_io_executor& ex) : wake(ex) {}
    asio::steady_timer wake;
    std::deque<std::pair<std::string, Destination>> answers;
    size_t pending = 0;
    bool closed = false;
  };
  std::shared_ptr<State> state_;
  ServiceContext& ctx_;
  Metadata metadata_;
};

}  // namespace

PacketConnPtr make_dns_hijack_conn(ServiceContext& ctx, const Metadata& metadata, asio::any_io_executor ex) {
  return std::make_unique<DnsHijackConn>(ctx, metadata, std::move(ex));
}

}  // namespace zv::engine
