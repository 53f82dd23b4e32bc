// Route rules: default rules (every present condition must hold; values of one condition are
// alternatives) and logical and/or rules, each with an action. Rules are objects behind an interface
// so additions can wrap or replace them in the router's list.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/component.hpp"
#include "engine/options.hpp"

namespace zv::engine {

class ServiceContext;

enum class ActionKind { route, reject, hijack_dns, sniff, resolve };

struct RuleAction {
  ActionKind kind = ActionKind::route;
  std::string outbound_tag;
  Outbound* outbound = nullptr;  // set when the router starts
  bool drop = false;             // reject by dropping instead of refusing
  std::vector<std::string> sniffers;
  Duration timeout{};
  std::string server;
  std::string strategy;
};

class Rule {
 public:
  virtual ~Rule() = default;
  [[nodiscard]] virtual bool match(Metadata& metadata) const = 0;
  // Rules that must wait (a DNS look-up) say so; the router then awaits match_async instead.
  [[nodiscard]] virtual bool needs_async() const { return false; }
  virtual task<bool> match_async(Metadata& metadata) { co_return match(metadata); }
  [[nodiscard]] virtual RuleAction& action() = 0;
  [[nodiscard]] virtual std::string to_string() const = 0;
  [[nodiscard]] virtual std::string type() const = 0;
  virtual Status start() { return {}; }
  virtual Status close() { return {}; }
};

using RulePtr = std::shared_ptr<Rule>;

// Builds a rule from its options; fails on an invalid condition (bad CIDR, regular expression, range).
[[nodiscard]] Result<RulePtr> build_rule(const RuleOptions& options);
// The action record of options (outbound looked up later).
[[nodiscard]] RuleAction build_action(const RuleActionOptions& options);

}  // namespace zv::engine
