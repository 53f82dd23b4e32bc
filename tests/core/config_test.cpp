// The configuration decoder and the option adjustments vesmark-core makes before building an engine.
#include <gtest/gtest.h>

#include "dns_compat.hpp"
#include "engine/config/decode.hpp"
#include "engine/config/options.hpp"
#include "engine/config/registry.hpp"
#include "rule_http.hpp"

using namespace zv::engine;
using namespace std::chrono_literals;

namespace {

Options decode(const std::string& text) {
  static const Registries reg = standard_registries();
  return decode_options(text, reg);
}

std::string decode_error(const std::string& text) {
  try {
    (void)decode(text);
  } catch (const DecodeError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(Duration, GoSyntax) {
  struct {
    const char* text;
    std::optional<Duration> want;
  } cases[] = {
      {"300ms", 300ms},   {"5s", 5s},     {"3m", 3min},  {"1h30m", 90min}, {"1.5s", 1500ms}, {"0", 0s},
      {"2h45m3s", 2h + 45min + 3s},       {"-2s", -2s},  {"10us", 10us},   {"7ns", 7ns},     {"1\xC2\xB5s", 1us},
      {"", std::nullopt}, {"5", std::nullopt}, {"s", std::nullopt}, {"5x", std::nullopt}, {"1.s", 1s},
      {"5 s", std::nullopt}, {"1h-5m", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_duration(c.text), c.want) << c.text;
  }
  EXPECT_EQ(format_duration(90min), "1h30m0s");
  EXPECT_EQ(format_duration(300ms), "300ms");
}

TEST(Decoder, AcceptsCommentsListsAndSingleValues) {
  auto o = decode(R"({
    // line comment
    "inbounds": {"type": "mixed", "tag": "in", "listen_port": 2080}, /* one object for a list */
    "outbounds": [{"type": "direct", "tag": "d", "connect_timeout": "1m30s"}],
    "route": {"rules": [{"domain_suffix": "one.test", "port": 443, "outbound": "d"},
                        {"domain_suffix": ["a.test", "b.test"], "port": [80, 8080], "outbound": "d"}]}
  })");
  ASSERT_EQ(o.inbounds.size(), 1U);
  EXPECT_EQ(o.inbounds[0].tag, "in");
  ASSERT_EQ(o.outbounds.size(), 1U);
  EXPECT_EQ(o.outbounds[0].options->dialer()->connect_timeout, 90s);
  ASSERT_EQ(o.route->rules.size(), 2U);
  EXPECT_EQ(o.route->rules[0].domain_suffix, std::vector<std::string>{"one.test"});
  EXPECT_EQ(o.route->rules[0].port, std::vector<int64_t>{443});
  EXPECT_EQ(o.route->rules[1].domain_suffix, (std::vector<std::string>{"a.test", "b.test"}));
  EXPECT_EQ(o.route->rules[1].port, (std::vector<int64_t>{80, 8080}));
}

TEST(Decoder, ErrorsNameThePath) {
  struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"bogus": 1})", R"(unknown field "bogus")"},
      {R"({"log": {"level": "info", "colour": true}})", R"(log: unknown field "colour")"},
      {R"({"outbounds": [{"type": "direct"}, {"type": "block"}, {"type": "direct", "tls": {}}]})",
       R"(outbounds[2]: unknown field "tls")"},
      {R"({"outbounds": [{"type": "snell", "tag": "v"}]})", R"(outbounds[0].type: unknown outbound type "snell")"},
      {R"({"inbounds": [{"type": "mixed", "users": [{"username": "u", "pass": "x"}]}]})",
       R"(inbounds[0].users[0]: unknown field "pass")"},
      {R"({"route": {"rules": [{"type": "logical", "mode": "and", "rules": [{"domain": "a", "foo": 1}]}]}})",
       R"(route.rules[0].rules[0]: unknown field "foo")"},
      {R"({"route": {"rules": [{"port": [80, "x"]}]}})", R"(route.rules[0].port[1]: expected an integer, got a string)"},
      {R"({"route": {"rules": [{"port": 70000}]}})", R"(route.rules[0].port: value 70000 out of range 0..65535)"},
      {R"({"outbounds": [{"type": "direct", "connect_timeout": "5 s"}]})",
       R"(outbounds[0].connect_timeout: invalid duration "5 s")"},
      {R"({"route": {"rules": [{"action": "teleport"}]}})", R"(route.rules[0].action: unknown rule action "teleport")"},
      {R"({"route": {"rule_set": [{"type": "remote", "tag": "r", "url": "http://x", "foo": 1}]}})",
       R"(route.rule_set[0]: unknown field "foo")"},
      {R"({"dns": {"servers": [{"type": "local", "tag": "l", "address": "x"}]}})",
       R"(dns.servers[0]: unknown field "address")"},
      {R"({"outbounds": {"type": "direct"}, "inbounds": "x"})", R"(inbounds: expected an object, got a string)"},
      {R"({"log": {} /* unterminated)", "parse error"},
  };
  for (const auto& c : cases) {
    std::string e = decode_error(c.text);
    EXPECT_NE(e.find(c.error), std::string::npos) << c.text << "\n  got: " << e;
  }
}

TEST(RuleSetHttpClients, MigrationFollowsTheDownloadDetour) {
  auto o = decode(R"({
    "outbounds": [{"type": "direct", "tag": "direct"}, {"type": "direct", "tag": "via", "bind_interface": "lo"}],
    "route": {"rule_set": [
      {"type": "remote", "tag": "only-detour", "url": "http://x/a.srs", "download_detour": "direct"},
      {"type": "remote", "tag": "nothing", "url": "http://x/b.srs"},
      {"type": "remote", "tag": "named", "url": "http://x/c.srs", "http_client": "mine"},
      {"type": "local", "tag": "local", "path": "/tmp/x.srs"}
    ]}
  })");
  ASSERT_TRUE(vesmark::migrate_rule_set_http_clients(o));
  const auto& sets = o.route->rule_set;
  ASSERT_TRUE(sets[0].http_client.inline_client);
  EXPECT_EQ(sets[0].http_client.inline_client->dialer.detour, "direct");
  EXPECT_TRUE(sets[0].http_client.inline_client->dialer.allow_empty_direct_detour);
  EXPECT_TRUE(sets[0].download_detour.empty());
  ASSERT_TRUE(sets[1].http_client.inline_client);
  EXPECT_TRUE(sets[1].http_client.inline_client->use_default_outbound);
  EXPECT_EQ(sets[2].http_client.tag, "mine");
  EXPECT_FALSE(sets[2].http_client.inline_client);
  EXPECT_TRUE(sets[3].http_client.empty());
}

TEST(RuleSetHttpClients, ConfiguredClientsLeaveBareSetsAlone) {
  auto o = decode(R"({"http_clients": [{"tag": "c"}],
                      "route": {"rule_set": [{"type": "remote", "tag": "bare", "url": "http://x"}]}})");
  ASSERT_TRUE(vesmark::migrate_rule_set_http_clients(o));
  EXPECT_TRUE(o.route->rule_set[0].http_client.empty());
  auto d = decode(R"({"route": {"default_http_client": "c",
                      "rule_set": [{"type": "remote", "tag": "bare", "url": "http://x"}]}})");
  ASSERT_TRUE(vesmark::migrate_rule_set_http_clients(d));
  EXPECT_TRUE(d.route->rule_set[0].http_client.empty());
}

TEST(RuleSetHttpClients, ClientAndDetourTogetherAreRefused) {
  auto o = decode(R"({"route": {"rule_set": [{"type": "remote", "tag": "geo", "url": "http://x",
                      "http_client": {"detour": "a"}, "download_detour": "b"}]}})");
  auto s = vesmark::migrate_rule_set_http_clients(o);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "rule-set [geo]: http_client conflicts with download_detour");
}

class CollectingReporter : public DeprecationReporter {
 public:
  void report_deprecated(const DeprecationNote& n) override { names.push_back(n.name); }
  std::vector<std::string> names;
};

TEST(Deprecations, LegacyDnsNotesAreDroppedOnlyFor115) {
  auto sink = std::make_shared<CollectingReporter>();
  vesmark::SubscriptionDeprecations filter(sink, "1.15.2");
  for (const char* n : {"legacy-dns-rule-strategy", "legacy-dns-address-filter",
                        "dns-rule-rule-set-ip-cidr-accept-empty", "legacy-inbound-fields"}) {
    filter.report_deprecated(DeprecationNote{n});
  }
  EXPECT_EQ(sink->names, std::vector<std::string>{"legacy-inbound-fields"});
  vesmark::SubscriptionDeprecations other(sink, "1.16.0");
  other.report_deprecated(DeprecationNote{"legacy-dns-rule-strategy"});
  EXPECT_EQ(sink->names.back(), "legacy-dns-rule-strategy");
}

TEST(Defaults, LogIsAddedAndIndependentCacheForcedOff) {
  auto o = decode(R"({"dns": {"independent_cache": true}})");
  vesmark::apply_log_and_dns_defaults(o);
  ASSERT_TRUE(o.log);
  EXPECT_TRUE(o.log->disable_color);
  EXPECT_FALSE(o.dns->independent_cache);
}

}  // namespace
