// The core's cache file for remote rule sets: when a configuration downloads rule sets, the core keeps
// them in "rule-cache.db" in a directory the caller chooses, with the fake-address and DNS caches off.
#pragma once

#include <filesystem>

#include "common/json.hpp"

namespace rule_cache {

// Sets `experimental.cache_file` when `route.rule_set` holds a remote rule set; otherwise leaves the
// configuration as it is. Other members of `experimental` are kept. A directory whose name is not
// UTF-8 is written with replacement characters.
void configure(zv::json& config, const std::filesystem::path& directory);

}  // namespace rule_cache
