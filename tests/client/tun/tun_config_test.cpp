// The TUN part of engine configurations: what the on path writes, that it can be repeated and undone,
// and the DNS it gives each mode.
#include <gtest/gtest.h>

#include "src/tun/tun.hpp"
#include "tun-service/src/config_checks.hpp"

namespace {

using zv::json;

// Holds the awkward inputs the tests rely on: a repeated host, one with a capital letter, servers
// given as addresses, rules that resemble the generated ones, and two rule sets with the same URL.
json profile() {
  return json::parse(R"({
    "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": 2080}],
    "outbounds": [{"type": "shadowsocks", "tag": "b", "server": "b.example.com"},
                  {"type": "trojan", "tag": "a", "server": "A.example.com"},
                  {"type": "vless", "tag": "c", "server": "b.example.com"},
                  {"type": "vmess", "tag": "d", "server": "192.0.2.1"},
                  {"type": "vmess", "tag": "e", "server": "2001:db8::1"},
                  {"type": "direct", "tag": "direct"}],
    "route": {"final": "proxy", "rules": [
      {"inbound": ["tun-in"], "action": "route", "outbound": "direct"},
      {"inbound": ["tun-in", "mixed-in"], "action": "sniff"},
      {"inbound": ["tun-in"], "ip_version": 6, "action": "route"},
      {"inbound": ["tun-in"], "ip_version": "6", "action": "reject"},
      {"domain_suffix": ["cn", "example.cn"], "outbound": "direct"},
      {"domain_suffix": "single.cn", "outbound": "direct"},
      {"rule_set": "geosite-cn", "outbound": "direct"}],
      "rule_set": [{"tag": "geosite-cn", "type": "remote", "url": "https://x.test/geosite-cn.srs"},
                   {"tag": "other-cn", "type": "remote", "url": "https://x.test/geosite-cn.srs"}]},
    "dns": {"servers": [{"type": "local", "tag": "mine"}], "final": "mine"}})");
}

TEST(TunConfig, OnPathWritesDeviceRulesAndFakeIpDns) {
  json c = profile();
  // Default settings: IPv6 off and fake-IP DNS. The expected values below depend on these.
  TunSettings s;
  ASSERT_TRUE(tun::configure(c, s, true));
  // The device is appended after the profile's own inbounds. The reference stays valid only while
  // the inbounds array isn't changed.
  const auto& inbound = c["inbounds"].back();
  EXPECT_EQ(inbound, json::parse(R"({"type":"tun","tag":"tun-in","address":["172.19.0.1/30","fdfe:dcba:9876::1/126"],
      "mtu":1500,"auto_route":true,"strict_route":true,"dns_mode":"hijack"})"));
  EXPECT_EQ(c["inbounds"].size(), 2u);
  const auto& rules = c["route"]["rules"];
  // Order matters in the rules: sniffing comes first because the dns and stun rules match on the
  // protocol it finds. The port 53 rule also catches DNS that wasn't recognised as such. The
  // outbound of the stun rule is the profile's own final, "proxy".
  EXPECT_EQ(rules[0], json::parse(R"({"inbound":["tun-in"],"action":"sniff"})"));
  EXPECT_EQ(rules[1], json::parse(R"({"inbound":["tun-in"],"protocol":"dns","action":"hijack-dns"})"));
  EXPECT_EQ(rules[2], json::parse(R"({"inbound":["tun-in"],"port":53,"action":"hijack-dns"})"));
  EXPECT_EQ(rules[3], json::parse(R"({"inbound":["tun-in"],"ip_version":6,"action":"reject"})"));
  EXPECT_EQ(rules[4], json::parse(R"({"inbound":["tun-in"],"protocol":"stun","action":"route","outbound":"proxy"})"));
  // The profile's own rules follow, including those that only look like TUN rules.
  EXPECT_EQ(rules.size(), 5u + 7u);
  EXPECT_EQ(rules[5], json::parse(R"({"inbound":["tun-in"],"action":"route","outbound":"direct"})"));
  EXPECT_TRUE(c["route"]["auto_detect_interface"]);
  EXPECT_EQ(c["route"]["default_domain_resolver"], json::parse(R"({"server":"vesmark-local","strategy":"prefer_ipv4"})"));

  // The profile's DNS is replaced, not merged. Proxy host names are sorted, listed once and keep
  // their case, and servers given as addresses need no entry. Their rule comes first, so that the
  // proxies' own names resolve to real addresses and never to fake ones.
  EXPECT_EQ(c["dns"], json::parse(R"({
    "servers": [{"type":"https","tag":"vesmark-local","server":"223.5.5.5","server_port":443,
                 "tls":{"enabled":true,"server_name":"dns.alidns.com"}},
                {"type":"fakeip","tag":"vesmark-fakeip","inet4_range":"198.18.0.0/15","inet6_range":"fc00::/18"}],
    "rules": [{"domain":["A.example.com","b.example.com"],"server":"vesmark-local"},
              {"query_type":["AAAA"],"action":"predefined"},
              {"domain_suffix":["cn","example.cn"],"server":"vesmark-local"},
              {"rule_set":["geosite-cn"],"server":"vesmark-local"},
              {"query_type":["A","AAAA"],"server":"vesmark-fakeip","rewrite_ttl":30},
              {"query_type":["HTTPS","SVCB"],"action":"predefined"}],
    "final": "vesmark-local", "timeout": "5s", "strategy": "ipv4_only"})"));

  // Whatever the daemon receives must pass its own check (with a controller, which the connect adds).
  json checked = c;
  // Removes or replaces what isn't under test, leaving the generated inbound and DNS to be judged.
  checked.erase("route");
  checked["experimental"] = json::parse(
      R"({"clash_api":{"external_controller":"127.0.0.1:9090","secret":"0123456789abcdef0123456789abcdef"}})");
  checked["outbounds"] = json::parse(R"([{"type":"direct","tag":"direct"}])");
  EXPECT_TRUE(config_checks::safe_config(checked)) << config_checks::safe_config(checked).error();
}

TEST(TunConfig, RepeatableAndUndone) {
  TunSettings s;
  json once = profile();
  ASSERT_TRUE(tun::configure(once, s, true));
  // Configuring an already configured profile must find and replace the earlier parts. If it only
  // added them, the second result would have two devices and doubled rules.
  json twice = once;
  ASSERT_TRUE(tun::configure(twice, s, true));
  EXPECT_EQ(once, twice);

  // ipv6 on after off: the reject rule goes, the resolver becomes the plain tag, no strategy.
  s.ipv6 = true;
  ASSERT_TRUE(tun::configure(twice, s, true));
  // One generated rule fewer than before: the IPv6 reject rule must be taken out again, not just
  // left unwritten.
  EXPECT_EQ(twice["route"]["rules"].size(), 4u + 7u);
  EXPECT_EQ(twice["route"]["default_domain_resolver"], "vesmark-local");
  EXPECT_FALSE(twice["dns"].contains("strategy"));

  ASSERT_TRUE(tun::configure(twice, s, false));
  // Switching off isn't a full undo. The profile's DNS was overwritten and is lost, and
  // auto_detect_interface stays set, while the device, the generated rules and the resolver go.
  json expected = profile();
  expected.erase("dns");  // the profile's own DNS does not come back
  expected["route"]["auto_detect_interface"] = true;
  EXPECT_EQ(twice, expected);

  // The off path on a profile without TUN parts changes nothing; a tun inbound of any tag goes.
  json plain = profile();
  // A foreign tag shows that removal goes by the inbound's type and not by its name.
  plain["inbounds"].push_back(json::parse(R"({"type":"tun","tag":"their-tun"})"));
  ASSERT_TRUE(tun::configure(plain, s, false));
  EXPECT_EQ(plain, profile());
}

TEST(TunConfig, SettingsShapeTheInboundAndDns) {
  json c = profile();
  TunSettings s;
  s.stack = "gvisor";
  s.mtu = 9000;
  s.strict_route = false;
  s.auto_redirect = true;
  s.route_exclude = {"10.0.0.0/8", "fd00::/8"};
  s.dns_mode = "remote";
  s.dns_remote = "quad9";
  s.dns_domestic = "dnspod";
  // Changes the final outbound so that the detour checked below can be traced to it: remote DNS
  // queries leave through whatever outbound the profile ends on.
  c["route"]["final"] = "direct";
  ASSERT_TRUE(tun::configure(c, s, true));
  const auto& inbound = c["inbounds"].back();
  // stack, auto_redirect and route_exclude_address don't appear in the device written from default
  // settings, so these checks also show that they are added on request.
  EXPECT_EQ(inbound["stack"], "gvisor");
  EXPECT_EQ(inbound["mtu"], 9000);
  EXPECT_EQ(inbound["strict_route"], false);
  EXPECT_EQ(inbound["auto_redirect"], true);
  EXPECT_EQ(inbound["route_exclude_address"], json::parse(R"(["10.0.0.0/8","fd00::/8"])"));
  EXPECT_EQ(c["dns"]["final"], "vesmark-remote");
  EXPECT_EQ(c["dns"]["servers"][0]["server"], "120.53.53.53");
  EXPECT_EQ(c["dns"]["servers"][1], json::parse(R"({"type":"https","tag":"vesmark-remote","server":"9.9.9.9",
      "server_port":443,"tls":{"enabled":true,"server_name":"dns.quad9.net"},"detour":"direct"})"));
  // The default mode has six rules; the two missing here are the fake-IP answer for A and AAAA and
  // the empty answer for HTTPS and SVCB.
  EXPECT_EQ(c["dns"]["rules"].size(), 4u);  // hosts, AAAA, suffixes, rule set; nothing of fake-IP
}

TEST(TunConfig, Failures) {
  struct Case {
    json config;
    TunSettings settings;
    bool on;
    std::string error;
  };
  TunSettings bad_stack;
  bad_stack.stack = "lwip";
  TunSettings bad_mtu;
  bad_mtu.mtu = 9001;
  TunSettings bad_exclude;
  bad_exclude.route_exclude = {"10.0.0.1"};
  json no_final = profile();
  no_final["route"].erase("final");
  // A missing inbound list is an error in both directions, and a configuration that isn't an
  // object gives the same one. A missing final outbound matters only when switching on, since the
  // generated rules refer to it.
  const std::vector<Case> cases = {
      {json::parse(R"({"outbounds":[]})"), {}, true, "native.configNoInbounds"},
      {json::parse(R"({"outbounds":[]})"), {}, false, "native.configNoInbounds"},
      {json::array(), {}, true, "native.configNoInbounds"},
      {profile(), bad_stack, true, "settings.tunStackInvalid"},
      {profile(), bad_mtu, true, "settings.tunMtuInvalid"},
      {profile(), bad_exclude, true, "settings.tunExcludeInvalid"},
      {no_final, {}, true, "native.tunNoFinalOutbound"},
  };
  // Copies each case, because configure changes the configuration it is given and the cases are
  // const.
  for (auto c : cases) {
    auto r = tun::configure(c.config, c.settings, c.on);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  json off = no_final;
  // The off path only removes parts and has no use for a final outbound, so the profile that
  // failed above is accepted.
  EXPECT_TRUE(tun::configure(off, {}, false));
}

}  // namespace
