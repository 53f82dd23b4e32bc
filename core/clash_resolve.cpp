/*
 * Turns marker rules into rules that resolve the destination's domain and then let routing go on.
 * At installation each marker is checked strictly and swapped in place; at routing time the
 * swapped rule fills in the addresses that later rules can match.
 */
#include "clash_resolve.hpp"

#include <algorithm>

#include "engine/dns/dns.hpp"

namespace vesmark::clash_resolve {

namespace engine = zv::engine;
using zv::fail;

bool is_marker(const engine::RuleOptions& rule) {
  return !rule.logical && std::find(rule.inbound.begin(), rule.inbound.end(), kMarkerInbound) != rule.inbound.end();
}

// Judged on the rule as written: nothing but the one inbound and the resolve action (a `type` of
// "default" says nothing more).
bool is_valid_marker(const engine::RuleOptions& rule) {
  if (!is_marker(rule) || !rule.raw.is_object()) return false;
  for (const auto& [key, value] : rule.raw.items()) {
    if (key == "type") {
      if (value != "default") return false;
    } else if (key == "inbound") {
      bool one = (value.is_string() && value == kMarkerInbound) ||
                 (value.is_array() && value.size() == 1 && value[0] == kMarkerInbound);
      if (!one) return false;
    } else if (key == "action") {
      if (value != "resolve") return false;
    } else {
      return false;
    }
  }
  // The loop judges only the keys that are there, so a rule lacking one of the two must be caught
  // here.
  return rule.raw.contains("inbound") && rule.raw.contains("action");
}

namespace {

// DNS rules judge a look-up by the connection it is for, when the resolver takes one.
template <class Options>
void for_connection(Options& o, const engine::Metadata& m) {
  // Compiles to nothing when Options has no metadata member that takes this pointer.
  if constexpr (requires { o.metadata = &m; }) o.metadata = &m;
}

}  // namespace

engine::task<bool> ClashResolveRule::match_async(engine::Metadata& m) {
  // An address destination needs no look-up, and addresses found earlier are kept.
  if (!m.destination.is_domain() || !m.destination_addresses.empty()) co_return false;
  engine::LookupOptions o;
  o.timeout = kLookupTimeout;
  for_connection(o, m);
  auto r = co_await ctx_.dns().lookup(m.destination.domain, o);
  if (r) {
    m.destination_addresses = std::move(*r);
  } else {
    ctx_.logger().debug("Clash resolve failed, continuing rules: {}", r.error());
  }
  // False after success and failure alike; a failed look-up leaves the address list empty.
  co_return false;
}

zv::Status install_clash_resolve(engine::ServiceContext& ctx, engine::Router& router,
                                 const std::optional<engine::RouteOptions>& route) {
  if (!route) return {};
  for (size_t i = 0; i < route->rules.size(); ++i) {
    const auto& rule = route->rules[i];
    if (!is_marker(rule)) continue;
    if (!is_valid_marker(rule)) return fail("invalid Clash resolve marker");
    // Checked only once a marker is found, so a route without markers works without DNS.
    if (!ctx.has_dns()) return fail("Clash resolve requires DNS router");
    // The original rule is wrapped, not dropped, because action, type, start and close are still
    // forwarded to it.
    router.replace_rule(i, std::make_shared<ClashResolveRule>(router.rules().at(i), ctx));
  }
  return {};
}

}  // namespace vesmark::clash_resolve
