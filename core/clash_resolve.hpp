// Converted Clash rules match address rules against a domain's addresses from one point on. The client
// marks that point with a rule {"inbound": ["zorvantel-clash-resolve"], "action": "resolve"}; the core
// replaces each marker with a rule that looks the destination up through the engine's DNS when it has
// no addresses yet, records them on the connection, and never matches, so routing goes on with the
// next rule.
#pragma once

#include <optional>

#include "common/result.hpp"
#include "engine/config/context.hpp"
#include "engine/config/options.hpp"
#include "engine/route/router.hpp"
#include "engine/route/rule.hpp"

namespace vesmark::clash_resolve {

inline constexpr std::string_view kMarkerInbound = "zorvantel-clash-resolve";
inline constexpr auto kLookupTimeout = std::chrono::seconds(10);

class ClashResolveRule final : public zv::engine::Rule {
 public:
  ClashResolveRule(zv::engine::RulePtr wrapped, zv::engine::ServiceContext& ctx)
      : wrapped_(std::move(wrapped)), ctx_(ctx) {}
  // Never matches; the look-up happens in match_async.
  [[nodiscard]] bool match(zv::engine::Metadata&) const override { return false; }
  [[nodiscard]] bool needs_async() const override { return true; }
  zv::engine::task<bool> match_async(zv::engine::Metadata& metadata) override;
  zv::engine::RuleAction& action() override { return wrapped_->action(); }
  [[nodiscard]] std::string to_string() const override { return "clash-resolve"; }
  [[nodiscard]] std::string type() const override { return wrapped_->type(); }
  zv::Status start() override { return wrapped_->start(); }
  zv::Status close() override { return wrapped_->close(); }

 private:
  zv::engine::RulePtr wrapped_;
  zv::engine::ServiceContext& ctx_;
};

// Whether a rule is a marker, and whether it is exactly the valid one.
[[nodiscard]] bool is_marker(const zv::engine::RuleOptions& rule);
[[nodiscard]] bool is_valid_marker(const zv::engine::RuleOptions& rule);

// Replaces every marker of `route.rules` (by position, the router's order) in the router.
[[nodiscard]] zv::Status install_clash_resolve(zv::engine::ServiceContext& ctx, zv::engine::Router& router,
                                               const std::optional<zv::engine::RouteOptions>& route);

}  // namespace vesmark::clash_resolve
