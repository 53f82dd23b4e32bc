/*
 * Withholds three legacy DNS notes when the engine version starts with 1.15. and passes on the
 * rest, and sets fixed log and DNS defaults.
 */
#include "dns_compat.hpp"

namespace vesmark {

void SubscriptionDeprecations::report_deprecated(const zv::engine::DeprecationNote& note) {
  if (version_.starts_with("1.15.") &&
      (note.name == "legacy-dns-rule-strategy" || note.name == "legacy-dns-address-filter" ||
       note.name == "dns-rule-rule-set-ip-cidr-accept-empty")) {
    return;
  }
  fallback_->report_deprecated(note);
}

void apply_log_and_dns_defaults(zv::engine::Options& options) {
  if (!options.log) options.log.emplace();
  options.log->disable_color = true;
  // Without a DNS section nothing is added here.
  if (options.dns) options.dns->independent_cache = false;
}

}  // namespace vesmark
