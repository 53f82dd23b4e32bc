// The router walks the rule list in order for each new connection. Actions that do not end routing
// (sniff, resolve) change the metadata and the walk goes on; route and reject end it; without a match
// the default outbound (`route.final`, else the first outbound) is used. The rule list may be replaced
// by position before the engine starts, which is how additions wrap rules.
#pragma once

#include <memory>
#include <vector>

#include "engine/config/component.hpp"
#include "engine/base/connection.hpp"
#include "engine/route/rule.hpp"

namespace zv::engine {

class ServiceContext;
class ProcessFinder;

// Reads the first bytes of a connection for the sniff action.
class Sniffer {
 public:
  virtual ~Sniffer() = default;
  virtual task<void> sniff(Metadata& metadata, const std::vector<std::string>& sniffers, Duration timeout) = 0;
};

struct RouteDecision {
  // hijack_dns: the engine answers the connection's DNS itself (no outbound).
  enum class Kind { route, reject, hijack_dns } kind = Kind::route;
  Outbound* outbound = nullptr;
  RulePtr rule;  // null when the default outbound was used (or a fake address had no domain)
  bool drop = false;
};

// How a connection routed by `d` is listed: its chain, and the rule that decided, or "final" with the
// default outbound's tag as the payload. Every inbound path lists its connections through this.
[[nodiscard]] TrackedConnection::Route listed_route(const Metadata& m, const RouteDecision& d);

class Router : public Lifecycle {
 public:
  static Result<std::shared_ptr<Router>> create(ServiceContext& ctx, const std::optional<RouteOptions>& options);

  [[nodiscard]] const std::vector<RulePtr>& rules() const { return rules_; }
  void replace_rule(size_t index, RulePtr rule) { rules_.at(index) = std::move(rule); }
  [[nodiscard]] bool find_process() const { return find_process_; }
  // Trackers see every routed connection, packet connection and flow.
  void add_tracker(std::shared_ptr<ConnectionTracker> tracker);

  task<RouteDecision> route(Metadata& metadata, Sniffer* sniffer);
  Status start(Stage stage, CloseList& closers) override;
  Status close() override;

 private:
  Status resolve_action(RuleAction& a);
  ServiceContext* ctx_ = nullptr;
  std::vector<RulePtr> rules_;
  bool find_process_ = false;
  std::string mode_;
};

}  // namespace zv::engine
