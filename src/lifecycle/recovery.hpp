// The in-app reconnection record and the clean-up that every path starting a core falls back on when the
// start fails. When the old core cannot be confirmed stopped, reconnection stops altogether, so that a
// second core is never started beside one that may still run.
#pragma once

#include <chrono>
#include <string_view>

#include "common/result.hpp"
#include "src/state/core.hpp"

namespace recovery {

// How long a link must stay healthy before the reconnection attempts count starts over.
inline constexpr std::chrono::seconds kHealthyWindow{120};

// Opens the healthy window at `now` when none is open; resets the attempts once it is 120 s old.
void healthy(Recovery& record, std::chrono::steady_clock::time_point now);

}  // namespace recovery

// Stops what a failed start left and puts the desktop proxy back; the terminate error wins over the
// restore error. Core lock held by the caller.
[[nodiscard]] zv::Status failed_recovery_cleanup(Core& core);

// Turns reconnection off and ends in FAILED with "recovery.cleanupBlocked" carrying `error`.
void stop_unsafe_recovery(Core& core, std::string_view error);
