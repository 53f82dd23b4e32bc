// Download clients of remote rule sets: a set that names only a `download_detour` gets an HTTP client
// dialling through that outbound, and a set with no client at all (and no configured clients) gets one
// on the default outbound, so every remote set downloads the same way.
#pragma once

#include "common/result.hpp"
#include "engine/config/options.hpp"

namespace vesmark {

[[nodiscard]] zv::Status migrate_rule_set_http_clients(zv::engine::Options& options);

}  // namespace vesmark
