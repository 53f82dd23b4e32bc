/*
 * Turns parsed rule options into rule objects and tests connections and DNS questions against
 * them. build_rule makes a DefaultRule through fill, or a LogicalRule by calling itself for each
 * nested rule, and attaches the action record. DefaultRule::match_items does the testing, with a
 * phase that tells routing from the two steps of a DNS rule. Rule sets are held by pointer and
 * load their current rules on each test, so a rule follows updates of its sets without being
 * rebuilt.
 */
#include "engine/route/rule.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/route/matchers.hpp"

namespace zv::engine {

namespace {

// One value gives "domain=a", two give "domain=[a b]".
std::string list_text(std::string_view name, const std::vector<std::string>& v) {
  if (v.size() == 1) return fmt::format("{}={}", name, v.front());
  return fmt::format("{}=[{}]", name, fmt::join(v, " "));
}

// The conditions of one plain rule in the form they are tested. fill sets these fields once, and
// matching reads them through const methods without changing them. An empty container means that
// the condition is absent, not that it matches nothing.
class DefaultRule final : public Rule {
 public:
  RuleAction act;
  bool invert = false;
  // Destination address group: any of these.
  DomainMatcher domains;
  AdGuardMatcher adguard;
  RegexSet domain_regex;
  IpSet ip_cidr;
  bool ip_private = false;
  // Lets match_items tell a rule without destination conditions, which skips that test, from one
  // whose destination conditions did not hold.
  bool has_dest_group = false;
  bool has_domain_conditions = false;
  bool has_ip_conditions = false;       // ip_cidr or ip_is_private
  bool has_address_conditions = false;  // those or ip_version
  // Source address group.
  IpSet source_cidr;
  bool source_private = false;
  bool has_source_group = false;
  PortSet ports, source_ports;
  StringSet inbound, network, protocol, auth_user, process_name, process_path;
  RegexSet process_regex;
  std::vector<int64_t> user_ids;
  std::vector<uint16_t> query_types;
  std::vector<std::string> modes;  // lower case
  bool ip_v4 = false, ip_v6 = false;
  // Any of these rule sets.
  std::vector<std::shared_ptr<RuleSet>> sets;
  // Passed on to the sets, whose address conditions then test the source address. It does not
  // touch this rule's own ip_cidr.
  bool sets_ip_source = false;
  std::string text;

  // Comparing with invert flips the result only for inverted rules: conditions that hold give true
  // != true, so false, when invert is set.
  [[nodiscard]] bool match(Metadata& m) const override { return match_items(m, false, Phase::route) != invert; }
  [[nodiscard]] bool match_in_set(Metadata& m, bool ip_source) const override {
    return match_items(m, ip_source, Phase::route) != invert;
  }
  [[nodiscard]] bool match_dns(Metadata& m, bool answered) const override {
    // Without address conditions the answer cannot change the result, so both calls use the plain
    // route test and agree with each other.
    if (!judges_answer()) return match(m);
    // Before the answer an inverted rule cannot be ruled out.
    if (!answered && invert) return true;
    return match_items(m, false, answered ? Phase::dns_answer : Phase::dns_question) != invert;
  }
  [[nodiscard]] bool judges_answer() const override {
    return has_address_conditions ||
           std::any_of(sets.begin(), sets.end(), [](const auto& s) { return s->has_address_rules(); });
  }
  RuleAction& action() override { return act; }
  [[nodiscard]] std::string to_string() const override { return text; }
  [[nodiscard]] std::string type() const override { return "default"; }

 private:
  // Route rules take domain and address conditions as alternatives; DNS rules need both, the
  // address ones tested only once the answer is there.
  enum class Phase { route, dns_question, dns_answer };

  // Tests the destination's own domain, or the sniffed one when the destination is an address.
  // With neither, the text is empty.
  [[nodiscard]] bool match_domain(const Metadata& m) const {
    std::string_view domain = m.destination.is_domain() ? std::string_view(m.destination.domain)
                                                        : std::string_view(m.sniffed_domain);
    if (!domains.empty() && domains.match(domain)) return true;
    if (!adguard.empty() && adguard.match(domain)) return true;
    // The check for an empty domain is needed because a pattern such as ".*" matches empty text
    // and would otherwise accept connections whose name is unknown.
    if (!domain_regex.empty() && !domain.empty() && domain_regex.match(domain)) return true;
    return false;
  }

  [[nodiscard]] bool match_dest(const Metadata& m, bool ip_source) const {
    return match_domain(m) || match_address(m, ip_source);
  }

  [[nodiscard]] bool match_address(const Metadata& m, bool ip_source) const {
    if (!ip_cidr.empty() || ip_private) {
      auto test = [&](const ip_address& a) { return (!ip_cidr.empty() && ip_cidr.contains(a)) || (ip_private && is_private_address(a)); };
      if (ip_source) {
        if (!ip_cidr.empty() && ip_cidr.contains(m.source_ip)) return true;
        if (!ip_private) return false;
      }
      if (!m.destination.is_domain()) return test(m.destination.address);
      // A domain destination can match by address only through the addresses collected for it, by
      // a resolve action or from the DNS answer. With an empty list the address conditions do not
      // hold, so in routing a resolve rule has to stand before the ip_cidr rules that depend on
      // it.
      for (const auto& a : m.destination_addresses) {
        if (test(a)) return true;
      }
    }
    return false;
  }

  // Works as a chain of "and" tests that returns false at the first condition that fails. Values
  // inside one condition are alternatives. The result is taken before invert, which the callers
  // apply. ip_source reaches only this rule's own address test.
  [[nodiscard]] bool match_items(Metadata& m, bool ip_source, Phase phase) const {
    if (!inbound.empty() && inbound.find(m.inbound_tag) == inbound.end()) return false;
    if (!network.empty() && network.find(network_name(m.network)) == network.end()) return false;
    if (!protocol.empty() && protocol.find(m.protocol) == protocol.end()) return false;
    if (!auth_user.empty() && auth_user.find(m.user) == auth_user.end()) return false;
    // Metadata without a mode counts as "rule", the same default that controller_mode gives. The
    // comparison is exact, which works because fill and controller_mode both lower the case.
    if (!modes.empty() && std::find(modes.begin(), modes.end(), m.mode.empty() ? std::string("rule") : m.mode) == modes.end()) {
      return false;
    }
    // Left out for a DNS question, as the family of the answer is not known yet.
    if ((ip_v4 || ip_v6) && phase != Phase::dns_question) {
      bool ok = false;
      auto test = [&](const ip_address& a) { return (ip_v4 && a.is_v4()) || (ip_v6 && a.is_v6()); };
      if (!m.destination.is_domain()) {
        ok = test(m.destination.address);
      } else {
        // One address of a wanted family is enough: with ip_version 4, a name that has one IPv4
        // and one IPv6 address passes. A name without addresses fails.
        for (const auto& a : m.destination_addresses) ok = ok || test(a);
      }
      if (!ok) return false;
    }
    // For a rule with both a domain and an ip_cidr, routing accepts a connection when either
    // holds. A DNS rule checks the domain in both phases and adds the ip_cidr test in the answer
    // phase, so there both must hold.
    if (phase == Phase::route) {
      if (has_dest_group && !match_dest(m, ip_source)) return false;
    } else {
      if (has_domain_conditions && !match_domain(m)) return false;
      if (phase == Phase::dns_answer && has_ip_conditions && !match_address(m, false)) return false;
    }
    if (!ports.empty() && !ports.contains(m.destination.port)) return false;
    if (has_source_group) {
      bool ok = (!source_cidr.empty() && source_cidr.contains(m.source_ip)) ||
                (source_private && is_private_address(m.source_ip));
      if (!ok) return false;
    }
    if (!source_ports.empty() && !source_ports.contains(m.source_port)) return false;
    if (!process_name.empty() || !process_path.empty() || !process_regex.empty() || !user_ids.empty()) {
      // When no owning process is known, a process condition fails. An inverted process rule
      // therefore matches such a connection.
      if (!m.process) return false;
      const auto& p = *m.process;
      if (!process_name.empty() && process_name.find(p.name) == process_name.end()) return false;
      if (!process_path.empty() && process_path.find(p.path) == process_path.end()) return false;
      if (!process_regex.empty() && (p.path.empty() || !process_regex.match(p.path))) return false;
      if (!user_ids.empty() && std::find(user_ids.begin(), user_ids.end(), p.user_id) == user_ids.end()) return false;
    }
    if (!query_types.empty() &&
        std::find(query_types.begin(), query_types.end(), m.query_type) == query_types.end()) {
      return false;
    }
    // One matching set is enough. Before the answer the sets are asked whether they could still
    // match, so that a set with address rules does not rule the DNS rule out too early.
    if (!sets.empty() && std::none_of(sets.begin(), sets.end(), [&](const auto& s) {
          return phase == Phase::dns_question ? s->may_match_dns(m, sets_ip_source) : s->match(m, sets_ip_source);
        })) {
      return false;
    }
    return true;
  }
};

// Joins nested rules with "and" or "or". Only the outer rule's action is used for routing; the
// nested rules serve as conditions.
class LogicalRule final : public Rule {
 public:
  RuleAction act;
  bool invert = false;
  bool is_and = true;
  std::vector<RulePtr> rules;

  [[nodiscard]] bool match(Metadata& m) const override { return match_in_set(m, false); }
  [[nodiscard]] bool match_in_set(Metadata& m, bool ip_source) const override {
    return combine([&](const RulePtr& x) { return x->match_in_set(m, ip_source); });
  }
  [[nodiscard]] bool match_dns(Metadata& m, bool answered) const override {
    if (!judges_answer()) return match(m);
    // The nested rules say here only whether they may still hold. Inverting a "may hold" would
    // wrongly exclude the rule, so an inverted one stays open until the answer is there.
    if (!answered && invert) return true;
    return combine([&](const RulePtr& x) { return x->match_dns(m, answered); });
  }
  [[nodiscard]] bool judges_answer() const override {
    return std::any_of(rules.begin(), rules.end(), [](const RulePtr& x) { return x->judges_answer(); });
  }
  RuleAction& action() override { return act; }
  [[nodiscard]] std::string to_string() const override {
    std::vector<std::string> parts;
    for (const auto& x : rules) parts.push_back("(" + x->to_string() + ")");
    return fmt::format("{}{}", invert ? "!" : "", fmt::join(parts, is_and ? " && " : " || "));
  }
  [[nodiscard]] std::string type() const override { return "logical"; }

 private:
  template <class F>
  [[nodiscard]] bool combine(F&& each) const {
    // Starts from the value an empty list would give, true for "and" and false for "or", and stops
    // at the first nested rule that settles the result. Invert is applied last, to the joined
    // result and not to the single rules.
    bool r = is_and;
    for (const auto& x : rules) {
      bool v = each(x);
      if (is_and && !v) {
        r = false;
        break;
      }
      if (!is_and && v) {
        r = true;
        break;
      }
    }
    return r != invert;
  }
};

// Copies the options into the matchers and builds the display text. It stops at the first invalid
// value and leaves r partly filled, so the caller must discard r on failure, as build_rule does.
Status fill(const RuleOptions& o, DefaultRule& r, const RuleSetLookup* lookup) {
  std::vector<std::string> text;
  auto note = [&](std::string_view name, const std::vector<std::string>& v) {
    if (!v.empty()) text.push_back(list_text(name, v));
  };
  for (const auto& d : o.domain) r.domains.add_exact(d);
  for (const auto& d : o.domain_suffix) r.domains.add_suffix(d);
  for (const auto& d : o.domain_keyword) r.domains.add_keyword(d);
  for (const auto& a : o.adguard_domain) {
    if (auto s = r.adguard.add(a); !s) return s;
  }
  for (const auto& x : o.domain_regex) {
    if (auto s = r.domain_regex.add(x); !s) return s;
  }
  if (auto s = r.domain_regex.build(); !s) return s;
  for (const auto& c : o.ip_cidr) {
    if (auto s = r.ip_cidr.add_cidr(c); !s) return s;
  }
  r.ip_cidr.build();
  r.ip_private = o.ip_is_private.value_or(false);
  r.has_domain_conditions = !o.domain.empty() || !o.domain_suffix.empty() || !o.domain_keyword.empty() ||
                            !o.domain_regex.empty() || !o.adguard_domain.empty();
  r.has_ip_conditions = !o.ip_cidr.empty() || o.ip_is_private.has_value();
  r.has_dest_group = r.has_domain_conditions || r.has_ip_conditions;
  for (const auto& c : o.source_ip_cidr) {
    if (auto s = r.source_cidr.add_cidr(c); !s) return s;
  }
  r.source_cidr.build();
  r.source_private = o.source_ip_is_private.value_or(false);
  r.has_source_group = !r.source_cidr.empty() || o.source_ip_is_private.has_value();
  // The cast does not check the range, so values must already lie within 0 to 65535. The compiled
  // reader ensures that with the limits in kNumberItems.
  for (auto p : o.port) r.ports.add(static_cast<uint16_t>(p));
  for (const auto& p : o.port_range) {
    if (auto s = r.ports.add_range(p); !s) return s;
  }
  for (auto p : o.source_port) r.source_ports.add(static_cast<uint16_t>(p));
  for (const auto& p : o.source_port_range) {
    if (auto s = r.source_ports.add_range(p); !s) return s;
  }
  r.inbound.insert(o.inbound.begin(), o.inbound.end());
  r.network.insert(o.network.begin(), o.network.end());
  r.protocol.insert(o.protocol.begin(), o.protocol.end());
  r.auth_user.insert(o.auth_user.begin(), o.auth_user.end());
  r.process_name.insert(o.process_name.begin(), o.process_name.end());
  r.process_path.insert(o.process_path.begin(), o.process_path.end());
  for (const auto& x : o.process_path_regex) {
    if (auto s = r.process_regex.add(x); !s) return s;
  }
  if (auto s = r.process_regex.build(); !s) return s;
  r.user_ids = o.user_id;
  // Works on a copy, so the display text below keeps the spelling from the configuration.
  for (auto mode : o.clash_mode) {
    std::transform(mode.begin(), mode.end(), mode.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    r.modes.push_back(std::move(mode));
  }
  // The value 4 selects IPv4 and any other value IPv6. A list with both sets both flags and
  // accepts either family.
  for (auto v : o.ip_version) (v == 4 ? r.ip_v4 : r.ip_v6) = true;
  r.has_address_conditions = r.has_ip_conditions || r.ip_v4 || r.ip_v6;
  r.query_types = o.query_type;
  if (!o.rule_set.empty()) {
    // RuleSet::load builds its rules without a lookup, so a rule inside a set that names another
    // set fails here. Sets therefore cannot contain each other.
    if (lookup == nullptr) return fail("rule_set: rule sets are not available here");
    for (const auto& tag : o.rule_set) {
      auto set = lookup->find_rule_set(tag);
      if (!set) return fail(fmt::format("rule-set not found: {}", tag));
      // Keeps the set object and not its present rules. A remote set may still be empty now and
      // fill up later under the same pointer.
      r.sets.push_back(std::move(set));
    }
  }
  r.sets_ip_source = o.rule_set_ip_cidr_match_source;
  r.invert = o.invert;

  note("inbound", o.inbound);
  note("clash_mode", o.clash_mode);
  note("network", o.network);
  note("protocol", o.protocol);
  note("auth_user", o.auth_user);
  note("domain", o.domain);
  note("domain_suffix", o.domain_suffix);
  note("domain_keyword", o.domain_keyword);
  note("domain_regex", o.domain_regex);
  note("adguard_domain", o.adguard_domain);
  note("ip_cidr", o.ip_cidr);
  if (o.ip_is_private) text.push_back(fmt::format("ip_is_private={}", *o.ip_is_private));
  note("source_ip_cidr", o.source_ip_cidr);
  if (o.source_ip_is_private) text.push_back(fmt::format("source_ip_is_private={}", *o.source_ip_is_private));
  if (!o.port.empty()) text.push_back(fmt::format("port=[{}]", fmt::join(o.port, " ")));
  note("port_range", o.port_range);
  if (!o.source_port.empty()) text.push_back(fmt::format("source_port=[{}]", fmt::join(o.source_port, " ")));
  note("source_port_range", o.source_port_range);
  note("process_name", o.process_name);
  note("process_path", o.process_path);
  note("process_path_regex", o.process_path_regex);
  if (!o.user_id.empty()) text.push_back(fmt::format("user_id=[{}]", fmt::join(o.user_id, " ")));
  if (!o.ip_version.empty()) text.push_back(fmt::format("ip_version=[{}]", fmt::join(o.ip_version, " ")));
  if (!o.query_type.empty()) text.push_back(fmt::format("query_type=[{}]", fmt::join(o.query_type, " ")));
  note("rule_set", o.rule_set);
  if (o.rule_set_ip_cidr_match_source) text.push_back("rule_set_ip_cidr_match_source=true");
  // The text is made once here because to_string is called when connections are listed. A rule
  // without conditions reads "*", and an inverted one with domains a and b reads "!(domain=[a
  // b])".
  r.text = text.empty() ? "*" : fmt::format("{}", fmt::join(text, " "));
  if (o.invert) r.text = "!(" + r.text + ")";
  return {};
}

}  // namespace

// An action name that is none of the four tested here, an empty one included, becomes a route
// action. Its outbound stays a bare tag until Router::resolve_action looks it up.
RuleAction build_action(const RuleActionOptions& o) {
  RuleAction a;
  if (o.action == "reject") {
    a.kind = ActionKind::reject;
    a.drop = o.method == "drop";
  } else if (o.action == "hijack-dns") {
    a.kind = ActionKind::hijack_dns;
  } else if (o.action == "sniff") {
    a.kind = ActionKind::sniff;
    a.sniffers = o.sniffer;
    a.timeout = o.timeout;
  } else if (o.action == "resolve") {
    a.kind = ActionKind::resolve;
    a.server = o.server;
    a.strategy = o.strategy;
  } else {
    a.kind = ActionKind::route;
    a.outbound_tag = o.outbound;
  }
  return a;
}

// Source conditions do not count, since a DNS answer cannot change them, and neither does a
// rule_set condition. DefaultRule::judges_answer asks the sets themselves.
bool has_address_conditions(const RuleOptions& o) {
  if (o.logical) return std::any_of(o.rules.begin(), o.rules.end(), [](const RuleOptions& r) { return has_address_conditions(r); });
  return !o.ip_cidr.empty() || o.ip_is_private.has_value() || !o.ip_version.empty();
}

// Errors come back without the rule's position; callers such as Router::create and RuleSet::load
// put the index in front. A failing nested rule makes the whole logical rule fail.
Result<RulePtr> build_rule(const RuleOptions& o, const RuleSetLookup* lookup) {
  if (o.logical) {
    auto r = std::make_shared<LogicalRule>();
    r->is_and = o.mode == "and";
    r->invert = o.invert;
    r->act = build_action(o.action);
    for (const auto& sub : o.rules) {
      auto s = build_rule(sub, lookup);
      if (!s) return s;
      r->rules.push_back(std::move(*s));
    }
    return RulePtr(r);
  }
  auto r = std::make_shared<DefaultRule>();
  if (auto s = fill(o, *r, lookup); !s) return std::move(s).take_error();
  r->act = build_action(o.action);
  return RulePtr(r);
}

std::string controller_mode(const Options& o) {
  std::string mode = o.experimental && o.experimental->clash_api ? o.experimental->clash_api->default_mode : "";
  std::transform(mode.begin(), mode.end(), mode.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return mode.empty() ? "rule" : mode;
}

bool RuleSet::match(Metadata& m, bool ip_source) const {
  // The loaded pointer keeps this version of the rules alive for the whole test, even if load
  // publishes a new one meanwhile. Reading rules_ twice could mix two versions.
  auto rules = rules_.load();
  if (!rules) return false;
  return std::any_of(rules->entries.begin(), rules->entries.end(),
                     [&](const Entry& e) { return e.rule->match_in_set(m, ip_source); });
}

bool RuleSet::may_match_dns(Metadata& m, bool ip_source) const {
  auto rules = rules_.load();
  if (!rules) return false;
  // An entry with address conditions counts as possible without testing its domains, so true here
  // means only that the answer has to decide.
  return std::any_of(rules->entries.begin(), rules->entries.end(),
                     [&](const Entry& e) { return e.address || e.rule->match_in_set(m, ip_source); });
}

bool RuleSet::has_address_rules() const {
  // A set without rules gives false, so a DNS rule naming it does not wait for an answer on its
  // account.
  auto rules = rules_.load();
  return rules && rules->address;
}

}  // namespace zv::engine
