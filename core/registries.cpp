#include "registries.hpp"

#include <fmt/format.h>

#include "app_policies.hpp"
#include "clash_resolve.hpp"
#include "compat_group.hpp"
#include "dns_compat.hpp"
#include "rule_cache.hpp"
#include "rule_http.hpp"
#include "socks_tls.hpp"

namespace vesmark {

namespace engine = zv::engine;

engine::Registries core_registries() {
  engine::Registries r = engine::standard_registries();
  register_compat_groups(r);
  register_socks_tls(r);
  return r;
}

zv::Result<std::unique_ptr<engine::Engine>> build_engine(std::string_view text, unsigned loops) {
  static const auto registries = std::make_shared<const engine::Registries>(core_registries());
  // Deprecation notes pass through the subscription filter.
  auto standard = std::make_shared<engine::StandardDeprecationReporter>(engine::default_logger());
  engine::CreateContext cc;
  cc.registries = std::const_pointer_cast<engine::Registries>(registries);
  cc.deprecation = std::make_shared<SubscriptionDeprecations>(standard);
  cc.tuning.threads = loops;

  engine::Options options;
  try {
    options = engine::decode_options(text, *registries);
  } catch (const engine::DecodeError& e) {
    return zv::fail(fmt::format("decode config: {}", e.what()));
  }
  apply_log_and_dns_defaults(options);
  if (auto s = migrate_rule_set_http_clients(options); !s) return std::move(s).take_error();
  if (auto s = app_policies::prepare_app_policies(cc, options); !s) return std::move(s).take_error();
  auto e = engine::Engine::create(std::move(cc), std::move(options));
  if (!e) return zv::fail(fmt::format("create service: {}", e.error()));
  auto& built = **e;
  if (auto s = clash_resolve::install_clash_resolve(built.context(), built.router(), built.options().route); !s) {
    (void)built.close();
    return std::move(s).take_error();
  }
  // Downloaded rule sets stay in the cache file; selections, mode and group state do not.
  isolate_rule_cache(built.context());
  return std::move(*e);
}

}  // namespace vesmark
