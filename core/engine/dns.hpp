// Name resolution for the engine: DNS transports by tag and the look-up call that rules, dialers and the
// core's additions use. Without a `dns` section the system resolver ("local") answers.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/blocking.hpp"
#include "engine/component.hpp"
#include "engine/decode.hpp"
#include "engine/options.hpp"

namespace zv::engine {

class ServiceContext;

struct LookupOptions {
  std::string server;    // transport tag; empty = the default transport
  std::string strategy;  // as in DomainResolverOptions
  Duration timeout = std::chrono::seconds(10);
};

class DnsRouter : public Lifecycle {
 public:
  // Builds the transports of `options` (or the local one alone when there is none).
  static Result<std::shared_ptr<DnsRouter>> create(ServiceContext& ctx, const std::optional<DnsOptions>& options);

  task<Result<std::vector<ip_address>>> lookup(const std::string& domain, const LookupOptions& options);
  [[nodiscard]] DnsTransport* transport(std::string_view tag) const;
  Status start(Stage stage, CloseList& closers) override;
  Status close() override;

 private:
  std::vector<std::shared_ptr<DnsTransport>> transports_;
  DnsTransport* default_ = nullptr;
  std::string strategy_;
};

// The system resolver (getaddrinfo) as a transport.
class LocalTransport final : public DnsTransport {
 public:
  LocalTransport(ServiceContext& ctx, std::string tag);
  task<Result<std::vector<ip_address>>> lookup(const std::string& domain, std::string_view strategy) override;

 private:
  std::shared_ptr<IoGuard> guard_;
};

// Orders or filters addresses by a domain strategy.
void apply_strategy(std::vector<ip_address>& addresses, std::string_view strategy);

}  // namespace zv::engine
