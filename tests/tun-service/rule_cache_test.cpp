/*
 * Checks that rule_cache::configure edits a configuration in place, and only when route.rule_set
 * is a list holding an object whose type is the text "remote". It then sets
 * experimental.cache_file to a fixed object with a path under the given directory. Anything else
 * must come back unchanged, including values of the wrong shape.
 */
#include <gtest/gtest.h>

#include "tun-service/src/rule_cache.hpp"

using zv::json;

namespace {

// Takes any JSON value, so a test can also put text where a list belongs.
json with_rule_sets(json sets) { return json{{"route", {{"rule_set", std::move(sets)}}}}; }

const json kCacheFile = json::parse(
    R"({"enabled":true,"path":"/opt/vesmark-tun/rule-cache.db","store_fakeip":false,"store_dns":false})");

}  // namespace

TEST(RuleCache, UnchangedWithoutRemoteRuleSets) {
  const std::vector<json> cases = {
      json::object(),
      json{{"route", json::object()}},
      json{{"route", "x"}},
      with_rule_sets("geoip-cn"),
      with_rule_sets(json::array({{{"type", "inline"}, {"rules", json::array()}}, {{"type", "local"}}, "tag"})),
      with_rule_sets(json::array({{{"type", json::array({"remote"})}}})),
      json::array(),
  };
  for (const auto& c : cases) {
    json config = c;
    rule_cache::configure(config, "/opt/vesmark-tun");
    EXPECT_EQ(config, c) << c.dump();
  }
}

TEST(RuleCache, RemoteRuleSetSetsCacheFile) {
  struct Case {
    const char* name;
    json experimental;  // null: absent
    json expected;
  };
  // An experimental value that is not an object is replaced by one. An old cache_file is not
  // merged, so its cache_id disappears.
  const std::vector<Case> cases = {
      {"absent", nullptr, json{{"cache_file", kCacheFile}}},
      {"text", "x", json{{"cache_file", kCacheFile}}},
      {"clash_api kept",
       json{{"clash_api", {{"secret", "s"}}}},
       json{{"clash_api", {{"secret", "s"}}}, {"cache_file", kCacheFile}}},
      {"old cache_file replaced whole",
       json{{"cache_file", {{"path", "/etc/shadow"}, {"store_fakeip", true}, {"cache_id", "x"}}}},
       json{{"cache_file", kCacheFile}}},
  };
  for (const auto& c : cases) {
    // The remote entry comes second, so looking at the first one alone would miss it.
    json config = with_rule_sets(json::array(
        {{{"type", "local"}, {"tag", "a"}}, {{"type", "remote"}, {"url", "https://example.com/x.srs"}}}));
    if (!c.experimental.is_null()) config["experimental"] = c.experimental;
    const json route = config["route"];
    rule_cache::configure(config, "/opt/vesmark-tun");
    EXPECT_EQ(config["experimental"], c.expected) << c.name;
    EXPECT_EQ(config["route"], route) << c.name;
  }
}
