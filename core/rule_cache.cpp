#include "rule_cache.hpp"

namespace vesmark {

void isolate_rule_cache(zv::engine::ServiceContext& ctx) {
  const auto& current = ctx.cache_file();
  if (!current || dynamic_cast<RuleCache*>(current.get()) != nullptr) return;
  ctx.set_cache_file(std::make_shared<RuleCache>(current));
}

}  // namespace vesmark
