// The service context: what every component of one engine instance can reach (logger, registries,
// router, DNS, outbounds, tracked connections, cache file) plus named values that additions to the
// engine carry through construction.
//
// Parts of the engine need at run time what folders above them build: DNS servers and rule-set
// downloads dial through outbound detours, the router looks up outbounds and asks DNS. They reach
// them through the narrow interfaces below, which the context hands out and the higher folders
// implement, so no header of a lower folder names a higher one.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/blocking.hpp"
#include "engine/base/log.hpp"
#include "engine/config/options.hpp"
#include "engine/config/registry.hpp"

namespace zv::engine {

class Router;
class DnsRouter;
class Resolver;
class OutboundManager;
class ConnectionRegistry;
class ProcessFinder;
class RuleSetLookup;

struct LookupOptions {
  std::string server;    // transport tag, bypassing the rules; empty = the rules choose
  std::string strategy;  // as in DomainResolverOptions; empty = `dns.strategy`
  Duration timeout{};  // zero = `dns.timeout` (10 s when unset)
  bool disable_cache = false;
  const Metadata* metadata = nullptr;  // the connection the look-up is for, when there is one (rules see it)
};

// Resolving a domain through the engine's DNS, as additions (the Clash resolve rule) use it. The
// addresses come back ordered by the strategy; an answer without addresses is an error.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual task<Result<std::vector<ip_address>>> lookup(const std::string& domain, const LookupOptions& options) = 0;
};

// What the router asks of DNS besides look-ups: whether a server tag exists and the domains behind fake
// addresses. The DNS router implements it.
class DnsService : public Resolver {
 public:
  [[nodiscard]] virtual bool has_server(std::string_view tag) const = 0;
  // Whether the address lies in a fake range.
  [[nodiscard]] virtual bool is_fake(const ip_address& a) const = 0;
  // The domain behind a fake address; none when the address is not one or its mapping is gone.
  [[nodiscard]] virtual std::optional<std::string> fake_domain(const ip_address& a) const = 0;
};

// Outbounds by tag, for those below the outbound manager that route or dial through one.
class OutboundLookup {
 public:
  virtual ~OutboundLookup() = default;
  [[nodiscard]] virtual Outbound* find(std::string_view tag) const = 0;
  [[nodiscard]] virtual Outbound& default_outbound() const = 0;
};

// Connections made the way dialer options say: through the detour outbound, bound to an interface,
// names resolved by the chosen DNS server, with fast open and the connect deadline.
class NetworkDialer {
 public:
  virtual ~NetworkDialer() = default;
  // Looks up the detour outbound; called at the "start" stage when every outbound exists.
  virtual Status resolve() = 0;
  virtual task<Result<StreamPtr>> dial_tcp(const Metadata& metadata, const Destination& to) = 0;
  virtual task<Result<PacketConnPtr>> listen_udp(const Metadata& metadata) = 0;
  [[nodiscard]] virtual const DialerOptions& options() const = 0;
};

using DialerFactory = std::function<std::unique_ptr<NetworkDialer>(ServiceContext&, const DialerOptions&)>;

inline constexpr std::string_view kEngineVersion = "1.15.0";

// Timing and sizing of the data path. Tests shorten the timeouts.
struct EngineTuning {
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(15);
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds tcp_idle_timeout = std::chrono::minutes(30);
  std::chrono::nanoseconds half_close_timeout = std::chrono::minutes(1);
  std::chrono::nanoseconds udp_timeout = std::chrono::minutes(5);
  std::chrono::nanoseconds sniff_timeout = std::chrono::milliseconds(300);
  size_t relay_buffer = 256 * 1024;  // the most a relayed stream's buffer grows to while reads fill it
  size_t max_header_bytes = 64 * 1024;
  unsigned threads = 0;  // 0 = up to 4, by the number of processors
};

struct DeprecationNote {
  std::string name;
  std::string description;
  std::string deprecated_version;
  std::string scheduled_version;
  std::string env_name;
  std::string migration_link;
};

class DeprecationReporter {
 public:
  virtual ~DeprecationReporter() = default;
  virtual void report_deprecated(const DeprecationNote& note) = 0;
};

// Logs each note once, as a warning.
class StandardDeprecationReporter final : public DeprecationReporter {
 public:
  explicit StandardDeprecationReporter(Logger& log) : log_(log) {}
  void report_deprecated(const DeprecationNote& note) override;

 private:
  Logger& log_;
  std::mutex mu_;
  std::set<std::string> seen_;
};

// A downloaded rule set as the cache file keeps it: the bytes as served, where from, when they were
// last confirmed fresh, and the validator the server sent with them.
struct SavedRuleSet {
  std::string url;
  std::string content;
  std::chrono::system_clock::time_point updated;
  std::string etag;
};

// Persistent state kept between runs: downloaded rule sets, and what groups and the controller remember.
class CacheFile : public Lifecycle {
 public:
  virtual std::optional<SavedRuleSet> load_rule_set(const std::string& tag) = 0;
  virtual Status store_rule_set(const std::string& tag, const SavedRuleSet& set) = 0;
  virtual std::string load_selected(const std::string& group) = 0;
  virtual Status store_selected(const std::string& group, const std::string& selected) = 0;
  virtual std::string load_mode() = 0;
  virtual Status store_mode(const std::string& mode) = 0;
  virtual std::optional<bool> load_group_expand(const std::string& group) = 0;
  virtual Status store_group_expand(const std::string& group, bool expand) = 0;
  // Fake addresses handed out (`store_fakeip`), as (address, domain) in the order they were stored,
  // so a client still holding an address from an earlier run reaches its domain.
  virtual std::vector<std::pair<std::string, std::string>> load_fake_ips() { return {}; }
  virtual Status store_fake_ip(const std::string& address, const std::string& domain) {
    (void)address;
    (void)domain;
    return {};
  }
  // DNS answers (`store_dns`): a restarted engine answers from them while they are valid. Rows come back
  // as written and must be checked by the reader; `expires` is wall-clock time.
  struct SavedDnsAnswer {
    std::string key;
    std::string message;  // wire form
    std::chrono::system_clock::time_point expires;
  };
  [[nodiscard]] virtual bool stores_dns() const { return false; }
  // The still-valid answers, most recently stored last, at most `limit`; expired ones are dropped.
  virtual std::vector<SavedDnsAnswer> load_dns_answers(size_t limit) {
    (void)limit;
    return {};
  }
  // Keeps the answers (replacing those of the same keys) and then only the `limit` newest valid ones.
  virtual Status store_dns_answers(const std::vector<SavedDnsAnswer>& answers, size_t limit) {
    (void)answers;
    (void)limit;
    return {};
  }
};

// What a caller hands to engine construction: the registries, the deprecation reporter and values that
// additions want to find again in the service context.
struct CreateContext {
  std::shared_ptr<Registries> registries;
  std::shared_ptr<DeprecationReporter> deprecation;  // standard reporter when empty
  std::map<std::string, std::any> values;
  EngineTuning tuning;
};

class ServiceContext {
 public:
  ServiceContext(CreateContext create, Logger& log, asio::io_context& io)
      : create_(std::move(create)), log_(log), io_(io) {}

  [[nodiscard]] Logger& logger() { return log_; }
  // The first event loop (listeners, timers of services).
  [[nodiscard]] asio::io_context& io() { return io_; }
  // Event loops take turns serving new connections; each runs on its own thread, so a connection's
  // handlers never need a strand.
  [[nodiscard]] asio::io_context& next_io() {
    if (workers_.empty()) return io_;
    return *workers_[next_.fetch_add(1, std::memory_order_relaxed) % workers_.size()];
  }
  [[nodiscard]] const Registries& registries() const { return *create_.registries; }
  [[nodiscard]] DeprecationReporter& deprecation() { return *create_.deprecation; }
  [[nodiscard]] const EngineTuning& tuning() const { return create_.tuning; }
  [[nodiscard]] std::map<std::string, std::any>& values() { return create_.values; }
  [[nodiscard]] const Options& options() const { return *options_; }

  [[nodiscard]] Router& router() { return *router_; }
  [[nodiscard]] DnsRouter& dns() { return *dns_; }
  [[nodiscard]] bool has_dns() const { return dns_ != nullptr; }
  // Domain look-ups through the engine's DNS (servers, rules, cache, strategy) for additions; null
  // before the DNS router exists.
  [[nodiscard]] Resolver* resolver() { return dns_service_; }
  [[nodiscard]] DnsService& dns_service() { return *dns_service_; }
  [[nodiscard]] OutboundManager& outbounds() { return *outbounds_; }
  [[nodiscard]] const OutboundLookup& outbound_lookup() const { return *outbound_lookup_; }
  // A dialer for `options`; its detour is looked up when it is resolved at start.
  [[nodiscard]] std::unique_ptr<NetworkDialer> make_dialer(const DialerOptions& options) {
    return dialer_factory_(*this, options);
  }
  [[nodiscard]] ConnectionRegistry& connections() { return *connections_; }
  [[nodiscard]] ProcessFinder* process_finder() { return process_finder_; }
  // The rule sets of `route.rule_set`, for rules that name them.
  [[nodiscard]] const RuleSetLookup* rule_sets() const { return rule_sets_; }
  [[nodiscard]] const std::shared_ptr<IoGuard>& io_guard() const { return io_guard_; }
  // The cache file service; additions may replace it with a wrapper.
  [[nodiscard]] const std::shared_ptr<CacheFile>& cache_file() const { return cache_file_; }
  void set_cache_file(std::shared_ptr<CacheFile> c) { cache_file_ = std::move(c); }

 private:
  friend class Engine;
  CreateContext create_;
  Logger& log_;
  asio::io_context& io_;
  std::vector<asio::io_context*> workers_;
  std::atomic<size_t> next_{0};
  const Options* options_ = nullptr;
  Router* router_ = nullptr;
  DnsRouter* dns_ = nullptr;
  DnsService* dns_service_ = nullptr;
  OutboundManager* outbounds_ = nullptr;
  const OutboundLookup* outbound_lookup_ = nullptr;
  DialerFactory dialer_factory_;
  ConnectionRegistry* connections_ = nullptr;
  ProcessFinder* process_finder_ = nullptr;
  const RuleSetLookup* rule_sets_ = nullptr;
  std::shared_ptr<CacheFile> cache_file_;
  std::shared_ptr<IoGuard> io_guard_ = std::make_shared<IoGuard>();
};

// The time a dial may take, from the dialer's own option or the engine's default.
[[nodiscard]] inline std::chrono::nanoseconds dial_timeout(const ServiceContext& ctx, const DialerOptions& options) {
  return options.connect_timeout.count() > 0 ? options.connect_timeout : ctx.tuning().connect_timeout;
}

}  // namespace zv::engine
