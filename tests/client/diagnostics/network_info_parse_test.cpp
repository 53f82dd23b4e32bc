// Reading the outside answers: the geolocation service's JSON, the trace endpoint's key=value text, the
// automatic group in the controller's proxy list, the `ip -j` address list, and the exit time stamp.
#include <gtest/gtest.h>

#include "src/diagnostics/lan.hpp"
#include "src/diagnostics/network_info.hpp"

namespace {

using network_info::parse_geo;
using network_info::parse_trace;

// Three groups of answers run here: a complete one, some whose optional members are bad, and some
// that are refused outright. In these cases only unreadable JSON, `success` and `ip` lead to an
// error; the other members degrade one by one.
TEST(ExitInfo, GeolocationAnswer) {
  const std::string isp(300, 'i');
  // The address is written in full with upper-case hex so that the check below sees it rewritten
  // to its short lower-case form, and `longitude` is a JSON integer that must still be read as
  // 8.0. The 300-character `isp` comes back cut to 160.
  const std::string body = R"({"success":true,"ip":"2001:0DB8:0000:0000:0000:0000:0000:0001","country_code":"DE",)"
                           R"("region":"Hessen","city":"Frankfurt","latitude":50.1,"longitude":8,)"
                           R"("connection":{"asn":64500,"isp":")" + isp + R"(","org":"Org"},"timezone":{"id":"Europe/Berlin"}})";
  auto info = parse_geo(body, true);
  ASSERT_TRUE(info) << info.error();
  const auto j = info->to_json();
  EXPECT_EQ(j["ip"], "2001:db8::1");
  EXPECT_EQ(j["country"], "DE");
  EXPECT_EQ(j["viaProxy"], true);
  EXPECT_EQ(j["source"], "IPWHOIS");
  EXPECT_EQ(j["geo"]["asn"], 64500);
  EXPECT_EQ(j["geo"]["isp"].get<std::string>().size(), 160u);
  EXPECT_EQ(j["geo"]["timezone"], "Europe/Berlin");
  EXPECT_EQ(j["geo"]["longitude"], 8.0);
  // The member order is part of the expectation, because the JSON type keeps insertion order; a
  // type that sorts its keys would put `checkedAt` first.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ip", "country", "viaProxy", "checkedAt", "geo", "source"}));

  // Members that fail their checks become "" or null; the answer still stands.
  auto odd = parse_geo(R"({"success":true,"ip":"203.0.113.9","country_code":"de","latitude":91,)"
                       R"("longitude":"8","connection":{"asn":4294967296,"isp":7}})",
                       false);
  // Each member breaks one rule: the country is lower case, latitude 91 lies beyond 90, the
  // longitude is a string, 4294967296 is one more than 32 unsigned bits hold, and `isp` is a
  // number. There is no `timezone` at all, which does not fail the answer either.
  ASSERT_TRUE(odd);
  const auto o = odd->to_json();
  EXPECT_EQ(o["country"], "");
  EXPECT_TRUE(o["geo"]["asn"].is_null());
  EXPECT_TRUE(o["geo"]["latitude"].is_null());
  EXPECT_TRUE(o["geo"]["longitude"].is_null());
  EXPECT_EQ(o["geo"]["isp"], "");
  // `1e3` equals 1000, but its exponent form makes the parser read it as a floating-point number,
  // so it is refused like 1.5.
  for (const char* asn : {"-1", "1.5", "1e3"}) {
    auto a = parse_geo(std::string(R"({"success":true,"ip":"1.2.3.4","connection":{"asn":)") + asn + "}}", false);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->to_json()["geo"]["asn"].is_null()) << asn;
  }
  auto three = parse_geo(R"({"success":true,"ip":"1.2.3.4","country_code":"DEU"})", false);
  EXPECT_EQ(three->country, "");

  struct Bad {
    const char* body;
    const char* error;
  };
  // `success` must be the boolean, so the string "true" counts as unavailable. The address is
  // taken exactly as sent: a leading space, URL brackets or a zone suffix make it invalid instead
  // of being trimmed away.
  for (const Bad& b : std::vector<Bad>{{"not json", "native.geoDataInvalid"},
                                       {R"({"success":false,"ip":"1.2.3.4"})", "native.geoUnavailable"},
                                       {R"({"success":"true","ip":"1.2.3.4"})", "native.geoUnavailable"},
                                       {R"({"success":true})", "native.exitIpMissing"},
                                       {R"({"success":true,"ip":" 1.2.3.4"})", "native.exitIpInvalid"},
                                       {R"({"success":true,"ip":"[::1]"})", "native.exitIpInvalid"},
                                       {R"({"success":true,"ip":"fe80::1%eth0"})", "native.exitIpInvalid"}}) {
    auto r = parse_geo(b.body, false);
    ASSERT_FALSE(r) << b.body;
    EXPECT_EQ(r.error(), b.error) << b.body;
  }
}

// The lines end in CR LF, so the carriage return has to be dropped before a value is checked;
// "DE\r" would not pass as a two-letter country. A trace carries no location details, hence the
// null `geo`.
TEST(ExitInfo, TraceAnswer) {
  auto info = parse_trace("fl=1\r\nh=x\r\nip=203.0.113.9\r\nloc=DE\r\n", false);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->ip, "203.0.113.9");
  EXPECT_EQ(info->country, "DE");
  EXPECT_EQ(info->source, "Cloudflare");
  EXPECT_TRUE(info->to_json()["geo"].is_null());

  // The first `loc` line decides even when its value is unusable: a valid `DE` after it is not
  // used as a replacement, and the country stays empty.
  for (const char* loc : {"loc=de\nloc=DE", "loc=DEU\nloc=DE", "loc=\nloc=DE"}) {
    auto r = parse_trace(std::string("ip=1.2.3.4\n") + loc, true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->country, "") << loc;
  }
  // The first `ip` line wins as well, so the malformed second one neither replaces it nor fails
  // the answer.
  auto second_ip = parse_trace("ip=1.2.3.4\nip=bad\n", false);
  EXPECT_TRUE(second_ip);
  EXPECT_EQ(parse_trace("h=x\nloc=DE\n", false).error(), "native.exitIpMissing");
  EXPECT_EQ(parse_trace("ip= 1.2.3.4\n", false).error(), "native.exitIpInvalid");
}

// The fraction has 0, 3, 6 or 9 digits, the shortest group that loses nothing: 120 ms gives
// `.120`, not `.12`, and 5 µs needs six digits. The offset is written `+00:00`, not `Z`.
TEST(ExitInfo, TimeStampHasTheFractionItNeeds) {
  using namespace std::chrono;
  const system_clock::time_point base{seconds(1767225600)};  // 2026-01-01T00:00:00Z
  EXPECT_EQ(network_info::rfc3339_utc(base), "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(network_info::rfc3339_utc(base + milliseconds(120)), "2026-01-01T00:00:00.120+00:00");
  EXPECT_EQ(network_info::rfc3339_utc(base + microseconds(5)), "2026-01-01T00:00:00.000005+00:00");
  EXPECT_EQ(network_info::rfc3339_utc(base + nanoseconds(7)), "2026-01-01T00:00:00.000000007+00:00");
}

TEST(AutoSelection, TheAutomaticGroupsChoiceAndDelays) {
  // Of the four entries in `all`, only B yields a delay: A's latest measurement is 0 although an
  // earlier one was 120, C has no entry of its own, and 7 is not a name. B's own 80 takes
  // precedence over the group's 90.
  const auto answer = zv::json::parse(R"({"proxies":{
    "__vesmark_auto__":{"type":"URLTest","now":"B","all":["A","B","C",7],"history":[{"delay":90}]},
    "A":{"history":[{"delay":120},{"delay":0}]},
    "B":{"history":[{"delay":80}]}}})");
  auto sel = network_info::parse_auto_selection(answer);
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->to_json().dump(), R"({"tag":"B","delay":80,"delays":{"B":80}})");

  // Without a history for the chosen node, `delay` falls back to the group's last 90, while
  // `delays` stays empty because it lists only the nodes' own measurements.
  auto no_history = answer;
  no_history["proxies"]["B"].erase("history");
  EXPECT_EQ(network_info::parse_auto_selection(no_history)->to_json().dump(), R"({"tag":"B","delay":90,"delays":{}})");

  // No group, an empty choice, or `proxies` as an array instead of an object all give no
  // selection.
  auto fixed_node = answer;
  fixed_node["proxies"].erase("__vesmark_auto__");
  EXPECT_FALSE(network_info::parse_auto_selection(fixed_node));
  auto empty_now = answer;
  empty_now["proxies"]["__vesmark_auto__"]["now"] = "";
  EXPECT_FALSE(network_info::parse_auto_selection(empty_now));
  EXPECT_FALSE(network_info::parse_auto_selection(zv::json::parse(R"({"proxies":[]})")));
}

TEST(LanAddresses, OnlyPrivateAddressesOfRealInterfaces) {
  auto link = [](const std::string& name, const std::string& type, const std::string& flags,
                 const std::vector<std::string>& ips) {
    std::string addrs;
    for (const auto& ip : ips)
      addrs += (addrs.empty() ? "" : ",") + std::string(R"({"family":"inet","local":")") + ip +
               R"(","prefixlen":24,"scope":"global"})";
    return R"({"ifname":")" + name + R"(","link_type":")" + type + R"(","flags":[)" + flags + R"(],"addr_info":[)" +
           addrs + "]}";
  };
  const std::string up = R"("BROADCAST","MULTICAST","UP","LOWER_UP")";
  std::string json = "[" + link("eth0", "ether", up, {"192.168.1.9", "192.168.1.10", "192.168.1.10", "8.8.8.8"}) + "," +
                     link("wlan0", "ether", up, {"172.15.0.1", "172.16.0.1", "172.31.255.254", "172.32.0.1", "100.64.0.1"}) +
                     "," + link("eth1", "ether", R"("BROADCAST")", {"10.0.0.1"}) + "," +
                     link("ppp0", "ether", R"("POINTOPOINT","UP")", {"10.0.0.2"}) + "," +
                     link("lo", "loopback", up, {"10.0.0.3"}) + "," + link("dummy0", "none", up, {"10.0.0.4"}) + "," +
                     link("Docker0", "ether", up, {"10.0.0.5"}) + "," + link("VETH12ab", "ether", up, {"10.0.0.6"}) +
                     "," + link("lo1", "ether", up, {"10.0.0.7"}) + "," + link("bond0", "ether", up, {"192.168.1.9"}) +
                     R"(,{"ifname":"eth9","link_type":"ether","flags":["UP"]})" + "]";
  auto found = lan::from_ip_output(json);
  ASSERT_TRUE(found);
  EXPECT_EQ(lan::to_json(*found).dump(),
            R"([{"interface":"bond0","ip":"192.168.1.9"},{"interface":"eth0","ip":"192.168.1.10"},)"
            R"({"interface":"eth0","ip":"192.168.1.9"},{"interface":"lo1","ip":"10.0.0.7"},)"
            R"({"interface":"wlan0","ip":"172.16.0.1"},{"interface":"wlan0","ip":"172.31.255.254"}])");

  // The endings 10 to 29 all have two digits, so text order matches numeric order and the first
  // address is predictable. Raising `kMaxAddresses` above 20 would need more addresses here.
  std::vector<std::string> many;
  for (int i = 0; i < 20; ++i) many.push_back("10.1.0." + std::to_string(i + 10));
  auto capped = lan::from_ip_output("[" + link("eth0", "ether", up, many) + "]");
  ASSERT_EQ(capped->size(), lan::kMaxAddresses);
  EXPECT_EQ(capped->front().ip, "10.1.0.10");

  // `{}` is valid JSON but not a list, and it gets the same error as unreadable text.
  for (const char* bad : {"{}", "not json", ""}) EXPECT_EQ(lan::from_ip_output(bad).error(), "native.networkInfoReadFailed");

  // `lo` and `lo0` are refused while `lo1` passes below, so these are matched as whole names,
  // unlike `br-1a2b` or `TUN3`, which carry a suffix.
  for (const char* name : {"Docker0", "VETH12ab", "br-1a2b", "wg0", "tailscale0", "lo", "lo0", "", "TUN3"})
    EXPECT_FALSE(lan::usable_interface(name)) << name;
  for (const char* name : {"eth0", "enp3s0", "wlan0", "wlp2s0", "lo1", "bond0"}) EXPECT_TRUE(lan::usable_interface(name)) << name;
}

}  // namespace
