/*
 * Decides for each new connection which outbound takes it, or whether it is rejected or its DNS
 * answered by the engine. Router::create turns the configured rules into objects and binds route
 * actions to their outbounds, and start checks and starts them at the initialize stage.
 * Router::route then walks the list, reading and changing the one Metadata record its caller
 * passes in. What a sniff or resolve action writes there is what later rules see, so the order of
 * the rules matters.
 */
#include "engine/route/router.hpp"

#include <fmt/format.h>

#include "engine/base/blocking.hpp"
#include "engine/config/context.hpp"
#include "engine/route/process.hpp"

namespace zv::engine {

Result<std::shared_ptr<Router>> Router::create(ServiceContext& ctx, const std::optional<RouteOptions>& options) {
  auto r = std::make_shared<Router>();
  r->ctx_ = &ctx;
  r->mode_ = controller_mode(ctx.options());
  if (!options) return r;
  r->find_process_ = options->find_process;
  for (size_t i = 0; i < options->rules.size(); ++i) {
    const auto& ro = options->rules[i];
    auto rule = build_rule(ro, ctx.rule_sets());
    if (!rule) return fail(fmt::format("route.rules[{}]: {}", i, rule.error()));
    if (auto s = r->resolve_action((*rule)->action()); !s) return fail(fmt::format("route.rules[{}]: {}", i, s.error()));
    r->rules_.push_back(std::move(*rule));
  }
  return r;
}

// Binds the action to what it names, so that a wrong outbound or DNS server tag fails at start-up
// and not on a connection. An outbound that is already set is kept, so the second call from start
// changes nothing for rules that create has bound.
Status Router::resolve_action(RuleAction& a) {
  if (a.kind == ActionKind::route && a.outbound == nullptr) {
    if (a.outbound_tag.empty()) return fail("missing outbound for route action");
    a.outbound = ctx_->outbound_lookup().find(a.outbound_tag);
    if (a.outbound == nullptr) return fail(fmt::format("outbound not found: {}", a.outbound_tag));
  }
  if (a.kind == ActionKind::resolve && !a.server.empty() && !ctx_->dns_service().has_server(a.server)) {
    return fail(fmt::format("DNS server not found: {}", a.server));
  }
  return {};
}

Status Router::start(Stage stage, CloseList&) {
  if (stage != Stage::initialize) return {};
  // Rules put in place by additions after construction are checked here.
  for (size_t i = 0; i < rules_.size(); ++i) {
    if (auto s = resolve_action(rules_[i]->action()); !s) return fail(fmt::format("route.rules[{}]: {}", i, s.error()));
    if (auto s = rules_[i]->start(); !s) return fail(fmt::format("route.rules[{}]: {}", i, s.error()));
  }
  return {};
}

void Router::add_tracker(std::shared_ptr<ConnectionTracker> tracker) { ctx_->connections().add_tracker(std::move(tracker)); }

Status Router::close() {
  for (const auto& r : rules_) (void)r->close();
  return {};
}

// A rejected fake address has neither rule nor outbound, so it is listed as "final" with an empty
// chain and no payload.
TrackedConnection::Route listed_route(const Metadata& m, const RouteDecision& d) {
  TrackedConnection::Route r{.metadata = m, .rule = d.rule ? d.rule->to_string() : "final"};
  if (d.outbound != nullptr) {
    d.outbound->append_chain(r.chains);
    if (!d.rule) r.rule_payload = d.outbound->tag();
  }
  return r;
}

task<RouteDecision> Router::route(Metadata& m, Sniffer* sniffer) {
  m.mode = mode_;
  // A fake address stands for the domain it was handed out for: rules and the outbound see the domain.
  if (!m.destination.is_domain() && ctx_->dns_service().is_fake(m.destination.address)) {
    auto domain = ctx_->dns_service().fake_domain(m.destination.address);
    if (!domain) {
      ctx_->logger().error("router: no domain for fake address {}", m.destination.address.to_string());
      co_return RouteDecision{RouteDecision::Kind::reject, nullptr, nullptr, false};
    }
    m.destination.domain = std::move(*domain);
    // Addresses gathered earlier are dropped because the resolve action looks a domain up only
    // while this list is empty.
    m.destination_addresses.clear();
  }
  if (find_process_ && !m.process) {
    auto* finder = ctx_->process_finder();
    if (finder != nullptr) {
      // The job holds copies of the fields, not a reference to m, because it runs on another
      // thread while this coroutine waits. A failed or fruitless search leaves m.process empty and
      // routing goes on.
      std::function<std::optional<ProcessInfo>()> job = [finder, net = m.network, src = m.source_ip,
                                                          sp = m.source_port, loc = m.local_ip, lp = m.local_port] {
        return finder->find(net, src, sp, loc, lp);
      };
      auto found = co_await run_blocking<std::optional<ProcessInfo>>(ctx_->io_guard(), std::move(job), std::chrono::seconds(2));
      if (found && *found) m.process = std::move(**found);
    }
  }
  for (const auto& rule : rules_) {
    bool hit = false;
    if (rule->needs_async()) {
      hit = co_await rule->match_async(m);
    } else {
      hit = rule->match(m);
    }
    if (!hit) continue;
    RuleAction& a = rule->action();
    switch (a.kind) {
      case ActionKind::route:
        co_return RouteDecision{RouteDecision::Kind::route, a.outbound, rule, false};
      case ActionKind::reject:
        co_return RouteDecision{RouteDecision::Kind::reject, nullptr, rule, a.drop};
      case ActionKind::hijack_dns:
        co_return RouteDecision{RouteDecision::Kind::hijack_dns, nullptr, rule, false};
      case ActionKind::sniff:
        if (sniffer != nullptr) {
          // A rule without a timeout of its own holds zero here and takes the engine's tuning
          // value.
          auto timeout = a.timeout.count() > 0 ? a.timeout : ctx_->tuning().sniff_timeout;
          co_await sniffer->sniff(m, a.sniffers, timeout);
        }
        break;
      case ActionKind::resolve:
        if (m.destination.is_domain() && m.destination_addresses.empty()) {
          LookupOptions lo;
          lo.server = a.server;
          lo.strategy = a.strategy;
          lo.metadata = &m;
          auto r = co_await ctx_->dns_service().lookup(m.destination.domain, lo);
          if (r) {
            m.destination_addresses = std::move(*r);
          } else {
            // A failed lookup does not end routing: the destination keeps its domain, and later
            // rules find no addresses to test.
            ctx_->logger().debug("resolve {}: {}", m.destination.domain, r.error());
          }
        }
        break;
    }
  }
  co_return RouteDecision{RouteDecision::Kind::route, &ctx_->outbound_lookup().default_outbound(), nullptr, false};
}

}  // namespace zv::engine
