/*
 * Decodes a whole configuration document into an Options tree. decode_options parses the text and
 * reads one section after another, closing each section's Object with finish so that a member no
 * reader asked for is an error. Inbounds, outbounds, endpoints, services and DNS servers go
 * through read_typed, which hands their remaining fields to the decoder found in the registry.
 * Route, DNS and headless rules share read_rule_impl, where flags choose the fields to read. DNS
 * servers written with an `address` are first rewritten by typed_dns_server and then decoded like
 * typed ones.
 */
#include "engine/config/options.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "engine/base/dns_message.hpp"
#include "engine/config/registry.hpp"

namespace zv::engine {

namespace {

// The empty string is listed so that an absent strategy passes read_strategy and stays unset.
constexpr const char* kStrategies[] = {"", "prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"};

LogOptions read_log(Object o) {
  LogOptions out;
  out.disabled = o.boolean("disabled");
  out.level = o.string("level");
  out.output = o.string("output");
  out.timestamp = o.boolean("timestamp", true);
  o.finish();
  return out;
}

HttpClientOptions read_http_client(Object o) {
  HttpClientOptions out;
  out.tag = o.string("tag");
  read_dialer_options(o, out.dialer);
  o.finish();
  return out;
}

// Only the fields of the chosen type are read, so finish refuses those of another type: a `url` in
// a "local" set is reported as an unknown field.
RuleSetOptions read_rule_set(const json& v, const std::string& path) {
  Object o(v, path);
  RuleSetOptions out;
  out.type = o.string("type");
  out.tag = o.string("tag");
  if (out.tag.empty()) o.fail("tag", "missing tag");
  if (out.type == "inline") {
    if (const json* r = o.get("rules")) {
      // Unlike members read through Object::list, a single rule outside a list is not accepted
      // here. The rules themselves are copied unread, so mistakes inside them do not surface at
      // this point.
      if (!r->is_array()) o.fail("rules", "expected a list");
      out.rules = *r;
    }
  } else if (out.type == "local" || out.type == "remote") {
    out.format = o.string("format");
    if (!out.format.empty() && out.format != "source" && out.format != "binary") {
      o.fail("format", fmt::format("unknown rule-set format \"{}\"", out.format));
    }
    if (out.type == "local") {
      out.path = o.string("path");
    } else {
      out.url = o.string("url");
      // A string fills only the tag and anything else must be an inline client object, so at most
      // one side of the reference is set.
      if (const json* c = o.get("http_client")) {
        if (c->is_string()) {
          out.http_client.tag = c->get<std::string>();
        } else {
          out.http_client.inline_client = read_http_client(Object(*c, o.child_path("http_client")));
        }
      }
      out.download_detour = o.string("download_detour");
      out.update_interval = o.duration("update_interval");
    }
  } else {
    o.fail("type", fmt::format("unknown rule-set type \"{}\"", out.type));
  }
  o.finish();
  return out;
}

// Reads from the same Object as the rule's matchers and leaves finish to the caller. Each action
// reads only its own fields, so `outbound` next to "reject" ends up as an unknown field. An absent
// action means "route", and its outbound may be empty at this stage.
void read_action(Object& o, RuleActionOptions& a) {
  a.action = o.string("action", "route");
  if (a.action == "route") {
    a.outbound = o.string("outbound");
  } else if (a.action == "reject") {
    // The default is written into the record, so a reject action read here has "default" or "drop"
    // as its method and not an empty string.
    a.method = o.string("method", "default");
    if (a.method != "default" && a.method != "drop") o.fail("method", fmt::format("unknown reject method \"{}\"", a.method));
    a.no_drop = o.boolean("no_drop");
  } else if (a.action == "sniff") {
    a.sniffer = o.strings("sniffer");
    for (const auto& s : a.sniffer) {
      if (s != "tls" && s != "http" && s != "dns") o.fail("sniffer", fmt::format("unknown sniffer \"{}\"", s));
    }
    a.timeout = o.duration("timeout");
  } else if (a.action == "resolve") {
    a.server = o.string("server");
    a.strategy = read_strategy(o, "strategy");
    a.disable_cache = o.boolean("disable_cache");
  } else if (a.action == "hijack-dns") {
  } else {
    o.fail("action", fmt::format("unknown rule action \"{}\"", a.action));
  }
}

// The template works for any registry whose find returns a pointer to an entry with a decode
// function, null when the type is unknown. `what` only words the error messages.
TypedOptions read_typed(const json& v, const std::string& path, std::string_view what,
                        const auto& registry, bool tag_required) {
  Object o(v, path);
  TypedOptions out;
  out.type = o.string("type");
  out.tag = o.string("tag");
  if (tag_required && out.tag.empty()) o.fail("tag", "missing tag");
  const auto* entry = registry.find(out.type);
  // The registry is asked before the empty type is singled out, so "missing type" is reported only
  // when no entry matches the empty name.
  if (entry == nullptr) {
    if (out.type.empty()) o.fail("type", fmt::format("missing {} type", what));
    o.fail("type", fmt::format("unknown {} type \"{}\"", what, out.type));
  }
  // The decoder reads from this same Object, so a field it does not ask for is refused by the
  // finish that follows. A new field of a type therefore has to be read in its decoder.
  out.options = entry->decode(o);
  o.finish();
  return out;
}

void read_dns_action(Object& o, DnsRuleActionOptions& a) {
  a.action = o.string("action", "route");
  if (a.action == "route") {
    a.server = o.string("server");
    // Unlike the outbound of a route rule, the server is mandatory here, and this also applies
    // when the action is left out and defaults to "route".
    if (a.server.empty()) o.fail("server", "missing server");
    a.strategy = read_strategy(o, "strategy");
    a.disable_cache = o.boolean("disable_cache");
    // Tested with has so that an explicit 0 stays distinct from no rewrite at all. The upper bound
    // fits uint32_t, so the cast loses nothing.
    if (o.has("rewrite_ttl")) a.rewrite_ttl = static_cast<uint32_t>(o.integer("rewrite_ttl", 0, 0x7FFFFFFF));
    a.client_subnet = o.string("client_subnet");
  } else if (a.action == "predefined") {
    a.rcode = o.string("rcode", "NOERROR");
    if (!dns::rcode_from_name(a.rcode)) o.fail("rcode", fmt::format("unknown rcode \"{}\"", a.rcode));
  } else {
    o.fail("action", fmt::format("unknown DNS rule action \"{}\"", a.action));
  }
}

}  // namespace

// Returns the text unchanged on a match. No return is needed after the loop because fail does not
// return.
std::string read_strategy(Object& o, std::string_view key) {
  std::string s = o.string(key);
  for (const char* k : kStrategies) {
    if (s == k) return s;
  }
  o.fail(key, fmt::format("unknown domain strategy \"{}\"", s));
}

// The short form, a plain string, names only the server and leaves the strategy empty. The object
// form has its own Object and therefore its own finish.
std::optional<DomainResolverOptions> read_domain_resolver(Object& o, std::string_view key) {
  const json* v = o.get(key);
  if (v == nullptr) return std::nullopt;
  DomainResolverOptions out;
  if (v->is_string()) {
    out.server = v->get<std::string>();
    return out;
  }
  Object r(*v, o.child_path(key));
  out.server = r.string("server");
  out.strategy = read_strategy(r, "strategy");
  r.finish();
  return out;
}

// Shares the caller's Object and does not call finish, because the caller may still have fields of
// its own to read.
void read_dialer_options(Object& o, DialerOptions& out) {
  out.detour = o.string("detour");
  out.bind_interface = o.string("bind_interface");
  out.domain_resolver = read_domain_resolver(o, "domain_resolver");
  out.tcp_fast_open = o.boolean("tcp_fast_open");
  out.connect_timeout = o.duration("connect_timeout");
  out.network = o.string("network");
  if (!out.network.empty() && out.network != "tcp" && out.network != "udp") {
    o.fail("network", fmt::format("unknown network \"{}\"", out.network));
  }
}

namespace {

void read_query_types(Object& o, RuleOptions& r) {
  const json* v = o.get("query_type");
  if (v == nullptr) return;
  // A single value is wrapped so that both forms take the same loop.
  json list = v->is_array() ? *v : json::array({*v});
  for (const auto& q : list) {
    // A number must fit the 16 bits of a DNS question type. Negative and fractional numbers are
    // not unsigned, so they fall through to the error, as do 65536 and names without a known
    // number.
    if (q.is_number_unsigned() && q.get<uint64_t>() <= 65535) {
      r.query_type.push_back(static_cast<uint16_t>(q.get<uint64_t>()));
    } else if (auto n = q.is_string() ? dns_query_type_number(q.get<std::string>()) : std::nullopt) {
      r.query_type.push_back(*n);
    } else {
      o.fail("query_type", fmt::format("unknown DNS query type {}", q.dump()));
    }
  }
}

// Logical rules nest; the bound keeps hostile documents from exhausting the stack.
constexpr int kMaxRuleDepth = 32;

// The flags decide which fields are read, and finish refuses the rest. `nested` drops the action,
// since only the outermost rule has one; `headless` drops the action and the matchers that refer
// to inbounds, users, the mode or rule sets; `dns_rule` adds query_type and switches to the DNS
// action. A new matcher has to be read in the branch for default rules, or documents using it are
// rejected.
RuleOptions read_rule_impl(const json& value, const std::string& path, bool nested, bool headless, int depth,
                           bool dns_rule = false) {
  Object o(value, path);
  // The outermost rule has depth 0, so depths 0 to 32 are accepted and 33 is refused.
  if (depth > kMaxRuleDepth) o.fail_here("logical rules nested too deeply");
  RuleOptions r;
  // Copies the rule with its whole subtree, so each nested rule holds its own part again.
  r.raw = value;
  std::string type = o.string("type");
  if (type == "logical") {
    r.logical = true;
    r.mode = o.string("mode");
    if (r.mode != "and" && r.mode != "or") o.fail("mode", fmt::format("unknown logical mode \"{}\"", r.mode));
    auto list = o.list("rules");
    // An empty list is refused like a missing one, so a logical rule has at least one child.
    if (list.empty()) o.fail("rules", "missing rules");
    // Children are read with nested set, so an action inside one is an unknown field; the other
    // flags carry over unchanged. Matchers beside `rules` are not read in this branch and are
    // refused too.
    for (const auto& [v, p] : list) r.rules.push_back(read_rule_impl(*v, p, true, headless, depth + 1, dns_rule));
  } else if (type.empty() || type == "default") {
    if (!headless) r.inbound = o.strings("inbound");
    r.network = o.strings("network");
    for (const auto& n : r.network) {
      if (n != "tcp" && n != "udp") o.fail("network", fmt::format("unknown network \"{}\"", n));
    }
    r.protocol = o.strings("protocol");
    r.domain = o.strings("domain");
    r.domain_suffix = o.strings("domain_suffix");
    r.domain_keyword = o.strings("domain_keyword");
    r.domain_regex = o.strings("domain_regex");
    r.ip_cidr = o.strings("ip_cidr");
    // Left unset when absent, so an explicit false can be told apart from no condition.
    if (o.has("ip_is_private")) r.ip_is_private = o.boolean("ip_is_private");
    r.source_ip_cidr = o.strings("source_ip_cidr");
    if (o.has("source_ip_is_private")) r.source_ip_is_private = o.boolean("source_ip_is_private");
    r.port = o.integers("port", 0, 65535);
    r.port_range = o.strings("port_range");
    r.source_port = o.integers("source_port", 0, 65535);
    r.source_port_range = o.strings("source_port_range");
    r.process_name = o.strings("process_name");
    r.process_path = o.strings("process_path");
    r.process_path_regex = o.strings("process_path_regex");
    // The upper bound is the largest 32-bit value, 4294967295.
    r.user_id = o.integers("user_id", 0, 0xFFFFFFFFLL);
    if (!headless) r.auth_user = o.strings("auth_user");
    r.ip_version = o.integers("ip_version", 4, 6);
    for (auto v : r.ip_version) {
      // The range above already limits the values to 4..6, so what this still catches is 5.
      if (v != 4 && v != 6) o.fail("ip_version", fmt::format("invalid IP version {}", v));
    }
    if (headless || dns_rule) read_query_types(o, r);
    if (!headless) {
      r.clash_mode = o.strings("clash_mode");
      r.rule_set = o.strings("rule_set");
      r.rule_set_ip_cidr_match_source = o.boolean("rule_set_ip_cidr_match_source");
    }
  } else {
    o.fail("type", fmt::format("unknown rule type \"{}\"", type));
  }
  // Read for default and logical rules alike, nested ones included.
  r.invert = o.boolean("invert");
  if (!nested && !headless) {
    if (dns_rule) {
      read_dns_action(o, r.dns_action);
    } else {
      read_action(o, r.action);
    }
  }
  o.finish();
  return r;
}

// The fake-address ranges of the older form's `dns.fakeip` block, which its "fakeip" servers use.
struct LegacyFakeIp {
  // Used when the `fakeip` block is absent or leaves the range empty.
  std::string inet4_range = "198.18.0.0/15";
  std::string inet6_range = "fc00::/18";
};

// The cast matters because std::tolower is undefined for negative values, which plain char can
// hold for bytes above 127. The length does not change, so positions found in the original text
// also fit the lowered copy.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Returns a view into the argument's characters, so the caller must keep those alive or copy the
// result.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())) != 0) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())) != 0) s.remove_suffix(1);
  return s;
}

// A DNS server in the older form, {"tag", "address": "tls://8.8.8.8", "detour", "address_resolver"}, as
// subscriptions and the converter's templates still write it, turned into the typed form it stands for.
// Typed servers come back unchanged. Members the typed form does not know stay, so they are refused
// by name rather than dropped.
json typed_dns_server(const json& server, const std::string& path, const LegacyFakeIp& fakeip) {
  // Malformed entries are passed on as they are; the later read_typed then reports them with the
  // right path.
  if (!server.is_object() || server.contains("type")) return server;
  auto found = server.find("address");
  if (found == server.end() || !found->is_string()) return server;
  // Serves only to raise errors under the server's path. Nothing is read through it, so it needs
  // no finish.
  Object o(server, path);
  const std::string address(trim(found->get<std::string>()));
  json out = server;
  out.erase("address");
  if (auto r = out.find("address_resolver"); r != out.end()) {
    // Both names end up as domain_resolver, so with both present one would silently overwrite the
    // other.
    if (out.contains("domain_resolver")) o.fail("address_resolver", "conflicts with domain_resolver");
    // The value is copied before the old member goes, since r points at the member being erased.
    out["domain_resolver"] = *r;
    out.erase("address_resolver");
  }
  const std::string lowered = lower_ascii(address);
  // The system resolver and fake addresses take no dialer: a detour means nothing to them.
  if (lowered == "local" || lowered == "system" || lowered == "local://") {
    out.erase("detour");
    out["type"] = "local";
    return out;
  }
  if (lowered == "fakeip") {
    out.erase("detour");
    out["type"] = "fakeip";
    out["inet4_range"] = fakeip.inet4_range;
    out["inet6_range"] = fakeip.inet6_range;
    return out;
  }
  // An address without a scheme is plain UDP.
  std::string type = "udp";
  std::string_view rest = address;
  if (auto sep = address.find("://"); sep != std::string::npos) {
    // The position was found in `address` but cuts `lowered`, which works because both have the
    // same length. Schemes therefore match in any case, while the rest keeps its spelling.
    const std::string scheme = lowered.substr(0, sep);
    rest.remove_prefix(sep + 3);
    if (scheme == "dhcp") {
      std::string name;
      for (char c : rest) {
        if (c != '/') name += c;
      }
      name = std::string(trim(name));
      out["type"] = "dhcp";
      if (!name.empty() && name != "auto") out["interface"] = name;
      return out;
    }
    if (scheme == "rcode") {
      o.fail("address", "rcode servers are not supported: answer with a DNS rule of action \"predefined\"");
    }
    // Several schemes are aliases: "dot" becomes tls, "doq" quic, "doh" https and "http3" h3.
    static constexpr std::pair<std::string_view, std::string_view> kSchemes[] = {
        {"udp", "udp"},     {"tcp", "tcp"}, {"tls", "tls"}, {"dot", "tls"},  {"quic", "quic"},
        {"doq", "quic"},    {"https", "https"}, {"doh", "https"}, {"h3", "h3"}, {"http3", "h3"},
    };
    auto it = std::find_if(std::begin(kSchemes), std::end(kSchemes), [&](const auto& k) { return k.first == scheme; });
    if (it == std::end(kSchemes)) o.fail("address", fmt::format("unknown DNS server address scheme \"{}\"", scheme));
    type = it->second;
  }
  // The rest is cut from the outside in. For "u@host:8443/q#n" the "#n" goes first, "/q" is set
  // aside as the path, "u@" is dropped, and "host:8443" is left for the host and port split.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string path_part;
  if (auto at = rest.find_first_of("/?"); at != std::string_view::npos) {
    path_part = rest.substr(at);
    rest = rest.substr(0, at);
  }
  // Runs after the path is cut off, so an "@" inside the path cannot be taken for the end of the
  // user part.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  rest = trim(rest);
  std::string host(rest);
  std::string port;
  // Brackets mark an IPv6 host that may carry a port: "[::1]:853" gives host "::1" and port "853".
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) o.fail("address", "unclosed \"[\" in the address");
    host = rest.substr(1, close - 1);
    auto after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') o.fail("address", "invalid address");
      port = after.substr(1);
    }
  } else if (std::count(rest.begin(), rest.end(), ':') == 1) {
    // Exactly one colon separates host and port. With more than one, the text is a bare IPv6
    // address and stays whole as the host, without a port.
    auto colon = rest.find(':');
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty()) o.fail("address", "missing server address");
  out["type"] = type;
  out["server"] = host;
  // An empty port, as in "host:", counts as none, and server_port is left out.
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The parse must use every character, so "53x" is refused although its first digits are a
    // number.
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
      o.fail("address", fmt::format("invalid port \"{}\"", port));
    }
    out["server_port"] = value;
  }
  // A query without a path gets the usual path put in front: "?a=1" becomes "/dns-query?a=1".
  if (path_part.starts_with('?')) path_part.insert(0, "/dns-query");
  // "/dns-query", "/" and an empty path are not written out, so the https or h3 decoder sees no
  // `path` for them. For other types the path is dropped.
  if ((type == "https" || type == "h3") && path_part != "/dns-query" && path_part != "/" && !path_part.empty()) {
    out["path"] = path_part;
  }
  return out;
}

}  // namespace

// Passing nested as true skips the action, which then stays at its empty default.
RuleOptions read_rule(const json& value, const std::string& path, bool nested) {
  return read_rule_impl(value, path, nested, false, 0);
}

// The nested flag is set as well, though headless alone already rules out an action.
RuleOptions read_headless_rule(const json& value, const std::string& path) {
  return read_rule_impl(value, path, true, true, 0);
}

RuleOptions read_dns_rule(const json& value, const std::string& path, bool nested) {
  return read_rule_impl(value, path, nested, false, 0, true);
}

Options decode_options(std::string_view text, const Registries& reg) {
  // Root and the pointers returned by list all refer to this local tree, so it must stay in place
  // until the last section has been read.
  json doc = parse_document(text);
  Object root(doc, "");
  Options out;
  if (auto o = root.object("log")) out.log = read_log(std::move(*o));
  if (auto o = root.object("dns")) {
    DnsOptions d;
    LegacyFakeIp fakeip;
    if (auto f = o->object("fakeip")) {
      (void)f->boolean("enabled");
      // This block is read before the servers because typed_dns_server copies its ranges into each
      // "fakeip" server.
      if (auto r = f->string("inet4_range"); !r.empty()) fakeip.inet4_range = r;
      if (auto r = f->string("inet6_range"); !r.empty()) fakeip.inet6_range = r;
      f->finish();
    }
    for (const auto& [v, p] : o->list("servers")) {
      // The rewritten server is a temporary that lives until the end of this statement, so a
      // decoder has to copy what it keeps.
      d.servers.push_back(read_typed(typed_dns_server(*v, p, fakeip), p, "DNS server", reg.dns_transports, true));
    }
    for (const auto& [v, p] : o->list("rules")) {
      // Rules of the older form that chose the server for the engine's own look-ups by `outbound` are
      // left out, as the client's own conversion of such configurations does: those look-ups go by the
      // servers' and the route's `domain_resolver` now.
      if (v->is_object() && v->contains("outbound")) continue;
      // The path comes from the position in the document, so skipped rules still count: after one
      // skipped rule, an error in the second is reported at dns.rules[1] although it would be the
      // first one stored.
      d.rules.push_back(read_dns_rule(*v, p, false));
    }
    d.final = o->string("final");
    d.strategy = read_strategy(*o, "strategy");
    d.timeout = o->duration("timeout");
    // Needed because the duration reader accepts a minus sign.
    if (d.timeout.count() < 0) o->fail("timeout", "negative timeout");
    d.independent_cache = o->boolean("independent_cache");
    d.disable_cache = o->boolean("disable_cache");
    o->finish();
    out.dns = std::move(d);
  }
  // Inbounds and outbounds may go without a tag, whereas endpoints, services and DNS servers must
  // have one.
  for (const auto& [v, p] : root.list("inbounds")) out.inbounds.push_back(read_typed(*v, p, "inbound", reg.inbounds, false));
  for (const auto& [v, p] : root.list("outbounds")) out.outbounds.push_back(read_typed(*v, p, "outbound", reg.outbounds, false));
  for (const auto& [v, p] : root.list("endpoints")) out.endpoints.push_back(read_typed(*v, p, "endpoint", reg.endpoints, true));
  if (auto o = root.object("route")) {
    RouteOptions r;
    for (const auto& [v, p] : o->list("rules")) r.rules.push_back(read_rule(*v, p, false));
    for (const auto& [v, p] : o->list("rule_set")) r.rule_set.push_back(read_rule_set(*v, p));
    r.final = o->string("final");
    r.find_process = o->boolean("find_process");
    r.auto_detect_interface = o->boolean("auto_detect_interface");
    r.default_interface = o->string("default_interface");
    r.default_domain_resolver = read_domain_resolver(*o, "default_domain_resolver");
    r.default_http_client = o->string("default_http_client");
    o->finish();
    out.route = std::move(r);
  }
  if (auto o = root.object("experimental")) {
    ExperimentalOptions e;
    // Each nested block closes its own Object before the enclosing one is finished, because the
    // outer record knows only the block's name and not its members.
    if (auto c = o->object("clash_api")) {
      ClashApiOptions a;
      a.external_controller = c->string("external_controller");
      a.external_ui = c->string("external_ui");
      // Profiles written for dashboards name where to fetch one; the controller serves none, so the
      // address and its detour are accepted and left unused rather than refusing the profile.
      (void)c->string("external_ui_download_url");
      (void)c->string("external_ui_download_detour");
      a.secret = c->string("secret");
      a.default_mode = c->string("default_mode");
      c->finish();
      e.clash_api = std::move(a);
    }
    if (auto c = o->object("cache_file")) {
      CacheFileOptions f;
      f.enabled = c->boolean("enabled");
      f.path = c->string("path");
      f.store_fakeip = c->boolean("store_fakeip");
      f.store_dns = c->boolean("store_dns");
      // Keeping refused DNS answers across runs only saves repeated look-ups; accepted so such profiles
      // load, and not kept.
      (void)c->boolean("store_rdrc");
      c->finish();
      e.cache_file = std::move(f);
    }
    o->finish();
    out.experimental = std::move(e);
  }
  if (auto o = root.object("ntp")) {
    NtpOptions n;
    n.enabled = o->boolean("enabled");
    n.server = o->string("server");
    // The range check comes first, so the cast to 16 bits cannot cut the value. An absent port
    // becomes 0.
    n.server_port = static_cast<uint16_t>(o->integer("server_port", 0, 65535));
    n.interval = o->duration("interval");
    read_dialer_options(*o, n.dialer);
    o->finish();
    out.ntp = std::move(n);
  }
  for (const auto& [v, p] : root.list("http_clients")) out.http_clients.push_back(read_http_client(Object(*v, p)));
  for (const auto& [v, p] : root.list("services")) out.services.push_back(read_typed(*v, p, "service", reg.services, true));
  // Has to stay last: a top-level section is known only once it has been asked for, so one read
  // after this point would already have been refused.
  root.finish();
  return out;
}

}  // namespace zv::engine
