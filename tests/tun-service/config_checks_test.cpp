/*
 * Tests how configurations for the TUN service are checked: validate_profile_options walks a JSON
 * value and refuses options by name, place and depth, while safe_config rewrites a whole
 * configuration and returns either the result or an error. The table of safe_config cases starts
 * each time from a fresh base_config and applies an edit to it, so an expected error can be tied
 * to that edit. Errors are compared as exact text, so a case also fails when a different check
 * reports first. Further tests cover CIDR parsing and the collecting of route exclusions.
 */
#include <gtest/gtest.h>

#include <functional>

#include "common/files.hpp"
#include "common/json.hpp"
#include "tun-service/src/config_checks.hpp"
#include "tun-service/src/message.hpp"

using namespace config_checks;
using zv::json;

namespace {

// Builds the expected text with the same message functions that the service's sources provide, so
// the tests state only the key and the option name.
std::string option_error(const char* key, const std::string& option) {
  return message::msg(key, {{"option", message::text(option)}});
}
std::string forbidden(const std::string& option) { return option_error("native.tunConfigForbiddenOption", option); }
std::string device(const std::string& option) { return option_error("native.tunDeviceOptionInvalid", option); }

// A tun block that safe_config accepts as it stands. The table cases patch single members of it,
// so each refusal has one cause.
json tun_inbound() {
  return json{{"type", "tun"},
              {"tag", "tun-in"},
              {"address", {"172.19.0.1/30", "fdfe:dcba:9876::1/126"}},
              {"mtu", 9000},
              {"auto_route", true},
              {"strict_route", true},
              {"dns_mode", "hijack"},
              {"stack", "mixed"},
              {"route_exclude_address", {"192.168.0.0/16", "fd00::/8"}}};
}

// A valid input that still holds options the name check refuses: output in the log block,
// external_ui and cache_file. safe_config must drop them before its final walk, or this
// configuration would fail. The order of the inbounds matters to the tests: index 0 is the mixed
// one, index 1 the tun one. DNS server 0 is the one with a path.
json base_config() {
  return json{
      {"log", {{"level", "debug"}, {"output", "/tmp/x"}}},
      {"dns", {{"servers", json::array({{{"type", "https"}, {"server", "1.1.1.1"}, {"path", "/dns-query"}},
                                         {{"type", "udp"}, {"server", "8.8.8.8"}}})}}},
      {"inbounds", json::array({{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"},
                                 {"listen_port", 7890}},
                                tun_inbound()})},
      {"outbounds", json::array({{{"type", "direct"}, {"tag", "direct"}},
                                 {{"type", "vless"}, {"tag", "n1"}, {"transport", {{"type", "ws"}, {"path", "/ws"}}}}})},
      {"route", {{"rule_set", json::array({"geoip-cn"})}}},
      {"experimental",
       {{"clash_api",
         {{"external_controller", "127.0.0.1:9090"}, {"secret", std::string(32, 's')}, {"external_ui", "ui"}}},
        {"cache_file", {{"enabled", true}}}}},
  };
}

using Edit = std::function<void(json&)>;

// Builds a new configuration on each call, so edits do not add up across cases. Success is
// reported as "ok", which lets one table column hold both outcomes.
std::string safe_error(const Edit& edit) {
  json config = base_config();
  edit(config);
  auto r = safe_config(std::move(config));
  return r ? "ok" : r.error();
}

// Wraps a value in the given number of one-element arrays: nested_arrays(2, 1) gives [[1]], with
// the number at depth 2. Zero levels would return the value itself.
json nested_arrays(int levels, json innermost) {
  json v = std::move(innermost);
  for (int i = 0; i < levels; ++i) v = json::array({v});
  return v;
}

}  // namespace

TEST(ValidateProfileOptions, ForbiddenNames) {
  // Some names are refused as whole words, such as acme or script, others by their ending:
  // x_paths, key_directory, and even the bare _path.
  const std::vector<std::string> forbidden_names = {
      "cache_path", "log_file",    "certificate_path", "working_directory", "rule_files", "x_paths",
      "_path",      "netns",       "acme",             "output",            "script",     "include",
      "command",    "directory",   "cache_file",       "external_ui",       "external_ui_download_url",
      "path",       "key_directory"};
  for (const auto& name : forbidden_names) {
    // The option sits in an object inside an array, so the walk has to pass through both kinds of
    // container to find it.
    EXPECT_EQ(validate_profile_options(json{{"outbounds", json::array({{{name, "x"}}})}}).error(), forbidden(name))
        << name;
  }
  // Near misses that must pass. process_path is an exception to the _path ending, Path shows that
  // case matters, and paths and file lack the underscore that the endings need. outputs and
  // pathname show that merely starting with a refused name is no reason to refuse.
  const std::vector<std::string> allowed = {"process_path", "Path", "paths", "file", "profile", "outputs", "pathname"};
  for (const auto& name : allowed) EXPECT_TRUE(validate_profile_options(json{{"x", {{name, 1}}}})) << name;
}

TEST(ValidateProfileOptions, PathDependsOnWhereItSits) {
  struct Case {
    const char* name;
    json config;
    bool ok;
  };
  // A path is accepted directly under transport, and in a DNS server of type https, where it is
  // part of a URL. A server of type tls gets no such exception. The "servers object" case shows
  // that the exception holds without an array and without dns above it.
  const std::vector<Case> cases = {
      {"transport", json{{"transport", {{"path", "/ws"}}}}, true},
      {"https server", json{{"dns", {{"servers", json::array({{{"type", "https"}, {"path", "/q"}}})}}}}, true},
      {"tls server", json{{"dns", {{"servers", json::array({{{"type", "tls"}, {"path", "/q"}}})}}}}, false},
      {"servers object", json{{"servers", {{"type", "https"}, {"path", "/q"}}}}, true},
      {"top level", json{{"path", "/etc"}}, false},
      {"under outbound", json{{"outbounds", json::array({{{"path", "/etc"}}})}}, false},
  };
  for (const auto& c : cases) {
    auto st = validate_profile_options(c.config);
    EXPECT_EQ(st.ok(), c.ok) << c.name;
    // The error is read only when there is one. If a case wrongly passes, the check above has
    // already recorded it.
    if (!c.ok && !st) {
      EXPECT_EQ(st.error(), forbidden("path")) << c.name;
    }
  }
}

// With several refused options the error names the first in name order, not in the order written.
// In the second line the member "a" is visited before "b", so command is reported and not script.
TEST(ValidateProfileOptions, FirstForbiddenInNameOrder) {
  EXPECT_EQ(validate_profile_options(json{{"z", {{"script", 1}, {"acme", 1}}}}).error(), forbidden("acme"));
  EXPECT_EQ(validate_profile_options(json{{"b", {{"script", 1}}}, {"a", {{"command", 1}}}}).error(), forbidden("command"));
}

TEST(ValidateProfileOptions, RuleSets) {
  struct Case {
    const char* name;
    json rule_set;
    bool ok;
  };
  // Accepted forms are a tag as text, or an array of tags, remote sets over https and inline sets
  // with rules. The scheme is compared exactly, so upper case fails, and "https:/" is one
  // character short of the needed prefix. A lone object is refused even when its content would be
  // valid inside an array. Every refusal names rule_set, whichever part was wrong.
  const std::vector<Case> cases = {
      {"tag text", "geosite-cn", true},
      {"tag and https remote",
       json::array({"tag", {{"type", "remote"}, {"url", "https://example.com/r.srs"}, {"tag", "r"}}}), true},
      {"inline", json::array({{{"type", "inline"}, {"rules", json::array()}}}), true},
      {"http remote", json::array({{{"type", "remote"}, {"url", "http://example.com/r.srs"}}}), false},
      {"upper-case scheme", json::array({{{"type", "remote"}, {"url", "HTTPS://example.com/r.srs"}}}), false},
      {"bare scheme too short", json::array({{{"type", "remote"}, {"url", "https:/"}}}), false},
      {"local", json::array({{{"type", "local"}, {"tag", "l"}}}), false},
      {"inline without rules", json::array({{{"type", "inline"}}}), false},
      {"number element", json::array({1}), false},
      {"object", json{{"type", "inline"}, {"rules", json::array()}}, false},
  };
  for (const auto& c : cases) {
    auto st = validate_profile_options(json{{"route", {{"rule_set", c.rule_set}}}});
    EXPECT_EQ(st.ok(), c.ok) << c.name;
    if (!c.ok && !st) {
      EXPECT_EQ(st.error(), forbidden("rule_set")) << c.name;
    }
  }
  // Inline rule sets are walked like anything else.
  auto inner = validate_profile_options(json{
      {"route", {{"rule_set", json::array({{{"type", "inline"}, {"rules", json::array({{{"log_file", "x"}}})}}})}}}});
  EXPECT_EQ(inner.error(), forbidden("log_file"));
}

TEST(ValidateProfileOptions, DepthLimit) {
  // Depth counts the containers around a value. In 32 arrays the number sits at depth 32, the
  // deepest allowed; one more array puts it at 33.
  EXPECT_TRUE(validate_profile_options(nested_arrays(32, 1)));
  EXPECT_EQ(validate_profile_options(nested_arrays(33, 1)).error(), "native.tunConfigTooDeep");
  EXPECT_EQ(validate_profile_options(nested_arrays(33, "text")).error(), "native.tunConfigTooDeep");
  // The innermost array is itself at depth 32 and has no element that would be at 33, so 33 arrays
  // still pass.
  EXPECT_TRUE(validate_profile_options(nested_arrays(32, json::array())));  // 33 arrays, innermost empty
  // Object members count the same way.
  json deep = 1;
  for (int i = 0; i < 33; ++i) deep = json{{"a", deep}};
  EXPECT_EQ(validate_profile_options(deep).error(), "native.tunConfigTooDeep");
  // Taking off the outer object leaves 32 of them, which brings the number back to the allowed
  // depth.
  EXPECT_TRUE(validate_profile_options(deep["a"]));
  // Starts the walk directly at depth 33: a plain number is refused there, without any container
  // around it.
  EXPECT_EQ(inspect(1, "", 33).error(), "native.tunConfigTooDeep");
}

TEST(SafeConfig, SanitisesAValidConfiguration) {
  auto r = safe_config(base_config());
  ASSERT_TRUE(r) << r.error();
  // The whole log block is replaced, so the caller's level and output file have no effect.
  EXPECT_EQ((*r)["log"], (json{{"level", "info"}, {"timestamp", true}}));
  // Of the experimental block only the controller address and its secret remain.
  EXPECT_EQ((*r)["experimental"],
            (json{{"clash_api", {{"external_controller", "127.0.0.1:9090"}, {"secret", std::string(32, 's')}}}}));
  EXPECT_FALSE((*r)["dns"]["servers"][0].contains("path"));
  // Inbounds and outbounds must come through unchanged, including the transport path "/ws", which
  // the name check permits in that place.
  EXPECT_EQ((*r)["inbounds"], base_config()["inbounds"]);
  EXPECT_EQ((*r)["outbounds"], base_config()["outbounds"]);
}

TEST(SafeConfig, CaseTable) {
  struct Case {
    const char* name;
    Edit edit;
    std::string expected;
  };
  // Sets the controller's address together with a 32-character secret that is accepted, so an
  // address case can fail only for its address. Passing null as the secret removes the member
  // instead of storing a null.
  auto controller = [](json address, json secret = std::string(32, 's')) {
    return [address, secret](json& c) {
      c["experimental"]["clash_api"]["external_controller"] = address;
      if (secret.is_null()) c["experimental"]["clash_api"].erase("secret");
      else c["experimental"]["clash_api"]["secret"] = secret;
    };
  };
  auto inbounds = [](json list) { return [list](json& c) { c["inbounds"] = list; }; };
  // merge_patch follows JSON merge patch rules: a member that is null in the patch is removed, and
  // an array replaces the old one whole. The case "tun optional members null" below therefore runs
  // with those four members absent.
  auto mixed = [](json edit) {
    return [edit](json& c) { c["inbounds"][0].merge_patch(edit); };
  };
  auto tun = [](json edit) {
    return [edit](json& c) { c["inbounds"][1].merge_patch(edit); };
  };
  // An endpoint that passes every check. Each key is 43 characters and a padding sign, the length
  // of 32 bytes in base64.
  const json wireguard = {{"type", "wireguard"},
                          {"tag", "wg"},
                          {"address", {"10.7.0.2/32"}},
                          {"private_key", std::string(43, 'A') + "="},
                          {"peers",
                           {{{"address", "192.0.2.1"},
                             {"port", 51820},
                             {"public_key", std::string(43, 'B') + "="},
                             {"allowed_ips", {"0.0.0.0/0"}}}}}};
  const json m = base_config()["inbounds"][0];
  const json t = base_config()["inbounds"][1];
  // Makes n equal direct outbounds to test the count at its limit: 2048 pass and 2049 do not.
  auto outbounds_of = [](size_t n) {
    return [n](json& c) { c["outbounds"] = json(std::vector<json>(n, json{{"type", "direct"}})); };
  };

  const std::vector<Case> cases = {
      {"not an object", [](json& c) { c = json::array(); }, "native.tunConfigInvalid"},
      {"unknown top level", [](json& c) { c["certificate"] = json::object(); }, "native.tunConfigUnsupportedTopLevel"},
      // endpoints: WireGuard nodes as the converter files them
      {"no endpoints", [](json& c) { c["endpoints"] = json::array(); }, "ok"},
      {"wireguard endpoint", [wireguard](json& c) { c["endpoints"] = json::array({wireguard}); }, "ok"},
      {"endpoints object", [](json& c) { c["endpoints"] = json::object(); }, "native.tunConfigInvalid"},
      {"other endpoint type", [](json& c) { c["endpoints"] = json::array({{{"type", "tailscale"}, {"tag", "t"}}}); },
       "native.tunProtocolUnsupported"},
      {"endpoint without type", [](json& c) { c["endpoints"] = json::array({{{"tag", "t"}}}); },
       "native.tunProtocolUnsupported"},
      {"endpoints beyond the node limit",
       [wireguard](json& c) { c["endpoints"] = json(std::vector<json>(kMaxOutbounds, wireguard)); },
       "native.tunTooManyNodes"},
      {"endpoint with a file option",
       [wireguard](json& c) {
         // The captured value is const inside the lambda, so the case changes a copy.
         json e = wireguard;
         // Endpoints go through the final walk too: the name ends in _file and is refused although
         // the rest of the endpoint is valid.
         e["key_file"] = "/etc/shadow";
         c["endpoints"] = json::array({e});
       },
       forbidden("key_file")},
      // controller
      {"no clash_api", [](json& c) { c["experimental"] = json::object(); }, "native.tunControllerMissing"},
      {"controller not text", controller(9090), "native.tunControllerMissing"},
      {"host name", controller("localhost:9090"), "native.tunControllerAddressInvalid"},
      {"no port", controller("127.0.0.1"), "native.tunControllerAddressInvalid"},
      {"unbracketed v6", controller("::1:9090"), "native.tunControllerAddressInvalid"},
      {"leading zero octet", controller("127.0.0.01:9090"), "native.tunControllerAddressInvalid"},
      {"port too large", controller("127.0.0.1:65536"), "native.tunControllerAddressInvalid"},
      {"signed port", controller("127.0.0.1:+9090"), "native.tunControllerAddressInvalid"},
      {"zone", controller("[fe80::1%lo]:9090"), "native.tunControllerAddressInvalid"},
      {"privileged port", controller("127.0.0.1:80"), "native.tunControllerInsecure"},
      {"port 1023", controller("127.0.0.1:1023"), "native.tunControllerInsecure"},
      {"not loopback", controller("0.0.0.0:9090"), "native.tunControllerInsecure"},
      {"mapped v4 loopback", controller("[::ffff:127.0.0.1]:9090"), "native.tunControllerInsecure"},
      {"31-byte secret", controller("127.0.0.1:9090", std::string(31, 's')), "native.tunControllerInsecure"},
      {"no secret", controller("127.0.0.1:9090", nullptr), "native.tunControllerInsecure"},
      {"numeric secret", controller("127.0.0.1:9090", 12345), "native.tunControllerInsecure"},
      {"other loopback", controller("127.5.6.7:9090"), "ok"},
      {"v6 loopback", controller("[::1]:1024"), "ok"},
      // inbounds
      {"no inbounds", [](json& c) { c.erase("inbounds"); }, "native.tunInboundsMissing"},
      {"inbounds object", inbounds(json::object()), "native.tunInboundsMissing"},
      {"mixed and socks", inbounds({m, {{"type", "socks"}}}), "native.tunInboundsInvalid"},
      {"mixed tun tun", inbounds({m, t, t}), "native.tunInboundsInvalid"},
      {"tun alone", inbounds({t}), "native.tunInboundsInvalid"},
      {"two mixed", inbounds({m, m}), "native.tunInboundsInvalid"},
      {"mixed alone", inbounds({m}), "ok"},
      {"tun first", inbounds({t, m}), "ok"},
      {"mixed listen ::", mixed({{"listen", "::"}}), "native.tunMixedInboundInvalid"},
      {"mixed port 1023", mixed({{"listen_port", 1023}}), "native.tunMixedInboundInvalid"},
      {"mixed port text", mixed({{"listen_port", "7890"}}), "native.tunMixedInboundInvalid"},
      {"mixed port 65536", mixed({{"listen_port", 65536}}), "native.tunMixedInboundInvalid"},
      {"mixed all interfaces", mixed({{"listen", "0.0.0.0"}, {"listen_port", 65535}}), "ok"},
      {"mixed sniff", mixed({{"sniff", true}}), "native.tunInboundExtraOptions"},
      {"tun interface_name", tun({{"interface_name", "tun9"}}), "native.tunInboundExtraOptions"},
      {"tun auto_route false", tun({{"auto_route", false}}), "native.tunRouteDnsInvalid"},
      {"tun dns_mode", tun({{"dns_mode", "system"}}), "native.tunRouteDnsInvalid"},
      {"tun mtu 1279", tun({{"mtu", 1279}}), device("mtu")},
      {"tun mtu 1500.5", tun({{"mtu", 1500.5}}), device("mtu")},
      {"tun stack lwip", tun({{"stack", "lwip"}}), device("stack")},
      {"tun address order", tun({{"address", {"fdfe:dcba:9876::1/126", "172.19.0.1/30"}}}), device("address")},
      {"tun strict_route text", tun({{"strict_route", "yes"}}), device("strict_route")},
      {"tun auto_redirect number", tun({{"auto_redirect", 1}}), device("auto_redirect")},
      {"tun bad exclusion", tun({{"route_exclude_address", {"10.0.0.0/08"}}}), device("route_exclude_address")},
      {"tun 257 exclusions", tun({{"route_exclude_address", std::vector<std::string>(257, "10.0.0.0/8")}}),
       device("route_exclude_address")},
      {"tun 256 exclusions", tun({{"route_exclude_address", std::vector<std::string>(256, "10.0.0.0/8")}}), "ok"},
      {"tun optional members null",
       tun({{"mtu", nullptr}, {"stack", nullptr}, {"strict_route", nullptr}, {"route_exclude_address", nullptr}}),
       "ok"},
      // outbounds
      {"no outbounds", [](json& c) { c.erase("outbounds"); }, "native.tunOutboundsMissing"},
      {"empty outbounds", [](json& c) { c["outbounds"] = json::array(); }, "ok"},
      {"2048 outbounds", outbounds_of(2048), "ok"},
      {"2049 outbounds", outbounds_of(2049), "native.tunTooManyNodes"},
      {"wireguard", [](json& c) { c["outbounds"].push_back({{"type", "wireguard"}}); }, "ok"},
      {"shadowtls", [](json& c) { c["outbounds"].push_back({{"type", "shadowtls"}}); }, "ok"},
      {"unknown type", [](json& c) { c["outbounds"].push_back({{"type", "kcptun"}}); }, "native.tunProtocolUnsupported"},
      {"no type", [](json& c) { c["outbounds"].push_back({{"tag", "x"}}); }, "native.tunProtocolUnsupported"},
      // DNS
      {"doh other path", [](json& c) { c["dns"]["servers"][0]["path"] = "/query"; }, "native.tunDnsPathInvalid"},
      {"dns not an object", [](json& c) { c["dns"] = "x"; }, "native.tunConfigInvalid"},
      // the final walk
      {"forbidden option", [](json& c) { c["route"]["geoip"] = {{"download_path", "/x"}}; }, forbidden("download_path")},
      {"forbidden in outbound", [](json& c) { c["outbounds"][1]["tls"] = {{"certificate_path", "/x"}}; },
       forbidden("certificate_path")},
  };
  // The case name is printed with a mismatch, and the loop goes on to the remaining cases.
  for (const auto& c : cases) EXPECT_EQ(safe_error(c.edit), c.expected) << c.name;
}

TEST(SafeConfig, DnsPathMember) {
  // The path is removed when it is the usual one, and also when it is a number or null. Only a
  // different text, such as "/query" in the table above, is an error.
  for (json path : {json("/dns-query"), json(5), json(nullptr)}) {
    json config = base_config();
    config["dns"]["servers"][0]["path"] = path;
    // Passes a copy, so the local configuration keeps its path and the check below looks at the
    // returned one.
    auto r = safe_config(config);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE((*r)["dns"]["servers"][0].contains("path")) << path;
  }
}

TEST(SafeConfig, DepthCountsAfterRewrite) {
  json ok = base_config();
  ok["route"]["rules"] = nested_arrays(30, 1);  // route (1), rules (2), 30 arrays: the number sits at 32
  EXPECT_TRUE(safe_config(ok));
  json deep = base_config();
  // One array more puts the number at depth 33. Only the rules differ from the accepted
  // configuration above.
  deep["route"]["rules"] = nested_arrays(31, 1);
  EXPECT_EQ(safe_config(deep).error(), "native.tunConfigTooDeep");
}

// The interface checks the same table (ui/tests), so both sides accept exactly the same blocks. A
// prefix or address part with leading zeros is refused: nftables will not load it.
TEST(ValidCidr, Table) {
  auto text = zv::read_file_limited(CIDR_CASES_FILE, 1 << 20);
  ASSERT_TRUE(text) << text.error();
  auto cases = zv::parse_json(*text);
  // An empty table would let the loop below pass without checking anything, so it counts as a
  // failure.
  ASSERT_TRUE(cases && cases->is_array() && !cases->empty()) << CIDR_CASES_FILE;
  // Each entry is a pair: the text and whether it is a valid block.
  for (const auto& c : *cases) EXPECT_EQ(valid_cidr(c.at(0).get<std::string>()), c.at(1).get<bool>()) << c.at(0);
  // The length is given because the text contains a zero byte: 8 characters of address, the zero
  // byte and "x/8" make 12. Without it the string would end at the zero byte and the hidden part
  // would not be tested.
  EXPECT_FALSE(valid_cidr(std::string("10.0.0.0\0x/8", 12)));
}

TEST(RouteExclusions, ValidEntriesOfTunInbounds) {
  json config = {{"inbounds",
                  json::array({{{"type", "mixed"}, {"route_exclude_address", {"1.1.1.1/32"}}},
                               {{"type", "tun"}, {"route_exclude_address", {"10.0.0.0/8", 5, "bad", "10.0.0.0/8"}}},
                               {{"type", "tun"}, {"route_exclude_address", "10.0.0.0/8"}},
                               {{"type", "tun"}, {"route_exclude_address", {"fd00::/8"}}}})}};
  // The result keeps the order of the inbounds and the duplicate entry, so a caller that needs
  // distinct blocks must remove repeats itself.
  EXPECT_EQ(route_exclusions(config), (std::vector<std::string>{"10.0.0.0/8", "10.0.0.0/8", "fd00::/8"}));
  // Inbounds that are absent or not a list give an empty result and no error.
  EXPECT_TRUE(route_exclusions(json::object()).empty());
  EXPECT_TRUE(route_exclusions(json{{"inbounds", "x"}}).empty());
}
