// Option records of the configuration document, one per section, as the decoder produces them. The
// records of inbound, outbound, endpoint, DNS server and service types are produced by the decoder the
// type registered (registry.hpp), so types added by vesmark-core decode their own fields.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "engine/config/decode.hpp"

namespace zv::engine {

struct Registries;

struct DomainResolverOptions {
  std::string server;
  std::string strategy;  // "", "prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"
};

// Options every outbound (and HTTP client) dials with.
struct DialerOptions {
  std::string detour;
  std::string bind_interface;
  std::optional<DomainResolverOptions> domain_resolver;
  bool tcp_fast_open = false;
  Duration connect_timeout{};
  std::string network;  // "", "tcp" or "udp": restricts what the outbound offers
  // Not in the document: lets a dialer detour through a direct outbound that has no options of its own,
  // which is otherwise refused as a mistake.
  bool allow_empty_direct_detour = false;

  [[nodiscard]] bool empty() const {
    return detour.empty() && bind_interface.empty() && !domain_resolver && !tcp_fast_open &&
           connect_timeout.count() == 0 && network.empty();
  }
};

// Base of the per-type option records.
struct OptionsRecord {
  virtual ~OptionsRecord() = default;
  [[nodiscard]] virtual const DialerOptions* dialer() const { return nullptr; }
  [[nodiscard]] virtual DialerOptions* dialer() { return nullptr; }
};

struct TypedOptions {
  std::string type;
  std::string tag;
  std::shared_ptr<OptionsRecord> options;
};

struct LogOptions {
  bool disabled = false;
  std::string level;  // empty = info
  std::string output;
  bool timestamp = true;
  bool disable_color = false;  // not in the document; our lines never carry colour anyway
};

struct HttpClientOptions {
  std::string tag;
  DialerOptions dialer;
  // Not in the document: the client dials through the engine's default outbound.
  bool use_default_outbound = false;
};

// `http_client` of a remote rule set: a tag naming an entry of `http_clients`, or an inline client.
struct HttpClientRef {
  std::string tag;
  std::optional<HttpClientOptions> inline_client;
  [[nodiscard]] bool empty() const { return tag.empty() && !inline_client; }
};

struct RuleSetOptions {
  std::string type;  // inline, local, remote
  std::string tag;
  std::string format;
  json rules;  // inline rules, kept as written
  std::string path;
  std::string url;
  HttpClientRef http_client;
  std::string download_detour;
  Duration update_interval{};
};

struct RuleActionOptions {
  std::string action;  // route (default), reject, hijack-dns, sniff, resolve
  std::string outbound;
  std::string method;  // reject: "default" or "drop"
  bool no_drop = false;
  std::vector<std::string> sniffer;
  Duration timeout{};
  std::string server;    // resolve
  std::string strategy;  // resolve
  bool disable_cache = false;
};

// Action of a DNS rule: `route` to a server (the default) or `predefined` to answer with an rcode.
struct DnsRuleActionOptions {
  std::string action;  // route, predefined
  std::string server;
  std::string strategy;
  bool disable_cache = false;
  std::optional<uint32_t> rewrite_ttl;
  std::string client_subnet;
  std::string rcode;  // predefined
};

struct RuleOptions {
  bool logical = false;
  bool invert = false;
  // Default rule matchers.
  std::vector<std::string> inbound, network, protocol, domain, domain_suffix, domain_keyword, domain_regex, ip_cidr,
      source_ip_cidr, process_name, process_path, process_path_regex, auth_user, rule_set, port_range,
      source_port_range;
  std::optional<bool> ip_is_private, source_ip_is_private;
  std::vector<int64_t> port, source_port, user_id, ip_version;
  bool rule_set_ip_cidr_match_source = false;
  std::vector<std::string> clash_mode;  // the controller's mode, compared without case
  std::vector<uint16_t> query_type;  // DNS rules and rule sets: question types
  // Rule sets only: AdGuard filter lines, which only compiled sets carry.
  std::vector<std::string> adguard_domain;
  // Logical rule.
  std::string mode;  // and, or
  std::vector<RuleOptions> rules;
  RuleActionOptions action;
  DnsRuleActionOptions dns_action;  // DNS rules only
  json raw;  // the rule as written
};

struct RouteOptions {
  std::vector<RuleOptions> rules;
  std::vector<RuleSetOptions> rule_set;
  std::string final;
  bool find_process = false;
  bool auto_detect_interface = false;
  std::string default_interface;
  std::optional<DomainResolverOptions> default_domain_resolver;
  std::string default_http_client;
};

struct DnsOptions {
  std::vector<TypedOptions> servers;
  std::vector<RuleOptions> rules;
  std::string final;
  std::string strategy;
  Duration timeout{};  // per question; zero = 10 s
  bool independent_cache = false;
  bool disable_cache = false;
};

struct ClashApiOptions {
  std::string external_controller;
  std::string external_ui;
  std::string secret;
  std::string default_mode;
  // Not in the document: set by a program whose controller port other local users can reach, so that
  // the controller refuses to run without a secret.
  bool require_secret = false;
};

struct CacheFileOptions {
  bool enabled = false;
  std::string path;
  bool store_fakeip = false;
  bool store_dns = false;
};

struct ExperimentalOptions {
  std::optional<ClashApiOptions> clash_api;
  std::optional<CacheFileOptions> cache_file;
};

struct NtpOptions {
  bool enabled = false;
  std::string server;
  uint16_t server_port = 0;
  Duration interval{};
  DialerOptions dialer;
};

struct Options {
  std::optional<LogOptions> log;
  std::optional<DnsOptions> dns;
  std::vector<TypedOptions> inbounds;
  std::vector<TypedOptions> outbounds;
  std::vector<TypedOptions> endpoints;
  std::optional<RouteOptions> route;
  std::optional<ExperimentalOptions> experimental;
  std::optional<NtpOptions> ntp;
  std::vector<HttpClientOptions> http_clients;
  std::vector<TypedOptions> services;
};

// Decodes the whole document. Throws DecodeError naming the path of the first problem.
[[nodiscard]] Options decode_options(std::string_view text, const Registries& registries);

// Readers shared with the decoders of individual types.
void read_dialer_options(Object& o, DialerOptions& out);
[[nodiscard]] std::optional<DomainResolverOptions> read_domain_resolver(Object& o, std::string_view key);
[[nodiscard]] RuleOptions read_rule(const json& value, const std::string& path, bool nested);
// A rule of a rule set: conditions only (no action, inbound, user or rule-set references), plus
// `query_type`.
[[nodiscard]] RuleOptions read_headless_rule(const json& value, const std::string& path);
// A rule of `dns.rules`: the route matchers plus `query_type`, with a DNS action.
[[nodiscard]] RuleOptions read_dns_rule(const json& value, const std::string& path, bool nested);
// "", "prefer_ipv4", "prefer_ipv6", "ipv4_only" or "ipv6_only"; anything else is refused.
[[nodiscard]] std::string read_strategy(Object& o, std::string_view key);

}  // namespace zv::engine
