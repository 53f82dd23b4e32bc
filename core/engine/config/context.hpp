// The service context: what every component of one engine instance can reach (logger, registries,
// router, DNS, outbounds, tracked connections, cache file) plus named values that additions to the
// engine carry through construction.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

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
  [[nodiscard]] Resolver* resolver() { return resolver_; }
  [[nodiscard]] OutboundManager& outbounds() { return *outbounds_; }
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
  Resolver* resolver_ = nullptr;
  OutboundManager* outbounds_ = nullptr;
  ConnectionRegistry* connections_ = nullptr;
  ProcessFinder* process_finder_ = nullptr;
  const RuleSetLookup* rule_sets_ = nullptr;
  std::shared_ptr<CacheFile> cache_file_;
  std::shared_ptr<IoGuard> io_guard_ = std::make_shared<IoGuard>();
};

}  // namespace zv::engine
