/*
 * Rewrites an engine configuration in place. configure first takes out the inbounds and route
 * rules it recognises by type, tag and shape; switched off, it then drops the matching DNS section
 * and returns. Switched on, it validates the settings and adds the inbound, the route rules and a
 * new DNS section. write_tun_dns comes last because it derives its own rules from the route's
 * direct rules and rule sets.
 */
#include "src/tun/tun.hpp"

#include <arpa/inet.h>

#include <algorithm>

namespace tun {

using zv::fail;
using zv::json;

namespace {

// A missing key or a value that is not a string gives false, so callers need no type check first.
bool is_text(const json& object, const char* key, std::string_view value) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

// Must stay in step with the rules configure inserts, or a second run would double them. Both the
// inbound and the shape count: a rule for the TUN inbound with action "route" and port 443 matches
// no shape and is kept.
bool earlier_tun_rule(const json& rule) {
  if (!rule.is_object()) return false;
  auto inbound = rule.find("inbound");
  if (inbound == rule.end() || !inbound->is_array() || inbound->size() != 1 || (*inbound)[0] != kInboundTag)
    return false;
  if (is_text(rule, "action", "sniff") || is_text(rule, "action", "hijack-dns") || is_text(rule, "protocol", "stun"))
    return true;
  auto version = rule.find("ip_version");
  return version != rule.end() && version->is_number_integer() && version->get<std::int64_t>() == 6 &&
         is_text(rule, "action", "reject");
}

// Writes the inbound as the one-element array that earlier_tun_rule looks for; a rule in another
// form would escape removal.
json rule(json members) {
  members["inbound"] = json::array({std::string(kInboundTag)});
  return members;
}

// Addresses must be bare: "::1" counts as one, "[::1]" is taken for a name.
bool is_ip(const std::string& text) {
  in_addr v4{};
  in6_addr v6{};
  return ::inet_pton(AF_INET, text.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

// Callers here pass an IP address as server, so reaching the resolver needs no lookup of its own;
// name is used for TLS.
json https_server(const char* tag, const char* server, const char* name) {
  return json{{"type", "https"},
              {"tag", tag},
              {"server", server},
              {"server_port", 443},
              {"tls", json{{"enabled", true}, {"server_name", name}}}};
}

void remove_tun_dns(json& config) {
  auto dns = config.find("dns");
  if (dns == config.end() || !dns->is_object()) return;
  // The final server's tag tells whether write_tun_dns wrote the section. A section with another
  // final stays, and so does the route's resolver entry.
  if (!is_text(*dns, "final", "vesmark-local") && !is_text(*dns, "final", "vesmark-remote")) return;
  config.erase("dns");
  // This entry refers to a server in the section just erased, so it has to go too.
  auto route = config.find("route");
  if (route != config.end() && route->is_object()) route->erase("default_domain_resolver");
}

void write_tun_dns(json& config, const TunSettings& settings, const std::string& final_outbound) {
  const auto hosts = proxy_hosts(config);
  std::vector<json> suffixes;
  std::vector<json> rule_sets;
  const json& route = config["route"];
  const json* rules = route.contains("rules") && route["rules"].is_array() ? &route["rules"] : nullptr;
  if (rules) {
    for (const auto& r : *rules) {
      // Domains that leave directly are to be resolved by the local server, so their suffixes are
      // gathered from the direct rules.
      if (!r.is_object() || !is_text(r, "outbound", "direct")) continue;
      auto suffix = r.find("domain_suffix");
      if (suffix != r.end() && suffix->is_array())
        for (const auto& s : *suffix) suffixes.push_back(s);
    }
  }
  if (route.contains("rule_set") && route["rule_set"].is_array()) {
    for (const auto& entry : route["rule_set"]) {
      if (!entry.is_object()) continue;
      auto url = entry.find("url");
      auto tag = entry.find("tag");
      if (url == entry.end() || !url->is_string() || tag == entry.end()) continue;
      // The rule set is recognised by the end of its URL, but used for DNS only if a direct rule
      // refers to its tag, either alone or within an array.
      if (!url->get_ref<const std::string&>().ends_with("/geosite-cn.srs")) continue;
      bool used = false;
      if (rules) {
        for (const auto& r : *rules) {
          if (!r.is_object() || !is_text(r, "outbound", "direct")) continue;
          auto set = r.find("rule_set");
          if (set == r.end()) continue;
          if (*set == *tag) used = true;
          if (set->is_array() && std::find(set->begin(), set->end(), *tag) != set->end()) used = true;
        }
      }
      if (used) rule_sets.push_back(*tag);
    }
  }
  // Any mode other than "remote" selects fake addresses.
  const bool fakeip = settings.dns_mode != "remote";
  json servers = json::array();
  servers.push_back(settings.dns_domestic == "dnspod" ? https_server("vesmark-local", "120.53.53.53", "doh.pub")
                                                      : https_server("vesmark-local", "223.5.5.5", "dns.alidns.com"));
  // Rules are tried in order. The direct domains stand before the fakeip rule, which takes every
  // remaining A and AAAA query and would otherwise give them invented addresses.
  json dns_rules = json::array();
  if (!suffixes.empty()) dns_rules.push_back(json{{"domain_suffix", suffixes}, {"server", "vesmark-local"}});
  if (!rule_sets.empty()) dns_rules.push_back(json{{"rule_set", rule_sets}, {"server", "vesmark-local"}});
  std::string final_server;
  if (fakeip) {
    servers.push_back(json{{"type", "fakeip"},
                           {"tag", "vesmark-fakeip"},
                           {"inet4_range", "198.18.0.0/15"},
                           {"inet6_range", "fc00::/18"}});
    dns_rules.push_back(json{{"query_type", json::array({"A", "AAAA"})}, {"server", "vesmark-fakeip"}, {"rewrite_ttl", 30}});
    // HTTPS and SVCB records can carry address hints that would lead past the fake addresses, so
    // these queries get a fixed answer and reach no server.
    dns_rules.push_back(json{{"query_type", json::array({"HTTPS", "SVCB"})}, {"action", "predefined"}});
    // Serves what the rules leave over, such as MX or TXT queries.
    final_server = "vesmark-local";
  } else {
    servers.push_back(remote_dns_server(settings.dns_remote, final_outbound));
    final_server = "vesmark-remote";
  }
  if (!settings.ipv6)
    dns_rules.insert(dns_rules.begin(), json{{"query_type", json::array({"AAAA"})}, {"action", "predefined"}});
  // Inserted last at the front, so it precedes even the AAAA rule. The proxy servers' own names
  // need real addresses from the local resolver; a fake one, or a lookup through the proxy itself,
  // could not open the connection.
  if (!hosts.empty()) dns_rules.insert(dns_rules.begin(), json{{"domain", hosts}, {"server", "vesmark-local"}});
  json dns = {{"servers", servers}, {"rules", dns_rules}, {"final", final_server}, {"timeout", "5s"}};
  if (!settings.ipv6) dns["strategy"] = "ipv4_only";
  config["dns"] = std::move(dns);
}

}  // namespace

std::vector<std::string> proxy_hosts(const json& config) {
  std::vector<std::string> out;
  auto outbounds = config.find("outbounds");
  if (outbounds == config.end() || !outbounds->is_array()) return out;
  for (const auto& o : *outbounds) {
    if (!o.is_object()) continue;
    auto server = o.find("server");
    if (server == o.end() || !server->is_string()) continue;
    const auto& name = server->get_ref<const std::string&>();
    if (name.empty() || is_ip(name)) continue;
    out.push_back(name);
  }
  // Sorting comes first because unique removes only neighbouring duplicates.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// A provider name not listed here gets the last server. The queries travel through detour, which
// for TUN mode is the route's final outbound.
json remote_dns_server(std::string_view provider, const std::string& detour) {
  json server = provider == "google"  ? https_server("vesmark-remote", "8.8.8.8", "dns.google")
                : provider == "quad9" ? https_server("vesmark-remote", "9.9.9.9", "dns.quad9.net")
                                      : https_server("vesmark-remote", "1.1.1.1", "cloudflare-dns.com");
  server["detour"] = detour;
  return server;
}

zv::Status configure(json& config, const TunSettings& settings, bool on) {
  if (!config.is_object() || !config.contains("inbounds") || !config["inbounds"].is_array())
    return fail("native.configNoInbounds");
  auto& inbounds = config["inbounds"];
  json kept = json::array();
  // An entry that is not an object is tested as an empty one and therefore kept.
  for (auto& inbound : inbounds)
    if (!is_text(inbound.is_object() ? inbound : json::object(), "type", "tun")) kept.push_back(std::move(inbound));
  inbounds = std::move(kept);
  if (config.contains("route") && config["route"].is_object() && config["route"].contains("rules") &&
      config["route"]["rules"].is_array()) {
    auto& rules = config["route"]["rules"];
    json left = json::array();
    for (auto& r : rules)
      if (!earlier_tun_rule(r)) left.push_back(std::move(r));
    rules = std::move(left);
  }
  // Returns before the settings are checked, so TUN mode can be stripped even when they are
  // invalid.
  if (!on) {
    remove_tun_dns(config);
    return {};
  }
  if (auto valid = settings.validate(); !valid) return valid;

  json inbound = {{"type", "tun"},
                  {"tag", kInboundTag},
                  {"address", json::array({"172.19.0.1/30", "fdfe:dcba:9876::1/126"})},
                  {"mtu", settings.mtu},
                  {"auto_route", true},
                  {"strict_route", settings.strict_route},
                  {"dns_mode", "hijack"}};
  // For "corvelay-tun" the member is left out; other names are passed on as they are.
  if (settings.stack != "corvelay-tun") inbound["stack"] = settings.stack;
  if (!settings.route_exclude.empty()) inbound["route_exclude_address"] = settings.route_exclude;
  if (settings.auto_redirect) inbound["auto_redirect"] = true;
  inbounds.push_back(std::move(inbound));

  // A route created here has no final outbound, so the call still fails further down.
  if (!config.contains("route") || !config["route"].is_object()) config["route"] = json::object();
  auto& route = config["route"];
  route["auto_detect_interface"] = true;
  route["default_domain_resolver"] =
      settings.ipv6 ? json("vesmark-local") : json{{"server", "vesmark-local"}, {"strategy", "prefer_ipv4"}};
  json rules = route.contains("rules") && route["rules"].is_array() ? route["rules"] : json::array();
  // These go before the existing rules, so none of those can send a DNS query elsewhere first.
  // Sniffing leads because the protocol matches depend on its result; the port 53 rule catches DNS
  // that sniffing did not recognise.
  rules.insert(rules.begin(), {rule({{"action", "sniff"}}), rule({{"protocol", "dns"}, {"action", "hijack-dns"}}),
                               rule({{"port", 53}, {"action", "hijack-dns"}})});
  route["rules"] = std::move(rules);
  auto final_it = route.find("final");
  if (final_it == route.end() || !final_it->is_string()) return fail("native.tunNoFinalOutbound");
  const std::string final_outbound = final_it->get<std::string>();
  auto& list = route["rules"];
  // Index 3 is just behind the rules inserted above. The next insert uses the same place and
  // pushes this one back: without IPv6 the order is sniff, DNS, port 53, IPv6 reject, STUN, then
  // the existing rules.
  list.insert(list.begin() + 3, rule({{"protocol", "stun"}, {"action", "route"}, {"outbound", final_outbound}}));
  if (!settings.ipv6) list.insert(list.begin() + 3, rule({{"ip_version", 6}, {"action", "reject"}}));
  write_tun_dns(config, settings, final_outbound);
  return {};
}

}  // namespace tun
