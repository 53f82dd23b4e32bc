// What the engine would refuse, asked of the engine itself: records are decoded and built by the same
// registries and the same construction that `vesmark-core check` runs, so the converter keeps only nodes
// that check accepts and names the engine's reason for the others.
#pragma once

#include <string>
#include <vector>

#include "subconv/util.hpp"

namespace subconv::engine_check {

// Whether the engine builds these records together (a node and the detour it rides, as the shadow-tls
// pair comes). A detour that names no record of the group stands for a node checked on its own. The
// error is the engine's reason without the position in the check's own document.
[[nodiscard]] zv::Status accepts(const Records& records);

// The engine's reason for each record it refuses in a whole node list (empty for the ones it accepts),
// with detours resolved across the list.
[[nodiscard]] std::vector<std::string> refusals(const Records& records);

}  // namespace subconv::engine_check
