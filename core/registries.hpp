// What vesmark-core builds: the engine's standard registries plus this program's compatibility groups
// and SOCKS over TLS, and the engine built from a configuration the way `run` and `check` build it. The
// converter reads what it writes through the same function, so a node it keeps is one `check` accepts.
#pragma once

#include <memory>
#include <string_view>

#include "common/result.hpp"
#include "engine/config/registry.hpp"
#include "engine/engine.hpp"

namespace vesmark {

[[nodiscard]] zv::engine::Registries core_registries();

// Decodes `text` and builds everything, starting nothing. Errors read "decode config: <path>: <why>",
// "create service: <why>", or the error of a step this program adds. `loops` is the number of event
// loops (0: by the number of processors); a build that is only checked needs one.
[[nodiscard]] zv::Result<std::unique_ptr<zv::engine::Engine>> build_engine(std::string_view text, unsigned loops = 0);

}  // namespace vesmark
