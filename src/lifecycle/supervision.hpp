// The only eyes on a core once it runs: a watcher thread wakes every 500 ms, takes the Core lock, and
// notices a core that ended, forgets old reconnection failures after 120 s of healthy link, keeps the
// kill-switch poll on its 2 s pace and runs a reconnection attempt when one is due. What waits on the
// TUN service (a session's heartbeat, the poll's question) waits without the lock. A core that dies
// while connected is restarted up to five times, after 1, 2, 4, 8 and 16 s; then the watcher gives up.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string_view>

#include "src/lifecycle/connection.hpp"
#include "src/state/core.hpp"

namespace supervision {

inline constexpr std::chrono::milliseconds kTick{500};
inline constexpr std::chrono::seconds kGuardPoll{2};
inline constexpr std::uint8_t kMaxAttempts = 5;

// A core ended (`unknown`: whether it runs could not be told). Core lock held by the caller.
void handle_core_exit(Core& core, std::string_view exit_text, bool unknown, const connection::Environment& env);

// Schedules the next attempt after `error`, or gives up with "recovery.coreExhausted".
void queue_core_recovery(Core& core, std::string_view error, std::chrono::steady_clock::time_point now);

// One round of the watcher at env.now() without the kill-switch poll, with the Core lock held by the
// caller: look_at_core (a core that ended, the healthy link) then reconnect_if_due.
void tick(Core& core, const connection::Environment& env);
void look_at_core(Core& core, const connection::Environment& env);
void reconnect_if_due(Core& core, const connection::Environment& env);

// The kill-switch poll on its pace, between the two halves of a round: takes the Core lock itself, and
// not while it waits for the service's answer.
void poll_guard(Guarded<Core>& core, const connection::Environment& env);
// Whether the poll is due with a service to ask (with the lock held); a due poll without one only
// keeps its pace.
bool guard_poll_asks(Core& core, const connection::Environment& env);

// Starts the detached watcher thread and returns. It runs for the life of the process unless `stop` is
// given and raised.
void watch_child(SharedCore core, connection::Environment env,
                 std::shared_ptr<std::atomic<bool>> stop = nullptr);

}  // namespace supervision
