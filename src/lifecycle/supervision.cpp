#include "src/lifecycle/supervision.hpp"

#include "src/tun/tun_service.hpp"

#include <thread>

#include "src/lifecycle/core_process.hpp"
#include "src/lifecycle/recovery.hpp"
#include "src/lifecycle/unix_proxy.hpp"
#include "tun-service/src/message.hpp"

namespace supervision {

namespace {

using connection::ConnEvent;
using connection::Phase;

void apply(Core& core, ConnEvent event) {
  if (auto next = connection::reduce(core.phase, event)) core.phase = *next;
}

void emit(const connection::Environment& env, const Core& core) {
  if (env.sink) emit_state(*env.sink, core);
}

// The end of the watcher's reconnection attempt that failed with `error`.
void attempt_failed(Core& core, const std::string& error, std::chrono::steady_clock::time_point now) {
  if (core.phase == Phase::Connected && core.switch_protected) {
    core.message = error;
    guard_notice(core);
    return;
  }
  if (auto cleaned = failed_recovery_cleanup(core); !cleaned) {
    stop_unsafe_recovery(core, cleaned.error());
    return;
  }
  queue_core_recovery(core, error, now);
}

}  // namespace

void handle_core_exit(Core& core, std::string_view exit_text, bool unknown, const connection::Environment& env) {
  (void)env;
  if (unknown) {
    if (auto cleaned = failed_recovery_cleanup(core); !cleaned) {
      stop_unsafe_recovery(core, cleaned.error());
      return;
    }
  } else {
    core.process.reset();
    core.endpoint.reset();
  }
  if (core.phase == Phase::Idle || core.phase == Phase::Disconnecting) return;
  core.push_log(message::msg("log.coreExited", {{"status", message::text(exit_text)}}));
  core.proxy_backup.reset();
  if (auto restored = restore_saved_proxy(core); !restored) {
    stop_unsafe_recovery(core, restored.error());
    return;
  }
  std::string_view key = core.phase == Phase::Reconnecting ? "native.reconnectFailed" : "native.coreCrashed";
  if (core.phase == Phase::Connected) {
    apply(core, ConnEvent::CoreExited);
    if (core.auto_reconnect) {
      core.message = "native.coreExitedReconnecting";
      queue_core_recovery(core, exit_text, env.now());
      return;
    }
    key = "native.coreCrashed";
  }
  apply(core, ConnEvent::Fail);
  core.auto_reconnect = false;
  core.record_recovery_intent(false);
  core.message = message::msg(key, {{"status", message::text(exit_text)}});
  guard_notice(core);
}

void queue_core_recovery(Core& core, std::string_view error, std::chrono::steady_clock::time_point now) {
  core.endpoint.reset();
  Recovery& record = core.recovery;
  if (!record.window_start) record.window_start = now;
  const auto since = now > *record.window_start ? now - *record.window_start : std::chrono::steady_clock::duration{};
  const std::uint8_t n = since >= recovery::kHealthyWindow ? 0 : record.attempts;
  record.window_start.reset();
  if (n >= kMaxAttempts) {
    record.next_attempt.reset();
    apply(core, ConnEvent::Fail);
    core.auto_reconnect = false;
    core.record_recovery_intent(false);
    core.message = message::msg("recovery.coreExhausted", {{"error", message::text(error)}});
    guard_notice(core);
    core.push_log(core.message);
    return;
  }
  record.attempts = static_cast<std::uint8_t>(n + 1);
  const auto delay = std::chrono::seconds(1LL << n);
  record.next_attempt = now + delay;
  if (core.phase != Phase::Reconnecting) {
    apply(core, ConnEvent::Fail);
    apply(core, ConnEvent::Retry);
  }
  core.message = message::msg("recovery.coreScheduled", {{"attempt", zv::json(n + 1)},
                                                         {"error", message::text(error)},
                                                         {"seconds", zv::json(delay.count())}});
  core.push_log(core.message);
}

void tick(Core& core, const connection::Environment& env) {
  look_at_core(core, env);
  reconnect_if_due(core, env);
}

void look_at_core(Core& core, const connection::Environment& env) {
  if (core.process) {
    const ExitTest test = core.process->try_wait();
    if (test.kind != ExitTest::Kind::Running) {
      handle_core_exit(core, test.text, test.kind == ExitTest::Kind::Failed, env);
      emit(env, core);
    }
  }
  // The relays list the rule sets the running core could not download; the interface hears of a change
  // here, since the core's line may come after the connect has answered.
  if (core.unavailable_rule_sets->take_changed() && core.process) emit(env, core);
  if (core.process && core.phase == Phase::Connected) recovery::healthy(core.recovery, env.now());
}

void reconnect_if_due(Core& core, const connection::Environment& env) {
  auto now = env.now();
  const bool due = !core.process && core.auto_reconnect && !core.interrupt->load() &&
                   core.phase == Phase::Reconnecting && core.recovery.next_attempt &&
                   now >= *core.recovery.next_attempt;
  if (!due) return;
  core.recovery.next_attempt.reset();
  auto spawned = connection::spawn_core(core, env);
  if (spawned) spawned = connection::finish_switch(core);
  now = env.now();
  if (spawned) {
    recovery::healthy(core.recovery, now);
    core.record_recovery_intent(true);
  } else {
    attempt_failed(core, spawned.error(), now);
  }
  emit(env, core);
}

bool guard_poll_asks(Core& core, const connection::Environment& env) {
  const auto now = env.now();
  if (core.last_guard_poll && now - *core.last_guard_poll < kGuardPoll) return false;
  if (tun_service::guard_poll_target(core)) return true;
  core.last_guard_poll = now;  // the pace is kept without a service to ask as well
  return false;
}

void poll_guard(Guarded<Core>& shared, const connection::Environment& env) {
  // What the answer is checked against: a connect, disconnect or release in between changes one of
  // these, and an answer from before it would undo what it set.
  struct Seen {
    const CoreProcess* process;
    bool armed, blocking, protected_;
    std::optional<std::chrono::steady_clock::time_point> stamp;
    bool operator==(const Seen&) const = default;
  };
  auto seen_in = [](const Core& core) {
    return Seen{core.process.get(), core.guard_armed, core.guard_blocking, core.switch_protected,
                core.last_guard_poll};
  };
  std::optional<std::filesystem::path> target;
  Seen before{};
  {
    auto lock = shared.lock();
    // The poll keeps its pace whether or not a TUN service is installed to ask.
    const auto now = env.now();
    if (lock->last_guard_poll && now - *lock->last_guard_poll < kGuardPoll) return;
    lock->last_guard_poll = now;
    target = tun_service::guard_poll_target(*lock);
    if (!target) return;
    before = seen_in(*lock);
  }
  // Asked without the lock: the daemon may take its time to answer, and commands that find the lock
  // held answer "busy" at once.
  auto answer = tun_service::guard_status(*target);
  auto lock = shared.lock();
  if (seen_in(*lock) != before) return;  // the next poll asks again
  if (tun_service::apply_guard_answer(*lock, answer)) emit(env, *lock);
}

void watch_child(SharedCore core, connection::Environment env, std::shared_ptr<std::atomic<bool>> stop) {
  std::thread([core = std::move(core), env = std::move(env), stop = std::move(stop)] {
    for (;;) {
      std::this_thread::sleep_for(kTick);
      if (stop && stop->load()) return;
      // Without a TUN service to ask, the round is one hold of the lock, as short as it can be: the
      // commands that only try the lock answer "busy" whenever they meet it. A poisoned lock is used
      // anyway: the watcher must not stop.
      std::shared_ptr<CoreProcess> service;
      {
        auto lock = core->lock();
        if (lock->process && lock->process->is_service()) {
          service = lock->process;
        } else {
          look_at_core(*lock, env);
          if (!guard_poll_asks(*lock, env)) {
            reconnect_if_due(*lock, env);
            continue;
          }
        }
      }
      // A service's heartbeat waits on the daemon: it goes first, without the lock, and the look
      // under the lock takes what it found.
      if (service) {
        service->refresh();
        service.reset();
        look_at_core(*core->lock(), env);
      }
      poll_guard(*core, env);
      reconnect_if_due(*core->lock(), env);
    }
  }).detach();
}

}  // namespace supervision
