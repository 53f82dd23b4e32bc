// Route rules: default rules (every present condition must hold; values of one condition are
// alternatives) and logical and/or rules, each with an action. Rules are objects behind an interface
// so additions can wrap or replace them in the router's list.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "engine/config/component.hpp"
#include "engine/config/options.hpp"

namespace zv::engine {

class ServiceContext;
class RuleSet;
struct RuleSetDocument;

// Finds rule sets by tag for the `rule_set` condition (route and DNS rules alike).
class RuleSetLookup {
 public:
  virtual ~RuleSetLookup() = default;
  [[nodiscard]] virtual std::shared_ptr<RuleSet> find_rule_set(std::string_view tag) const = 0;
};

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
  // Matching as a rule inside a rule set: with `ip_cidr_match_source`, address conditions test the
  // source address instead of the destination.
  [[nodiscard]] virtual bool match_in_set(Metadata& metadata, bool ip_cidr_match_source) const {
    (void)ip_cidr_match_source;
    return match(metadata);
  }
  // As a DNS rule, where address conditions (`ip_cidr`, `ip_is_private`, `ip_version`) judge the
  // answer's addresses and must hold together with the domain conditions instead of being their
  // alternatives. Before the exchange (`answered` false): whether the rule can still hold once the
  // answer is known; after it: whether it holds, with the answer's addresses in the metadata.
  // Rule sets take part the same way: before the exchange a set whose rules have address conditions
  // is left open, after it the set is matched with the answer's addresses as the destination's.
  [[nodiscard]] virtual bool match_dns(Metadata& metadata, bool answered) const {
    (void)answered;
    return match(metadata);
  }
  // As a DNS rule, whether the answer's addresses take part (own address conditions or a rule set
  // with them, here or nested); such a rule is decided only after its server answered. Asked per
  // question: a remote set's rules may change.
  [[nodiscard]] virtual bool judges_answer() const { return false; }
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

// One named set. Its rules can be replaced while connections are matched against it (remote updates).
class RuleSet {
 public:
  explicit RuleSet(std::string tag) : tag_(std::move(tag)) {}
  [[nodiscard]] const std::string& tag() const { return tag_; }
  // Builds the rules; the set keeps its old rules when this fails. Defined with the set files
  // (rule_set.cpp), whose plain domain and address rules it merges into one.
  Status load(const RuleSetDocument& doc);
  [[nodiscard]] bool loaded() const { return rules_.load() != nullptr; }
  // Any rule of the set matches. A set that has no rules yet matches nothing.
  [[nodiscard]] bool match(Metadata& metadata, bool ip_cidr_match_source) const;
  // Inside a DNS rule before the exchange: whether the set can still match once the answer's
  // addresses are known. A rule with address conditions is left open; the others are matched.
  [[nodiscard]] bool may_match_dns(Metadata& metadata, bool ip_cidr_match_source) const;
  // Some rule has address conditions, so inside a DNS rule the set is judged on the answer.
  [[nodiscard]] bool has_address_rules() const;

 private:
  struct Entry {
    RulePtr rule;
    bool address = false;  // has address conditions
  };
  struct Rules {
    std::vector<Entry> entries;
    bool address = false;  // any entry has
  };
  std::string tag_;
  std::atomic<std::shared_ptr<const Rules>> rules_;
};

// Builds a rule from its options; fails on an invalid condition (bad CIDR, regular expression, range) or
// a rule set that `sets` does not know (without `sets`, rule-set conditions are refused).
[[nodiscard]] Result<RulePtr> build_rule(const RuleOptions& options, const RuleSetLookup* sets = nullptr);
// The rule, or a rule nested in it, has address conditions (`ip_cidr`, `ip_is_private`, `ip_version`).
[[nodiscard]] bool has_address_conditions(const RuleOptions& options);
// The mode `clash_mode` conditions compare with: the controller's `default_mode` in lower case, "rule"
// without one (the controller offers no way to switch it).
[[nodiscard]] std::string controller_mode(const Options& options);
// The action record of options (outbound looked up later).
[[nodiscard]] RuleAction build_action(const RuleActionOptions& options);

}  // namespace zv::engine
