// The connection's phases and the events that move it. Which event is allowed in which phase is a small
// contract document compiled into the client and consulted only through reduce, so the code that drives
// a connection can never invent a transition.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.hpp"

namespace connection {

// Declaration order is the numeric order; PREPARING..DISCONNECTING are the busy phases.
enum class Phase : std::uint8_t { Idle, Preparing, Connecting, Connected, Reconnecting, Disconnecting, Failed };

enum class ConnEvent : std::uint8_t { Start, CoreSpawned, CoreReady, CoreExited, Stop, Stopped, Fail, Retry };

struct Transition {
  Phase from;
  ConnEvent event;
  Phase to;
};

// "IDLE", "PREPARING", ... as the user interface and the contract document spell them.
[[nodiscard]] std::string_view wire_name(Phase phase);
[[nodiscard]] std::string_view wire_name(ConnEvent event);
// "Idle", "CoreSpawned", ... as error values name them.
[[nodiscard]] std::string_view display_name(Phase phase);
[[nodiscard]] std::string_view display_name(ConnEvent event);

// A connection is being made, held or ended: commands that change its setup are refused.
[[nodiscard]] constexpr bool is_busy(Phase phase) {
  return phase >= Phase::Preparing && phase <= Phase::Disconnecting;
}

// The next phase, or the message "native.invalidTransition" with the capitalised "from" and "event".
// Thread-safe; the contract is parsed once on first use.
[[nodiscard]] zv::Result<Phase> reduce(Phase phase, ConnEvent event);

}  // namespace connection
