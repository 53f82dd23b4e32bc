// Name resolution for the engine. The DNS router owns the configured servers (transports by tag), walks
// `dns.rules` for every question (route to a server, or answer with a predefined rcode), keeps one
// answer cache with TTLs, applies the domain strategies, and serves the questions the route action
// `hijack-dns` intercepts. Without a `dns` section the system resolver ("local") answers.
//
// Two ways in: `lookup` turns a domain into addresses (dialers, the resolve action, the core's
// additions through the `Resolver` interface), `answer` turns a client's DNS message into a reply.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/base/blocking.hpp"
#include "engine/config/component.hpp"
#include "engine/config/context.hpp"
#include "engine/config/decode.hpp"
#include "engine/base/dns_message.hpp"
#include "engine/config/options.hpp"
#include "engine/route/rule.hpp"

namespace zv::engine {

class ServiceContext;
class CacheFile;

// Answers kept until their TTL runs out, least recently used dropped first.
class DnsCache {
 public:
  explicit DnsCache(size_t capacity = 4096) : capacity_(capacity) {}
  // The stored answer with TTLs lowered by the time it was kept; none when absent or expired.
  std::optional<dns::Message> get(const std::string& key);
  void put(const std::string& key, const dns::Message& answer, uint32_t ttl);
  // Puts back an answer of an earlier run with `remaining` of its `ttl` left (no more than the TTL).
  void restore(const std::string& key, const dns::Message& answer, uint32_t ttl, std::chrono::milliseconds remaining);
  // Called with every answer `put` keeps (outside the cache's lock), to keep it in the cache file.
  void on_put(std::function<void(const std::string&, const dns::Message&, uint32_t)> sink);
  void clear();
  [[nodiscard]] size_t size() const;
  [[nodiscard]] size_t capacity() const { return capacity_; }

 private:
  void insert(const std::string& key, const dns::Message& answer, std::chrono::steady_clock::time_point stored,
              std::chrono::steady_clock::time_point expires);
  struct Entry {
    dns::Message answer;
    std::chrono::steady_clock::time_point stored, expires;
    std::list<std::string>::iterator order;
  };
  mutable std::mutex mu_;
  size_t capacity_;
  std::list<std::string> order_;  // most recent first
  std::unordered_map<std::string, Entry> entries_;
  std::function<void(const std::string&, const dns::Message&, uint32_t)> sink_;
};

// Fake addresses handed out per domain from configured ranges, and the way back on connect.
class FakeIpStore {
 public:
  // Ranges as prefixes ("198.18.0.0/15", "fc00::/18"); either may be empty.
  static Result<std::shared_ptr<FakeIpStore>> create(const std::string& inet4_range, const std::string& inet6_range);
  // The address of `domain` in that family (the same one while the mapping lives); none when the
  // family has no range.
  std::optional<ip_address> allocate(const std::string& domain, bool v6);
  [[nodiscard]] std::optional<std::string> domain(const ip_address& a) const;
  [[nodiscard]] bool contains(const ip_address& a) const;
  // Puts back a mapping of an earlier run (ignored when the address is outside the ranges); new
  // allocations continue after the restored ones.
  void restore(const ip_address& a, const std::string& domain);
  // Called with every new mapping (outside the store's lock), to keep it.
  void on_allocate(std::function<void(const ip_address&, const std::string&)> sink);

 private:
  using U128 = unsigned __int128;
  struct Pool {
    bool enabled = false;
    bool v6 = false;
    U128 base = 0;
    U128 count = 0;  // usable addresses (capped)
    U128 next = 0;
    U128 prefix_mask = 0;
    int prefix = 0;
  };
  [[nodiscard]] static U128 to_int(const ip_address& a);
  [[nodiscard]] static ip_address from_int(U128 v, bool v6);
  mutable std::mutex mu_;
  Pool v4_, v6_;
  std::unordered_map<std::string, ip_address> v4_by_domain_, v6_by_domain_;
  std::map<ip_address, std::string> by_address_;
  std::function<void(const ip_address&, const std::string&)> sink_;
};

class DnsRouter : public Lifecycle, public DnsService {
 public:
  // Builds the transports of `options` (or the local one alone when there is none).
  static Result<std::shared_ptr<DnsRouter>> create(ServiceContext& ctx, const std::optional<DnsOptions>& options);
  // Builds `dns.rules`; called once the rule sets they may name exist.
  Status build_rules(const std::optional<DnsOptions>& options);

  task<Result<std::vector<ip_address>>> lookup(const std::string& domain, const LookupOptions& options) override;
  [[nodiscard]] bool has_server(std::string_view tag) const override { return transport(tag) != nullptr; }
  // The reply to a client's DNS message (hijacked DNS): FORMERR for a malformed question, SERVFAIL when
  // no server answered; none when not even a header could be read.
  task<std::optional<std::string>> answer(std::string_view wire, const Metadata& metadata);

  [[nodiscard]] DnsTransport* transport(std::string_view tag) const;
  // The domain behind a fake address; none when the address is not one or its mapping is gone.
  [[nodiscard]] std::optional<std::string> fake_domain(const ip_address& a) const override;
  // Whether the address lies in a fake range.
  [[nodiscard]] bool is_fake(const ip_address& a) const override;
  [[nodiscard]] DnsCache& cache() { return cache_; }

  Status start(Stage stage, CloseList& closers) override;
  Status close() override;

 private:
  struct DnsRule {
    RulePtr rule;
    DnsRuleActionOptions action;
    DnsTransport* transport = nullptr;
    uint8_t rcode = 0;
  };
  struct Route {
    DnsTransport* transport = nullptr;
    std::string strategy;
    bool disable_cache = false;
    std::optional<uint32_t> rewrite_ttl;
    std::string client_subnet;
  };
  struct ExchangeOptions {
    const Metadata* metadata = nullptr;
    std::string server;
    std::string strategy;
    bool disable_cache = false;
    bool for_lookup = false;  // the engine's own look-ups never get fake addresses
    Duration timeout = std::chrono::seconds(10);
  };

  task<Result<dns::Message>> exchange(const dns::Message& query, const ExchangeOptions& options);
  // `accept`, when set, judges the answer (cached or fresh) before it is kept in the cache: one it
  // refuses is an error and is not cached, so the next rule's server is asked in its place.
  using AnswerCheck = std::function<bool(const dns::Message&)>;
  task<Result<dns::Message>> exchange_via(const dns::Message& query, const Route& route, Duration timeout,
                                          const AnswerCheck& accept = {});
  task<Result<std::vector<ip_address>>> lookup_type(const std::string& name, uint16_t type, const ExchangeOptions& o);

  // Writes new fake mappings and DNS answers to the cache file off the event loops, in order.
  struct CacheWriter : std::enable_shared_from_this<CacheWriter> {
    struct Answer {
      std::string key;
      dns::Message message;
      std::chrono::system_clock::time_point expires;
    };
    std::mutex mu;
    std::mutex write_mu;  // held while writing, so a flush at close waits for one under way
    std::vector<std::pair<std::string, std::string>> fake_ips;
    std::vector<Answer> answers;
    size_t answer_limit = 0;  // rows kept in the file: the size of the memory cache
    bool scheduled = false;
    std::weak_ptr<CacheFile> cache;
    void add_fake_ip(std::string address, std::string domain);
    void add_answer(Answer answer);
    void schedule();  // with `mu` held
    void flush();
  };
  void restore_answers(CacheFile& cache);

  ServiceContext* ctx_ = nullptr;
  std::shared_ptr<CacheWriter> cache_writer_;
  std::vector<std::shared_ptr<DnsTransport>> transports_;
  std::vector<DnsRule> rules_;
  std::vector<std::shared_ptr<FakeIpStore>> fake_stores_;
  DnsTransport* default_ = nullptr;
  std::string strategy_;
  Duration timeout_ = std::chrono::seconds(10);
  bool disable_cache_ = false;
  bool independent_cache_ = false;
  DnsCache cache_;
};

// The system resolver (getaddrinfo) as a transport: A and AAAA questions only.
class LocalTransport final : public DnsTransport {
 public:
  LocalTransport(ServiceContext& ctx, std::string tag);
  task<Result<dns::Message>> exchange(const dns::Message& query) override;

 private:
  std::shared_ptr<IoGuard> guard_;
};

// Hands out addresses from the fake ranges instead of asking anyone.
class FakeIpTransport final : public DnsTransport {
 public:
  FakeIpTransport(std::string tag, std::shared_ptr<FakeIpStore> store)
      : DnsTransport("fakeip", std::move(tag)), store_(std::move(store)) {}
  task<Result<dns::Message>> exchange(const dns::Message& query) override;
  [[nodiscard]] const std::shared_ptr<FakeIpStore>& store() const { return store_; }

 private:
  std::shared_ptr<FakeIpStore> store_;
};

// Orders or filters addresses by a domain strategy.
void apply_strategy(std::vector<ip_address>& addresses, std::string_view strategy);

// Serves DNS over a stream the router hijacked (two-byte length before each message) until the client
// ends it. `prefix` holds bytes already read from it.
task<void> serve_dns_stream(ServiceContext& ctx, Stream& client, std::string prefix, const Metadata& metadata);
// A packet connection that answers the DNS messages sent into it (hijacked UDP DNS); used only from
// the executor `ex`.
[[nodiscard]] PacketConnPtr make_dns_hijack_conn(ServiceContext& ctx, const Metadata& metadata, asio::any_io_executor ex);

// The network transports (udp, tcp, tls, https, quic, h3, dhcp), fakeip and local.
void register_dns_transports(Registries& r);

struct H3Response;
// What a DNS over QUIC server sends back on a query's stream (two-byte length, the message), read to
// its end; and the answer in a DNS over HTTP/3 response. Errors say what the server got wrong.
task<Result<dns::Message>> read_dns_over_quic_answer(Stream& s);
[[nodiscard]] Result<dns::Message> dns_over_http3_answer(const H3Response& r);

}  // namespace zv::engine
