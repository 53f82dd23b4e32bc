// Compatibility of older DNS configurations: the per-server cache switch is forced off (profiles still
// carry it), and the engine's notes about legacy DNS forms that subscriptions keep producing are not
// shown to users, who cannot act on them.
#pragma once

#include <memory>

#include "engine/config/context.hpp"

namespace vesmark {

class SubscriptionDeprecations final : public zv::engine::DeprecationReporter {
 public:
  explicit SubscriptionDeprecations(std::shared_ptr<zv::engine::DeprecationReporter> fallback,
                                    std::string_view engine_version = zv::engine::kEngineVersion)
      : fallback_(std::move(fallback)), version_(engine_version) {}
  void report_deprecated(const zv::engine::DeprecationNote& note) override;

 private:
  std::shared_ptr<zv::engine::DeprecationReporter> fallback_;
  std::string version_;
};

// Log section always present with colour off; `dns.independent_cache` off.
void apply_log_and_dns_defaults(zv::engine::Options& options);

}  // namespace vesmark
