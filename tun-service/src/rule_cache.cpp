/*
 * Edits a core configuration in place: a read-only scan of the route's rule sets decides whether
 * anything is written, and only a remote set leads to a cache file entry.
 */
#include "rule_cache.hpp"

#include "utf8.hpp"

namespace rule_cache {

namespace {

bool has_remote_rule_set(const zv::json& config) {
  if (!config.is_object()) return false;
  auto route = config.find("route");
  if (route == config.end() || !route->is_object()) return false;
  auto sets = route->find("rule_set");
  if (sets == route->end() || !sets->is_array()) return false;
  for (const auto& set : *sets) {
    if (!set.is_object()) continue;
    auto type = set.find("type");
    if (type != set.end() && type->is_string() && *type == "remote") return true;
  }
  return false;
}

}  // namespace

void configure(zv::json& config, const std::filesystem::path& directory) {
  if (!has_remote_rule_set(config)) return;
  auto& experimental = config["experimental"];
  // A missing member arrives here as null, because operator[] inserts it; null and any other
  // non-object are replaced so that the assignment below cannot throw.
  if (!experimental.is_object()) experimental = zv::json::object();
  experimental["cache_file"] = zv::json{{"enabled", true},
                                        {"path", utf8::lossy((directory / "rule-cache.db").native())},
                                        {"store_fakeip", false},
                                        {"store_dns", false}};
}

}  // namespace rule_cache
