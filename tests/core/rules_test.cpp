// Rule conditions on metadata, including the large-set lookups.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include <fmt/format.h>

#include "engine/config/decode.hpp"
#include "engine/route/matchers.hpp"
#include "engine/config/options.hpp"
#include "engine/route/rule.hpp"
#include "engine/route/rule_set.hpp"

using namespace zv::engine;

namespace {

RulePtr rule(const std::string& text) {
  auto j = parse_document(text);
  auto r = build_rule(read_rule(j, "rule", false));
  EXPECT_TRUE(r) << r.error();
  return r ? *r : nullptr;
}

RulePtr dns_rule(const std::string& text) {
  auto j = parse_document(text);
  auto r = build_rule(read_dns_rule(j, "rule", true));
  EXPECT_TRUE(r) << r.error();
  return r ? *r : nullptr;
}

Metadata to(const std::string& host, uint16_t port) {
  Metadata m;
  m.destination = Destination::parse_host(host, port);
  m.source_ip = boost::asio::ip::make_address("192.168.1.20");
  m.source_port = 40000;
  m.inbound_tag = "in";
  return m;
}

TEST(DomainMatcher, SuffixExactAndKeyword) {
  DomainMatcher d;
  d.add_suffix("Example.COM");
  d.add_suffix(".only-sub.test");
  d.add_exact("exact.test");
  d.add_keyword("tracker");
  EXPECT_TRUE(d.match("example.com"));
  EXPECT_TRUE(d.match("a.b.example.com"));
  EXPECT_FALSE(d.match("badexample.com"));
  EXPECT_FALSE(d.match("only-sub.test"));
  EXPECT_TRUE(d.match("x.only-sub.test"));
  EXPECT_TRUE(d.match("exact.test"));
  EXPECT_FALSE(d.match("www.exact.test"));
  EXPECT_TRUE(d.match("ads.tracker-cdn.net"));
  EXPECT_FALSE(d.match(""));
}

TEST(IpSet, RangesMergeAndMatchBothFamilies) {
  IpSet s;
  for (const char* c : {"10.0.0.0/8", "10.1.0.0/16", "192.168.1.7", "2001:db8::/32", "0.0.0.0/32"}) {
    ASSERT_TRUE(s.add_cidr(c)) << c;
  }
  EXPECT_FALSE(s.add_cidr("10.0.0.0/33"));
  EXPECT_FALSE(s.add_cidr("nonsense/8"));
  s.build();
  auto ip = [](const char* a) { return boost::asio::ip::make_address(a); };
  EXPECT_TRUE(s.contains(ip("10.255.255.255")));
  EXPECT_FALSE(s.contains(ip("11.0.0.0")));
  EXPECT_TRUE(s.contains(ip("192.168.1.7")));
  EXPECT_FALSE(s.contains(ip("192.168.1.8")));
  EXPECT_TRUE(s.contains(ip("::ffff:10.9.9.9")));  // mapped form counts as IPv4
  EXPECT_TRUE(s.contains(ip("2001:db8:ffff::1")));
  EXPECT_FALSE(s.contains(ip("2001:db9::1")));
  EXPECT_TRUE(s.contains(ip("0.0.0.0")));
}

TEST(PortSet, RangeForms) {
  PortSet p;
  ASSERT_TRUE(p.add_range("1000:2000"));
  ASSERT_TRUE(p.add_range(":10"));
  ASSERT_TRUE(p.add_range("65000:"));
  for (const char* bad : {"5", ":", "9:1", "a:b", "1:70000"}) EXPECT_FALSE(PortSet().add_range(bad)) << bad;
  EXPECT_TRUE(p.contains(1500));
  EXPECT_TRUE(p.contains(0));
  EXPECT_TRUE(p.contains(65535));
  EXPECT_FALSE(p.contains(999));
}

TEST(DefaultRule, ConditionGroupsCombine) {
  // Destination conditions are alternatives of one another; the port group must hold as well.
  auto r = rule(R"({"domain_suffix": "a.test", "ip_cidr": "10.0.0.0/8", "port": [443], "port_range": "8000:8100",
                    "outbound": "x"})");
  auto m1 = to("www.a.test", 443);
  EXPECT_TRUE(r->match(m1));
  auto m2 = to("10.1.1.1", 8050);
  EXPECT_TRUE(r->match(m2));
  auto m3 = to("www.a.test", 80);
  EXPECT_FALSE(r->match(m3));
  auto m4 = to("b.test", 443);
  EXPECT_FALSE(r->match(m4));
  // A domain destination matches address conditions through its resolved addresses.
  auto m5 = to("b.test", 443);
  m5.destination_addresses = {boost::asio::ip::make_address("10.2.3.4")};
  EXPECT_TRUE(r->match(m5));
}

TEST(DefaultRule, EveryConditionKind) {
  struct Case {
    const char* rule;
    bool want;
  };
  auto m = to("svc.example.org", 8443);
  m.user = "alice";
  m.protocol = "tls";
  m.process = ProcessInfo{42, 1000, "/opt/app/bin/client", "client"};
  Case cases[] = {
      {R"({"inbound": ["in", "other"]})", true},
      {R"({"inbound": "other"})", false},
      {R"({"network": "tcp"})", true},
      {R"({"network": "udp"})", false},
      {R"({"protocol": "tls"})", true},
      {R"({"domain": "svc.example.org"})", true},
      {R"({"domain_keyword": "examp"})", true},
      {R"({"domain_regex": "^svc\\.(?i)EXAMPLE\\.org$"})", true},
      {R"({"domain_regex": ["^nope", "org$"]})", true},
      {R"({"ip_is_private": true})", false},
      {R"({"source_ip_cidr": "192.168.0.0/16"})", true},
      {R"({"source_ip_is_private": true})", true},
      {R"({"source_port": 40000})", true},
      {R"({"source_port_range": "1:39999"})", false},
      {R"({"process_name": "client"})", true},
      {R"({"process_path": "/opt/app/bin/client"})", true},
      {R"({"process_path_regex": "(?i)/APP/"})", true},
      {R"({"process_path_regex": ["^$"]})", false},
      {R"({"user_id": [0, 1000]})", true},
      {R"({"auth_user": "bob"})", false},
      {R"({"ip_version": 4})", false},
      {R"({})", true},
      {R"({"invert": true, "domain": "svc.example.org"})", false},
      {R"({"type": "logical", "mode": "and", "rules": [{"network": "tcp"}, {"auth_user": "alice"}]})", true},
      {R"({"type": "logical", "mode": "and", "rules": [{"network": "tcp"}, {"auth_user": "bob"}]})", false},
      {R"({"type": "logical", "mode": "or", "invert": true, "rules": [{"network": "udp"}, {"auth_user": "bob"}]})", true},
  };
  for (const auto& c : cases) {
    auto r = rule(c.rule);
    ASSERT_TRUE(r) << c.rule;
    auto copy = m;
    EXPECT_EQ(r->match(copy), c.want) << c.rule;
  }
  // Without process information process conditions never hold.
  auto none = to("svc.example.org", 8443);
  EXPECT_FALSE(rule(R"({"process_path_regex": ".*"})")->match(none));
}

// As DNS rules, address conditions judge the answer and must hold together with the domain ones;
// before the exchange a rule is tried only if the rest of it can hold.
TEST(DnsRule, AddressConditionsJudgeTheAnswerAlongsideTheDomain) {
  struct Case {
    const char* rule;
    const char* name;
    std::vector<const char*> answer;
    bool tried, holds;
  };
  const char* both = R"({"domain_suffix": "a.test", "ip_cidr": "10.0.0.0/8"})";
  Case cases[] = {
      {both, "www.a.test", {"10.1.1.1"}, true, true},
      {both, "www.a.test", {"192.0.2.1"}, true, false},
      {both, "www.a.test", {}, true, false},
      {both, "b.test", {"10.1.1.1"}, false, false},
      {R"({"ip_cidr": "10.0.0.0/8"})", "b.test", {"192.0.2.1", "10.1.1.1"}, true, true},
      {R"({"ip_cidr": "10.0.0.0/8"})", "b.test", {"192.0.2.1"}, true, false},
      {R"({"domain": "www.a.test", "ip_is_private": true})", "www.a.test", {"192.168.1.1"}, true, true},
      {R"({"domain": "www.a.test", "ip_is_private": true})", "www.a.test", {"8.8.8.8"}, true, false},
      {R"({"domain_keyword": "a.te", "ip_version": 6})", "www.a.test", {"10.1.1.1"}, true, false},
      {R"({"domain_keyword": "a.te", "ip_version": 6})", "www.a.test", {"::1"}, true, true},
      {R"({"domain_regex": "^www\\.", "ip_cidr": "10.0.0.0/8"})", "mail.a.test", {"10.1.1.1"}, false, false},
      {R"({"query_type": "AAAA", "ip_cidr": "10.0.0.0/8"})", "b.test", {"10.1.1.1"}, false, false},
      {R"({"invert": true, "domain_suffix": "a.test", "ip_cidr": "10.0.0.0/8"})", "www.a.test", {"192.0.2.1"}, true, true},
      {R"({"invert": true, "domain_suffix": "a.test", "ip_cidr": "10.0.0.0/8"})", "www.a.test", {"10.1.1.1"}, true, false},
      // Alternatives are written as an "or" rule.
      {R"({"type": "logical", "mode": "or", "rules": [{"domain_suffix": "a.test"}, {"ip_cidr": "10.0.0.0/8"}]})",
       "www.a.test", {"192.0.2.1"}, true, true},
      {R"({"type": "logical", "mode": "or", "rules": [{"domain_suffix": "a.test"}, {"ip_cidr": "10.0.0.0/8"}]})",
       "b.test", {"10.1.1.1"}, true, true},
      {R"({"type": "logical", "mode": "or", "rules": [{"domain_suffix": "a.test"}, {"ip_cidr": "10.0.0.0/8"}]})",
       "b.test", {"192.0.2.1"}, true, false},
      {R"({"type": "logical", "mode": "and", "rules": [{"domain_suffix": "a.test"}, {"ip_cidr": "10.0.0.0/8"}]})",
       "b.test", {"10.1.1.1"}, false, false},
      {R"({"type": "logical", "mode": "and", "rules": [{"domain_suffix": "a.test"}, {"ip_cidr": "10.0.0.0/8"}]})",
       "www.a.test", {"192.0.2.1"}, true, false},
      // Without address conditions nothing changes.
      {R"({"domain_suffix": "a.test"})", "www.a.test", {"192.0.2.1"}, true, true},
      {R"({"domain_suffix": "a.test"})", "b.test", {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rule << " " << c.name);
    auto r = dns_rule(c.rule);
    ASSERT_TRUE(r);
    Metadata m = to(c.name, 53);
    m.query_type = 1;
    EXPECT_EQ(r->match_dns(m, false), c.tried);
    for (const char* a : c.answer) m.destination_addresses.push_back(boost::asio::ip::make_address(a));
    EXPECT_EQ(r->match_dns(m, true), c.holds);
  }
  // As a route rule the same conditions stay alternatives.
  Metadata m = to("www.a.test", 443);
  m.destination_addresses = {boost::asio::ip::make_address("192.0.2.1")};
  EXPECT_TRUE(rule(both)->match(m));
}

// Sets named by tag, built from source documents.
class Sets final : public RuleSetLookup {
 public:
  void add(const std::string& tag, const std::string& document) {
    auto doc = decode_source_rule_set(document);
    ASSERT_TRUE(doc) << doc.error();
    auto set = std::make_shared<RuleSet>(tag);
    ASSERT_TRUE(set->load(*doc));
    sets_[tag] = set;
  }
  [[nodiscard]] std::shared_ptr<RuleSet> find_rule_set(std::string_view tag) const override {
    auto it = sets_.find(std::string(tag));
    return it == sets_.end() ? nullptr : it->second;
  }

 private:
  std::map<std::string, std::shared_ptr<RuleSet>> sets_;
};

// Address rules of a set judge the answer the way the rule's own address conditions do: open before the
// exchange, matched on the answer's addresses after it.
TEST(DnsRule, RuleSetsWithAddressRulesJudgeTheAnswer) {
  Sets sets;
  sets.add("ips", R"({"version": 2, "rules": [{"ip_cidr": "10.0.0.0/8"}]})");
  sets.add("names", R"({"version": 2, "rules": [{"domain_suffix": "a.test"}]})");
  sets.add("mixed", R"({"version": 2, "rules": [{"domain_suffix": "m.test"}, {"ip_cidr": "172.16.0.0/12"}]})");
  // A set whose rule is inverted holds for every answer outside the range, and for an empty one.
  sets.add("outside", R"({"version": 2, "rules": [{"ip_cidr": "10.0.0.0/8", "invert": true}]})");
  struct Case {
    const char* rule;
    const char* name;
    std::vector<const char*> answer;
    bool tried, holds;
  };
  const char* ips = R"({"rule_set": "ips"})";
  const char* mixed = R"({"rule_set": "mixed"})";
  const char* not_ips = R"({"rule_set": "ips", "invert": true})";
  const char* not_names = R"({"rule_set": "names", "invert": true})";
  const char* with_domain = R"({"domain_suffix": "a.test", "rule_set": "ips"})";
  // The shape of a common template: names outside a list whose answer lies in an address list.
  const char* template_shape =
      R"({"type": "logical", "mode": "and", "rules": [{"rule_set": "names", "invert": true}, {"rule_set": "ips"}]})";
  const char* either =
      R"({"type": "logical", "mode": "or", "rules": [{"rule_set": "names"}, {"rule_set": "ips"}]})";
  const char* logical_not = R"({"type": "logical", "mode": "and", "invert": true, "rules": [{"rule_set": "ips"}]})";
  const char* logical_not_names =
      R"({"type": "logical", "mode": "or", "invert": true, "rules": [{"rule_set": "names"}]})";
  Case cases[] = {
      {ips, "b.test", {"192.0.2.1", "10.1.1.1"}, true, true},
      {ips, "b.test", {"192.0.2.1"}, true, false},
      {ips, "b.test", {}, true, false},
      // Names only: decided before the exchange, as before.
      {R"({"rule_set": "names"})", "www.a.test", {"192.0.2.1"}, true, true},
      {R"({"rule_set": "names"})", "b.test", {"10.1.1.1"}, false, false},
      // Mixed: the name or the answer.
      {mixed, "x.m.test", {"192.0.2.1"}, true, true},
      {mixed, "b.test", {"172.16.0.1"}, true, true},
      {mixed, "b.test", {"192.0.2.1"}, true, false},
      {R"({"rule_set": "outside"})", "b.test", {"10.1.1.1"}, true, false},
      {R"({"rule_set": "outside"})", "b.test", {"192.0.2.1"}, true, true},
      // An inverted address set cannot be ruled out before the answer.
      {not_ips, "b.test", {"10.1.1.1"}, true, false},
      {not_ips, "b.test", {"192.0.2.1"}, true, true},
      {not_names, "www.a.test", {"10.1.1.1"}, false, false},
      {not_names, "b.test", {"10.1.1.1"}, true, true},
      // The rule's own domain condition and the set must both hold.
      {with_domain, "b.test", {"10.1.1.1"}, false, false},
      {with_domain, "www.a.test", {"10.1.1.1"}, true, true},
      {with_domain, "www.a.test", {"192.0.2.1"}, true, false},
      {template_shape, "b.test", {"10.1.1.1"}, true, true},
      {template_shape, "b.test", {"192.0.2.1"}, true, false},
      {template_shape, "www.a.test", {"10.1.1.1"}, false, false},
      {either, "www.a.test", {"192.0.2.1"}, true, true},
      {either, "b.test", {"10.1.1.1"}, true, true},
      {either, "b.test", {"192.0.2.1"}, true, false},
      {logical_not, "b.test", {"10.1.1.1"}, true, false},
      {logical_not, "b.test", {"192.0.2.1"}, true, true},
      {logical_not_names, "www.a.test", {"192.0.2.1"}, false, false},
      {logical_not_names, "b.test", {"192.0.2.1"}, true, true},
      // Matched against the source address, the set does not take the answer's addresses.
      {R"({"rule_set": "ips", "rule_set_ip_cidr_match_source": true})", "b.test", {"10.1.1.1"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rule << " " << c.name);
    auto j = parse_document(c.rule);
    auto r = build_rule(read_dns_rule(j, "rule", true), &sets);
    ASSERT_TRUE(r) << r.error();
    Metadata m = to(c.name, 53);
    m.query_type = 1;
    EXPECT_EQ((*r)->match_dns(m, false), c.tried);
    for (const char* a : c.answer) m.destination_addresses.push_back(boost::asio::ip::make_address(a));
    EXPECT_EQ((*r)->match_dns(m, true), c.holds);
  }
  // Only rules that take addresses wait for the answer.
  for (auto [text, judges] : std::vector<std::pair<const char*, bool>>{
           {ips, true}, {mixed, true}, {template_shape, true}, {R"({"rule_set": "names"})", false}, {not_names, false}}) {
    auto j = parse_document(text);
    auto r = build_rule(read_dns_rule(j, "rule", true), &sets);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)->judges_answer(), judges) << text;
  }
  // A set loaded later (a remote one) changes that without rebuilding the rule.
  auto later = std::make_shared<RuleSet>("later");
  struct One final : RuleSetLookup {
    std::shared_ptr<RuleSet> set;
    [[nodiscard]] std::shared_ptr<RuleSet> find_rule_set(std::string_view) const override { return set; }
  } one;
  one.set = later;
  auto j = parse_document(R"({"rule_set": "later"})");
  auto r = build_rule(read_dns_rule(j, "rule", true), &one);
  ASSERT_TRUE(r);
  Metadata m = to("b.test", 53);
  EXPECT_FALSE((*r)->judges_answer());
  EXPECT_FALSE((*r)->match_dns(m, false));
  ASSERT_TRUE(later->load(*decode_source_rule_set(R"({"version": 2, "rules": [{"ip_cidr": "10.0.0.0/8"}]})")));
  EXPECT_TRUE((*r)->judges_answer());
  EXPECT_TRUE((*r)->match_dns(m, false));
  // As a route rule the set keeps matching the destination's addresses directly.
  Metadata route = to("b.test", 443);
  route.destination_addresses = {boost::asio::ip::make_address("10.1.1.1")};
  auto rr = build_rule(read_rule(parse_document(ips), "rule", false), &sets);
  ASSERT_TRUE(rr);
  EXPECT_TRUE((*rr)->match(route));
}

TEST(DefaultRule, InvalidConditionsAreRefused) {
  for (const char* bad : {R"({"ip_cidr": "300.0.0.0/8"})", R"({"domain_regex": "("})", R"({"port_range": "9:1"})",
                          R"({"rule_set": "geo"})"}) {
    auto j = parse_document(bad);
    EXPECT_FALSE(build_rule(read_rule(j, "rule", false))) << bad;
  }
}

// When the set's single pass gives up for lack of memory, its answer must come from the expressions
// one by one rather than reading as "no match", which would quietly switch the rule off.
TEST(RegexSet, AnswersByEachExpressionWhenThePassRunsOutOfMemory) {
  struct Simulated {
    explicit Simulated(bool on) { RegexSet::simulate_out_of_memory(on); }
    ~Simulated() { RegexSet::simulate_out_of_memory(false); }
  };
  RegexSet set;
  for (const char* p : {R"(^svc\.(?i)EXAMPLE\.org$)", R"((^|\.)ads\d+\.)", "tracker$", R"(^[a-z]{3}-[0-9]{2}\.net$)"}) {
    ASSERT_TRUE(set.add(p)) << p;
  }
  ASSERT_TRUE(set.build());
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"SVC.example.org", false}, {"svc.Example.ORG", true}, {"x.ads12.cdn.test", true}, {"xads12.test", false},
      {"my.tracker", true},       {"tracker.my", false},     {"abc-12.net", true},       {"abcd-12.net", false},
      {"", false},
  };
  auto rule_with_them = rule(R"({"domain_regex": ["^svc\\.(?i)EXAMPLE\\.org$", "tracker$"]})");
  ASSERT_TRUE(rule_with_them);
  for (bool out_of_memory : {false, true}) {
    Simulated simulated(out_of_memory);
    // Several threads at once: the one-by-one expressions are compiled once, by whichever comes first.
    std::vector<std::string> wrong[4];
    std::vector<std::thread> threads;
    for (auto& w : wrong) {
      threads.emplace_back([&set, &cases, &w] {
        for (const auto& c : cases) {
          if (set.match(c.text) != c.want) w.emplace_back(c.text);
        }
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& w : wrong) EXPECT_TRUE(w.empty()) << "out of memory: " << out_of_memory << ", wrong for " << w[0];
    auto hit = to("svc.Example.org", 443);
    auto miss = to("svc.example.net", 443);
    EXPECT_TRUE(rule_with_them->match(hit)) << "out of memory: " << out_of_memory;
    EXPECT_FALSE(rule_with_them->match(miss)) << "out of memory: " << out_of_memory;
  }
}

// A domain_regex list whose combined automaton does not fit the regular expression library's memory,
// though each expression alone does: the rule is still built and still matches, by each expression.
TEST(RegexSet, ASetTooLargeForOnePassStillMatchesEveryExpression) {
  constexpr int kPatterns = 80;  // each about 2,000 instructions; together past the set's budget
  auto pattern = [](int i) { return fmt::format(R"(^svc{}\.[a-z0-9-]{{1,1000}}\.example$)", i); };
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < kPatterns; ++i) list.push_back(pattern(i));
  auto r = rule(nlohmann::json{{"domain_regex", list}}.dump());
  ASSERT_TRUE(r);
  for (int i : {0, kPatterns / 2, kPatterns - 1}) {
    SCOPED_TRACE(i);
    auto hit = to(fmt::format("svc{}.{}.example", i, std::string(60, 'q')), 443);
    EXPECT_TRUE(r->match(hit));
    auto other_service = to(fmt::format("svc{}.{}.example", kPatterns + i, std::string(60, 'q')), 443);
    EXPECT_FALSE(r->match(other_service));
    auto outside_class = to(fmt::format("svc{}.q_q.example", i), 443);
    EXPECT_FALSE(r->match(outside_class));
  }
}

TEST(DefaultRule, LargeDomainSetsAreNotScanned) {
  // 100,000 suffixes: a lookup probes one entry per label, so this stays fast even under sanitizers.
  std::string list;
  for (int i = 0; i < 100000; ++i) list += (i ? ",\"" : "\"") + std::to_string(i) + "-site.test\"";
  auto r = rule("{\"domain_suffix\": [" + list + "]}");
  auto hit = to("www.99999-site.test", 443);
  auto miss = to("www.100000-site.test", 443);
  EXPECT_TRUE(r->match(hit));
  EXPECT_FALSE(r->match(miss));
}

}  // namespace
