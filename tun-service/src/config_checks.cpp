#include "config_checks.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <optional>

#include "message.hpp"

namespace config_checks {

using zv::fail;
using zv::json;
using zv::Result;
using zv::Status;

namespace {

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

bool forbidden_name(std::string_view name, std::string_view parent, const json& holder) {
  if (name.size() > 4) {
    if (ends_with(name, "_path") && name != "process_path") return true;
    if (ends_with(name, "_paths") || ends_with(name, "_file") || ends_with(name, "_files") ||
        ends_with(name, "_directory"))
      return true;
  }
  static constexpr std::array<std::string_view, 11> kExact = {
      "netns",   "acme",      "output",     "script",      "include",           "command",
      "directory", "cache_file", "external_ui", "working_directory", "external_ui_download_url"};
  if (std::find(kExact.begin(), kExact.end(), name) != kExact.end()) return true;
  if (name == "path") {
    if (parent == "transport") return false;
    if (parent == "servers") {
      auto type = holder.find("type");
      if (type != holder.end() && type->is_string() && *type == "https") return false;
    }
    return true;
  }
  return false;
}

std::string forbidden(std::string_view option) {
  return message::msg("native.tunConfigForbiddenOption", {{"option", message::text(option)}});
}

std::string device_option(std::string_view option) {
  return message::msg("native.tunDeviceOptionInvalid", {{"option", message::text(option)}});
}

// Remote rule sets must come over HTTPS; local ones would name files.
bool rule_set_allowed(const json& value) {
  if (value.is_string()) return true;
  if (!value.is_array()) return false;
  for (const auto& item : value) {
    if (item.is_string()) continue;
    if (!item.is_object()) return false;
    auto type = item.find("type");
    if (type == item.end() || !type->is_string()) return false;
    if (*type == "inline") {
      auto rules = item.find("rules");
      if (rules == item.end() || !rules->is_array()) return false;
    } else if (*type == "remote") {
      auto url = item.find("url");
      if (url == item.end() || !url->is_string()) return false;
      const auto& text = url->get_ref<const std::string&>();
      if (text.size() < 8 || !text.starts_with("https://")) return false;
    } else {
      return false;
    }
  }
  return true;
}

std::optional<std::uint64_t> as_u64(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

const json* member(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

bool is_text(const json* v, std::string_view expected) { return v && v->is_string() && *v == expected; }

// inet_pton stops at a NUL byte, so text carrying one is refused first rather than read in part.
bool parse_v4(const std::string& text, in_addr& out) {
  return text.find('\0') == std::string::npos && ::inet_pton(AF_INET, text.c_str(), &out) == 1;
}

bool parse_v6(const std::string& text, in6_addr& out) {
  return text.find('\0') == std::string::npos && ::inet_pton(AF_INET6, text.c_str(), &out) == 1;
}

struct SocketAddress {
  bool v6 = false;
  in_addr a4{};
  in6_addr a6{};
  std::uint16_t port = 0;

  [[nodiscard]] bool loopback() const {
    if (!v6) return (ntohl(a4.s_addr) >> 24) == 127;
    return IN6_IS_ADDR_LOOPBACK(&a6);
  }
  [[nodiscard]] std::string text() const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (!v6) {
      ::inet_ntop(AF_INET, &a4, buf, sizeof buf);
      return std::string(buf) + ":" + std::to_string(port);
    }
    ::inet_ntop(AF_INET6, &a6, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(port);
  }
};

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Numeric socket addresses only ("127.0.0.1:9090", "[::1]:9090"); host names are not resolved.
std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress out;
  std::string_view host, port;
  if (text.starts_with('[')) {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    out.v6 = true;
    if (!parse_v6(std::string(host), out.a6)) return std::nullopt;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (!parse_v4(std::string(host), out.a4)) return std::nullopt;
  }
  auto p = parse_port(port);
  if (!p) return std::nullopt;
  out.port = *p;
  return out;
}

// Every outbound type the engine runs, so a profile that works in system-proxy mode works here too.
constexpr std::array<std::string_view, 21> kOutboundTypes = {
    "dns",      "tuic",      "http",     "block",     "vmess",       "vless",          "socks",
    "direct",   "trojan",    "anytls",   "urltest",   "selector",    "hysteria",       "hysteria2",
    "socks-tls", "shadowsocks", "shadowtls", "wireguard", "clash-url-test", "clash-fallback", "clash-load-balance"};

Result<json> controller(const json& config) {
  const json* api = member(config, "experimental");
  api = api ? member(*api, "clash_api") : nullptr;
  const json* address = api ? member(*api, "external_controller") : nullptr;
  if (!address || !address->is_string()) return fail("native.tunControllerMissing");
  auto parsed = parse_socket_address(address->get_ref<const std::string&>());
  if (!parsed) return fail("native.tunControllerAddressInvalid");
  if (!parsed->loopback() || parsed->port < 1024) return fail("native.tunControllerInsecure");
  const json* secret = member(*api, "secret");
  if (!secret || !secret->is_string() || secret->get_ref<const std::string&>().size() < 32)
    return fail("native.tunControllerInsecure");
  json clash_api = json::object();
  clash_api["external_controller"] = parsed->text();
  clash_api["secret"] = *secret;
  json experimental = json::object();
  experimental["clash_api"] = std::move(clash_api);
  return experimental;
}

Status check_inbounds(const json& config) {
  const json* inbounds = member(config, "inbounds");
  if (!inbounds || !inbounds->is_array()) return fail("native.tunInboundsMissing");
  std::size_t mixed = 0, tun = 0;
  for (const auto& inbound : *inbounds) {
    const json* type = member(inbound, "type");
    if (is_text(type, "mixed")) ++mixed;
    if (is_text(type, "tun")) ++tun;
  }
  if (mixed != 1 || tun > 1 || inbounds->size() != tun + 1) return fail("native.tunInboundsInvalid");

  static constexpr std::array<std::string_view, 10> kTunMembers = {
      "type", "tag", "address", "mtu", "auto_route", "strict_route", "dns_mode", "stack", "auto_redirect",
      "route_exclude_address"};
  static constexpr std::array<std::string_view, 4> kMixedMembers = {"type", "tag", "listen", "listen_port"};
  for (const auto& inbound : *inbounds) {
    const bool is_tun = is_text(member(inbound, "type"), "tun");
    for (const auto& [name, value] : inbound.items()) {
      const bool allowed = is_tun ? std::find(kTunMembers.begin(), kTunMembers.end(), name) != kTunMembers.end()
                                  : std::find(kMixedMembers.begin(), kMixedMembers.end(), name) != kMixedMembers.end();
      if (!allowed) return fail("native.tunInboundExtraOptions");
    }
    if (is_tun) {
      if (auto st = check_tun(inbound); !st) return st;
    } else {
      const json* port = member(inbound, "listen_port");
      const auto n = port ? as_u64(*port) : std::nullopt;
      const json* listen = member(inbound, "listen");
      if (!n || *n < 1024 || *n > 65535 || !(is_text(listen, "127.0.0.1") || is_text(listen, "0.0.0.0")))
        return fail("native.tunMixedInboundInvalid");
    }
  }
  return {};
}

Status check_outbounds(const json& config) {
  const json* outbounds = member(config, "outbounds");
  if (!outbounds || !outbounds->is_array()) return fail("native.tunOutboundsMissing");
  if (outbounds->size() > kMaxOutbounds) return fail("native.tunTooManyNodes");
  for (const auto& outbound : *outbounds) {
    const json* type = member(outbound, "type");
    if (!type || !type->is_string() ||
        std::find(kOutboundTypes.begin(), kOutboundTypes.end(), type->get_ref<const std::string&>()) ==
            kOutboundTypes.end())
      return fail("native.tunProtocolUnsupported");
  }
  return {};
}

// WireGuard nodes arrive as endpoints (the converter files them there); the engine runs no other
// endpoint type. They count towards the node limit with the outbounds.
Status check_endpoints(const json& config) {
  const json* endpoints = member(config, "endpoints");
  if (!endpoints || endpoints->is_null()) return {};
  if (!endpoints->is_array()) return fail("native.tunConfigInvalid");
  const json* outbounds = member(config, "outbounds");
  if (endpoints->size() + (outbounds ? outbounds->size() : 0) > kMaxOutbounds) return fail("native.tunTooManyNodes");
  for (const auto& endpoint : *endpoints)
    if (!is_text(member(endpoint, "type"), "wireguard")) return fail("native.tunProtocolUnsupported");
  return {};
}

// DoH servers may only use the standard path; the member is then dropped, the core's default being
// the same path.
Status rewrite_dns_servers(json& config) {
  auto dns = config.find("dns");
  if (dns == config.end() || dns->is_null()) return {};
  if (!dns->is_object()) return fail("native.tunConfigInvalid");
  auto servers = dns->find("servers");
  if (servers == dns->end() || !servers->is_array()) return {};
  for (auto& server : *servers) {
    if (!is_text(member(server, "type"), "https")) continue;
    auto path = server.find("path");
    if (path == server.end()) continue;
    if (path->is_string() && *path != "/dns-query") return fail("native.tunDnsPathInvalid");
    server.erase(path);
  }
  return {};
}

}  // namespace

Status inspect(const json& value, std::string_view parent, unsigned depth) {
  if (depth > kMaxDepth) return fail("native.tunConfigTooDeep");
  if (value.is_array()) {
    for (const auto& item : value)
      if (auto st = inspect(item, parent, depth + 1); !st) return st;
  } else if (value.is_object()) {
    for (const auto& [name, child] : value.items()) {
      if (name == "rule_set" && !rule_set_allowed(child)) return fail(forbidden("rule_set"));
      if (forbidden_name(name, parent, value)) return fail(forbidden(name));
      if (auto st = inspect(child, name, depth + 1); !st) return st;
    }
  }
  return {};
}

Status validate_profile_options(const json& config) { return inspect(config, "", 0); }

Result<json> safe_config(json config) {
  if (!config.is_object()) return fail("native.tunConfigInvalid");
  static constexpr std::array<std::string_view, 7> kTopLevel = {"log",       "dns",          "route",    "inbounds",
                                                                "outbounds", "experimental", "endpoints"};
  for (const auto& [name, value] : config.items())
    if (std::find(kTopLevel.begin(), kTopLevel.end(), name) == kTopLevel.end())
      return fail("native.tunConfigUnsupportedTopLevel");

  config["log"] = json{{"level", "info"}, {"timestamp", true}};

  auto experimental = controller(config);
  if (!experimental) return std::move(experimental).take_error();
  config["experimental"] = std::move(*experimental);

  if (auto st = check_inbounds(config); !st) return std::move(st).take_error();
  if (auto st = check_outbounds(config); !st) return std::move(st).take_error();
  if (auto st = check_endpoints(config); !st) return std::move(st).take_error();
  if (auto st = rewrite_dns_servers(config); !st) return std::move(st).take_error();
  if (auto st = validate_profile_options(config); !st) return std::move(st).take_error();
  return config;
}

Status check_tun(const json& inbound) {
  const json* auto_route = member(inbound, "auto_route");
  if (!auto_route || !auto_route->is_boolean() || !auto_route->get<bool>() ||
      !is_text(member(inbound, "dns_mode"), "hijack"))
    return fail("native.tunRouteDnsInvalid");

  const json* address = member(inbound, "address");
  if (!address || *address != json::array({"172.19.0.1/30", "fdfe:dcba:9876::1/126"}))
    return fail(device_option("address"));

  if (const json* ex = member(inbound, "route_exclude_address"); ex && !ex->is_null()) {
    bool ok = ex->is_array() && ex->size() <= kMaxRouteExclusions;
    if (ok)
      for (const auto& item : *ex) ok = ok && item.is_string() && valid_cidr(item.get_ref<const std::string&>());
    if (!ok) return fail(device_option("route_exclude_address"));
  }

  if (const json* mtu = member(inbound, "mtu"); mtu && !mtu->is_null()) {
    const auto n = as_u64(*mtu);
    if (!n || *n < 1280 || *n > 65535) return fail(device_option("mtu"));
  }

  if (const json* stack = member(inbound, "stack"); stack && !stack->is_null()) {
    if (!(is_text(stack, "mixed") || is_text(stack, "system") || is_text(stack, "gvisor")))
      return fail(device_option("stack"));
  }

  for (std::string_view name : {"strict_route", "auto_redirect"}) {
    const json* v = member(inbound, name);
    if (v && !v->is_null() && !v->is_boolean()) return fail(device_option(name));
  }
  return {};
}

bool valid_cidr(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string address(text.substr(0, slash));
  const std::string_view prefix = text.substr(slash + 1);
  if (prefix.empty() || prefix.size() > 3) return false;
  if (prefix.size() > 1 && prefix[0] == '0') return false;
  unsigned bits = 0;
  for (char c : prefix) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + static_cast<unsigned>(c - '0');
  }
  in_addr a4{};
  in6_addr a6{};
  if (parse_v4(address, a4)) return bits <= 32;
  if (parse_v6(address, a6)) return bits <= 128;
  return false;
}

std::vector<std::string> route_exclusions(const json& config) {
  std::vector<std::string> out;
  const json* inbounds = member(config, "inbounds");
  if (!inbounds || !inbounds->is_array()) return out;
  for (const auto& inbound : *inbounds) {
    if (!is_text(member(inbound, "type"), "tun")) continue;
    const json* ex = member(inbound, "route_exclude_address");
    if (!ex || !ex->is_array()) continue;
    for (const auto& item : *ex)
      if (item.is_string() && valid_cidr(item.get_ref<const std::string&>())) out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace config_checks
