/*
 * Brings the proxy core up, changes its mode, and undoes a start or switch that fails. connect and
 * set_mode take the lock on the shared Core and hold it to the end, so the helpers below work on a
 * plain Core reference and must be called with that lock held. A connect goes through start_core,
 * a live switch through live_switch and attempt; both meet in spawn_core, which builds the
 * configuration, launches the core and takes the phase to its ready state, and in finish_switch,
 * which ends the switching protection. Phases move mostly through reduce, whose refusal is itself
 * an error. The profile file is the hand-over point: attempt writes text to it, and spawn_core
 * reads it, patches it and writes it back.
 */
#include "src/lifecycle/connection.hpp"

#include <future>
#include <system_error>
#include <thread>

#include "common/files.hpp"
#include "src/lifecycle/core_process.hpp"
#include "src/lifecycle/port_reclaim.hpp"
#include "src/lifecycle/proxy_conflict.hpp"
#include "src/lifecycle/recovery.hpp"
#include "src/lifecycle/sidecar.hpp"
#include "src/state/state_commands.hpp"
#include "src/state/storage.hpp"
#include "src/diagnostics/tray_speed.hpp"
#include "src/lifecycle/unix_proxy.hpp"
#include "src/tun/service_process.hpp"
#include "src/tun/tun.hpp"
#include "src/tun/tun_service.hpp"
#include "tun-service/src/config_checks.hpp"
#include "tun-service/src/message.hpp"
#include "tun-service/src/rule_cache.hpp"

namespace connection {

namespace {

constexpr std::uintmax_t kProfileLimit = 8 * 1024 * 1024;

// Runs `work` on a plain thread of its own. The future is read only where the result is needed; a
// caller that returns early leaves the thread to finish alone. A thread that cannot be created runs the
// work on the calling thread instead.
template <class T, class F>
std::future<T> side_thread(F work) {
  // The promise is shared because `body` exists twice, once in the thread and once here. A future
  // made from a promise, unlike one from std::async, does not wait in its destructor, which is
  // what lets a caller return early.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  auto body = [promise, work = std::move(work)]() mutable {
    try {
      promise->set_value(work());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  };
  try {
    // `body` is copied, not moved, so that it is still whole for the call in the catch block.
    // `work` must therefore be copyable, and since the thread can outlive the caller's frame it
    // should capture by value.
    std::thread(body).detach();
  } catch (const std::system_error&) {
    body();
  }
  return future;
}

// The result of a side thread; `fallback` when it ended by an exception.
template <class T>
T join(std::future<T>& future, T fallback) {
  // get() uses the future up, so each one may be joined only once, and only after side_thread has
  // filled it.
  try {
    return future.get();
  } catch (...) {
    return fallback;
  }
}

// False means that the table has no such move from the current phase, which then stays as it was.
bool apply(Core& core, ConnEvent event) {
  auto next = reduce(core.phase, event);
  if (!next) return false;
  core.phase = *next;
  return true;
}

// The phase moves to FAILED and X becomes the message and a log line; when the table refuses, its own
// text is the failure instead.
zv::Error fail_with(Core& core, std::string text) {
  auto next = reduce(core.phase, ConnEvent::Fail);
  if (!next) return std::move(next).take_error();
  core.phase = *next;
  core.message = text;
  core.push_log(text);
  return zv::fail(std::move(text));
}

// Takes the core out and stops it; one that will not confirm its stop goes back, with a log line.
void stop_core(Core& core) {
  // The slot is emptied first, so core.process is null unless the stop fails and the handle is put
  // back; dropping it then would lose the only means here of stopping that core later.
  auto process = std::exchange(core.process, nullptr);
  if (!process) return;
  if (auto stopped = terminate_child(*process); !stopped) {
    core.push_log(stopped.error());
    core.process = std::move(process);
  }
}

void emit(const Environment& env, const Core& core) {
  if (env.sink) emit_state(*env.sink, core);
}

void progress(Core& core, const Environment& env, std::string_view stage, Environment::Clock::time_point start) {
  startup_checks::startup_progress(*core.logs, core.phase, env.sink, stage, start);
}

}  // namespace

zv::Result<std::filesystem::path> Environment::core_program() const {
  if (locate_core) return locate_core();
  return resolve_sidecar("vesmark-core");
}

bool valid_mode(std::string_view mode) { return mode == "system" || mode == "manual" || mode == "tun"; }

namespace {

// The session object of a core that the TUN service runs, or none for a client-run core.
tun_service::ServiceProcess* service_session(Core& core) {
  // The pointer is borrowed from core.process and dies with it, so fetch it again after the
  // process changes. It is null without a core, for a client-run core and for another kind of
  // session.
  if (!core.process || !core.process->is_service()) return nullptr;
  auto& session = std::get<1>(core.process->kind);
  return dynamic_cast<tun_service::ServiceProcess*>(session.get());
}

bool service_installed(const Core& core) {
  // The error_code overload keeps a failing file check from throwing; it counts as not installed.
  std::error_code ec;
  return core.tun_service_path && std::filesystem::exists(*core.tun_service_path, ec);
}

}  // namespace

zv::Status finish_switch(Core& core) {
  // Outside a protected switch there is nothing to finish, so callers can call this after every
  // start.
  if (!core.switch_protected) return {};
  bool arm = false;
  if (core.mode == "tun") {
    core.proxy_backup.reset();
    if (auto restored = restore_saved_proxy(core); !restored) return restored;
    // Only TUN mode can keep the guard up after the switch. From TUN to system proxy, `arm` stays
    // false and both guard flags end false; to TUN with the kill switch on, both end true.
    arm = core.network_settings.tun.kill_switch;
  }
  auto* session = service_session(core);
  if (!session) return zv::fail("native.tunCoreStopped");
  if (auto finished = session->finish_switch(arm); !finished) return finished;
  // The flags change only once the session has accepted the end of the switch. After an earlier
  // return switch_protected is still true, which connect reads to tell this case from others.
  core.switch_protected = false;
  core.guard_armed = arm;
  core.guard_blocking = arm;
  return {};
}

zv::Status spawn_core(Core& core, const Environment& env) {
  // Progress stages count from here; the monotonic clock, whatever clock the caller schedules with.
  const auto start = Environment::Clock::now();
  // The caller must already have moved the phase to one that accepts CoreSpawned. Errors before
  // the launch come back partly as plain failures that leave the phase alone, so callers do their
  // own clean-up instead of relying on FAILED.
  progress(core, env, "startup.preparing", start);
  // No installation or removal of the TUN service may run while a core starts.
  auto install_guard = tun_service::connection_guard();
  if (!install_guard) return std::move(install_guard).take_error();
  if (!core.profile_path) return zv::fail("native.importSubscriptionFirst");
  const std::filesystem::path profile = *core.profile_path;
  const NetworkSettings settings = core.network_settings;
  const std::uint16_t port = settings.proxy_port;
  const std::string listen_host = settings.listen_address();
  const bool tun = core.mode == "tun";

  // Runs beside the reading and parsing of the profile to save time. The port is captured by value
  // because the thread may still run after an early return.
  auto conflict = side_thread<std::optional<std::string>>([port] { return proxy_conflict::detail(port); });

  auto text = zv::read_file_limited(profile, kProfileLimit + 1, "native.configTooLarge");
  if (!text) return std::move(text).take_error();
  auto patched = settings.apply_to_config(*text);
  if (!patched) return std::move(patched).take_error();
  auto parsed = zv::parse_json(*patched);
  if (!parsed) return std::move(parsed).take_error();
  zv::json config = std::move(*parsed);

  // Joined before the profile is rewritten or the port reclaimed, so a conflict leaves both
  // untouched. A check that threw counts as no conflict.
  if (auto detail = join(conflict, std::optional<std::string>{}))
    return fail_with(core, message::msg("native.otherProxyInUse", {{"detail", message::text(*detail)}}));

  // Filled in system mode only, and joined only under the same condition further down; joining it
  // in another mode would read a future without a result.
  std::future<zv::Result<unix_proxy::Plan>> prepared;
  if (core.mode == "system")
    prepared = side_thread<zv::Result<unix_proxy::Plan>>([port] { return unix_proxy::prepare(port); });
  auto reclaimed = side_thread<std::vector<std::uint32_t>>(
      [port, listen_host] { return port_reclaim::reclaim(port, listen_host); });

  if (auto configured = tun::configure(config, settings.tun, tun); !configured) return configured;
  // Replaces whatever log section the profile had.
  config["log"] = {{"level", "info"}, {"timestamp", true}};
  auto endpoint = tray_speed::new_endpoint();
  if (!endpoint) return std::move(endpoint).take_error();
  tray_speed::configure(*endpoint, config);
  // The rule cache is set up next to the profile, hence the need for a parent path; TUN mode goes
  // without this step.
  if (!tun) {
    if (!profile.has_parent_path()) return zv::fail("native.cachePathInvalid");
    rule_cache::configure(config, profile.parent_path());
  }
  auto serialised = zv::to_compact(config);
  if (!serialised) return std::move(serialised).take_error();
  // The finished configuration replaces the profile on disk. A client-run core is started on this
  // path, so the write must come before the launch; a service-run core is handed the JSON object
  // instead.
  if (auto written = storage::write_private(profile, *serialised); !written) return written;
  core.endpoint = std::move(*endpoint);

  // The reclaim has to be over before ensure_available below tests the port, or a port about to be
  // freed would still look taken.
  if (!join(reclaimed, std::vector<std::uint32_t>{}).empty())
    core.push_log(port_reclaim::port_error("log.proxyPortReclaimed", port));

  if (auto free = settings.ensure_available(); !free) {
    auto next = reduce(core.phase, ConnEvent::Fail);
    if (!next) return std::move(next).take_error();
    core.phase = *next;
    core.message = free.error();
    return free;
  }

  // Looked up for both kinds of run: a client-run core is started from it, while for a service-run
  // one it only appears in the closing log line. Failing to find it ends either.
  auto program = env.core_program();
  if (!program) return fail_with(core, program.error());
  progress(core, env, "startup.starting", start);

  // A new core reports anew which rule sets it could not download.
  core.unavailable_rule_sets->clear();
  // via_service puts a system or manual mode core under the service too. The kill switch is still
  // asked for only in TUN mode, so system mode with the setting on passes false.
  if (tun || core.via_service) {
    if (!core.tun_service_path) return zv::fail("native.tunServiceNotInitialized");
    auto session = tun_service::ServiceProcess::start(*core.tun_service_path, std::move(config),
                                                      tun && settings.tun.kill_switch, core.logs, core.interrupt);
    if (!session) {
      // This key is passed on bare instead of being wrapped in the general spawn failure, so the
      // caller can still recognise it.
      if (session.error() == "native.tunServiceOutdated") return fail_with(core, session.error());
      return fail_with(core, message::msg("native.coreSpawnFailed", {{"error", session.error()}}));
    }
    core.process = std::make_shared<CoreProcess>(CoreProcess{std::unique_ptr<ServiceSession>(std::move(*session))});
  } else {
    auto started = core_process::start_child(*program, profile, core.logs, core.unavailable_rule_sets);
    if (!started)
      return fail_with(core, message::msg("native.coreSpawnFailed", {{"error", message::text(started.error())}}));
    core.process = std::make_shared<CoreProcess>(std::move(*started));
  }

  if (auto next = reduce(core.phase, ConnEvent::CoreSpawned); !next) {
    return std::move(next).take_error();
  } else {
    core.phase = *next;
  }
  core.message = "status.connecting";
  emit(env, core);

  // A spawned process is not yet a listening one. The core's handle and the interrupt flag are
  // handed over along with the port.
  if (auto listening = startup_checks::wait_for_listener(port, core.process, core.interrupt); !listening) {
    stop_core(core);
    return fail_with(core, listening.error());
  }
  // Only a service-run core has this second wait; for a client-run core the pointer is null and
  // the step is skipped.
  if (auto* session = service_session(core)) {
    if (auto ready = session->wait_ready(core.interrupt); !ready) {
      apply(core, ConnEvent::Fail);
      return ready;
    }
  }

  progress(core, env, "startup.verifying", start);
  // There are three outcomes: an error stops the core and fails the start, a value holding a text
  // is logged as unconfirmed and the start goes on, and an empty value goes on silently.
  auto verified = startup_checks::verify_proxy_egress(core, port, env.probe_targets);
  if (!verified) {
    stop_core(core);
    return fail_with(core, verified.error());
  }
  if (*verified) core.push_log(message::msg("log.proxyEgressUnconfirmed", {{"error", message::text(**verified)}}));

  progress(core, env, "startup.applying", start);
  // The desktop is pointed at the proxy only now, after the listener and egress checks, so that a
  // core that failed them never becomes the system proxy.
  if (core.mode == "system") {
    if (!core.proxy_backup_path) return zv::fail("native.proxyBackupPathUnknown");
    std::optional<std::string> enable_error;
    // The fallback, an error with the detail "prepare", stands in when the preparing thread threw;
    // it then takes the same path as a refused plan or commit.
    auto plan = join(prepared, zv::Result<unix_proxy::Plan>(
                                   zv::fail(message::msg("native.systemProxyApplyFailed", {{"error", "prepare"}}))));
    if (!plan) {
      enable_error = plan.error();
    } else if (auto backup = unix_proxy::commit_enable(*core.proxy_backup_path, plan->backup, plan->apply); !backup) {
      enable_error = backup.error();
    } else {
      core.proxy_backup = std::make_shared<Backup>(std::move(*backup));
    }
    if (enable_error) {
      // The proxy settings go back before the core stops, so the desktop is not left pointing at a
      // port nobody serves. A failed restore is only logged, and the enabling error stays the one
      // reported.
      if (auto restored = restore_saved_proxy(core); !restored) core.push_log(restored.error());
      stop_core(core);
      auto next = reduce(core.phase, ConnEvent::Fail);
      if (!next) return std::move(next).take_error();
      core.phase = *next;
      core.message = message::msg("native.systemProxyEnableFailed", {{"error", message::text(*enable_error)}});
      return zv::fail(core.message);
    }
  }

  // During a protected switch the guard is left to finish_switch, which runs after this function.
  if (tun && !core.switch_protected) {
    auto* session = service_session(core);
    zv::Status armed;
    bool arm = false;
    if (!session) {
      armed = zv::fail("native.tunCoreStopped");
    } else if (settings.tun.kill_switch || session->protection_requested()) {
      // A protection request already held by the session arms the guard even with the setting off.
      // With neither, `armed` keeps its initial success and both flags below become false.
      arm = true;
      armed = session->arm();
    }
    if (!armed) {
      core.guard_blocking = false;
      stop_core(core);
      return fail_with(core, armed.error());
    }
    core.guard_armed = arm;
    core.guard_blocking = arm;
  }

  // The last step that can fail. An error that reaches live_switch with the phase at Connected
  // therefore points to finish_switch, with the new core up and checked.
  if (auto next = reduce(core.phase, ConnEvent::CoreReady); !next) {
    return std::move(next).take_error();
  } else {
    core.phase = *next;
  }
  progress(core, env, "status.connected", start);
  core.message = message::msg("native.proxyStarted", {{"address", listen_host}, {"port", zv::json(port)}});
  core.push_log(message::msg("log.coreStarted", {{"path", message::text(*program)}}));
  return {};
}

zv::Status start_core(Core& core, const Environment& env) {
  if (!core.profile_path) return zv::fail("native.signInAndImportFirst");
  if (is_busy(core.phase)) return zv::fail("native.cannotConnectNow");
  if (auto next = reduce(core.phase, ConnEvent::Start); !next) {
    return std::move(next).take_error();
  } else {
    core.phase = *next;
  }
  // The old core must be gone before a new one starts. If it will not stop, its handle goes back
  // and the start ends here.
  if (auto process = std::exchange(core.process, nullptr)) {
    if (auto stopped = terminate_child(*process); !stopped) {
      core.process = std::move(process);
      return stopped;
    }
  }
  // A desktop proxy left set by an earlier run goes back before a new one is set.
  if (auto restored = restore_saved_proxy(core); !restored) return restored;
  core.auto_reconnect = true;
  core.recovery = Recovery{};
  // While the TUN service's kill switch holds the network, a core outside it could not reach anything:
  // the connect then runs its core under the service, protected until the switch finishes.
  if (core.mode != "tun" && !core.switch_protected && service_installed(core)) {
    // A guard that cannot be queried ends the connect, since whether the network is held is then
    // unknown.
    auto status = tun_service::guard_status(*core.tun_service_path);
    if (!status) return std::move(status).take_error();
    if (status->blocking || status->protection_requested) {
      // The flags follow only after the service has agreed to hold the network. spawn_core reads
      // via_service to choose the service, and finish_switch reads switch_protected to know that
      // it has work to do.
      if (auto held = tun_service::protect_switch(*core.tun_service_path); !held) return held;
      core.guard_blocking = true;
      core.switch_protected = true;
      core.via_service = true;
    }
  }
  core.message = "status.preparing";
  emit(env, core);
  if (auto spawned = spawn_core(core, env); !spawned) return spawned;
  if (auto finished = finish_switch(core); !finished) return finished;
  // Reached only with the core up and the protection ended, so the intent to reconnect is not
  // recorded for a half-finished start.
  recovery::healthy(core.recovery, env.now());
  core.record_recovery_intent(true);
  return {};
}

zv::Result<zv::ordered_json> connect(Guarded<Core>& shared, const std::string& mode, const Environment& env) {
  auto lock = shared.lock();
  if (lock.poisoned()) return zv::fail(std::string(state_commands::kPoisoned));
  Core& core = *lock;
  if (is_busy(core.phase)) return zv::fail("native.cannotConnectNow");
  // Clears an interrupt left from earlier. It must precede start_core, whose waits are handed this
  // same flag and could otherwise see the stale value.
  core.interrupt->exchange(false);
  std::string old_mode = std::exchange(core.mode, mode);
  auto started = start_core(core, env);
  if (started) return core.snapshot().to_json();

  // The core is up and only the end of the protection failed. It keeps running in the new mode
  // with the protection flag still set, and the caller gets the error.
  if (core.phase == Phase::Connected && core.switch_protected) {
    core.message = started.error();
    guard_notice(core);
    emit(env, core);
    return zv::fail(core.message);
  }
  auto cleaned = failed_recovery_cleanup(core);
  // The earlier mode comes back after the clean-up, which so still sees the mode that failed, and
  // before either error return.
  core.mode = std::move(old_mode);
  if (!cleaned) {
    stop_unsafe_recovery(core, cleaned.error());
    return zv::fail(core.message);
  }
  apply(core, ConnEvent::Fail);
  core.record_recovery_intent(false);
  // Set after the clean-up so that the start's own error is the one shown. The return below reads
  // core.message again, so a change made by guard_notice also reaches the caller.
  core.message = started.error();
  guard_notice(core);
  return zv::fail(core.message);
}

namespace {

// One attempt of a switch: the old core goes, the text is saved, the new core starts under the TUN
// service and the switching protection ends.
zv::Status attempt(Core& core, const std::string& text, const std::string& mode, const Environment& env) {
  if (auto process = std::exchange(core.process, nullptr)) {
    if (auto stopped = terminate_child(*process); !stopped) {
      core.process = std::move(process);
      return stopped;
    }
  }
  // The old core's endpoint goes with it; spawn_core stores a new one once the configuration is
  // written.
  core.endpoint.reset();
  // spawn_core takes its input from this file, so the text has to be on disk before the call. It
  // is saved unpatched, because spawn_core applies the settings itself.
  if (auto written = storage::write_private(*core.profile_path, text); !written) return written;
  core.mode = mode;
  if (auto spawned = spawn_core(core, env); !spawned) return spawned;
  return finish_switch(core);
}

// A switch between system proxy and TUN mode (or a reload in the same mode) while connected. The daemon
// blocks the network from before the old core stops until the new one has taken over, so no packet
// leaves unprotected in between; a new mode that fails falls back to the old one.
zv::Status live_switch(Core& core, const std::string& mode, const std::optional<std::string>& config,
                       const Environment& env) {
  if (!core.profile_path) return zv::fail("native.importSubscriptionFirst");
  auto stored = zv::read_file_limited(*core.profile_path, kProfileLimit + 1, "native.configTooLarge");
  if (!stored) return std::move(stored).take_error();
  const std::string text = config ? *config : *stored;
  {
    // A rehearsal of the main configuration steps of spawn_core on a throwaway copy. A text that
    // fails here is refused while the old core still runs and nothing has been held or written.
    auto patched = core.network_settings.apply_to_config(text);
    if (!patched) return std::move(patched).take_error();
    auto parsed = zv::parse_json(*patched);
    if (!parsed) return std::move(parsed).take_error();
    if (auto configured = tun::configure(*parsed, core.network_settings.tun, mode == "tun"); !configured)
      return configured;
    auto endpoint = tray_speed::new_endpoint();
    if (!endpoint) return std::move(endpoint).take_error();
    tray_speed::configure(*endpoint, *parsed);
    if (auto safe = config_checks::safe_config(std::move(*parsed)); !safe) return std::move(safe).take_error();
  }
  if (!core.tun_service_path) return zv::fail("native.tunServiceNotInitialized");
  // Must succeed before the old core is touched; on failure the connection goes on as it was.
  if (auto held = tun_service::protect_switch(*core.tun_service_path); !held) return held;

  core.guard_blocking = true;
  core.switch_protected = true;
  core.via_service = true;
  // Stays off while cores are exchanged. Every exit below that leaves a core connected turns it on
  // again; the last one, where both attempts failed, leaves it off.
  core.auto_reconnect = false;
  core.recovery = Recovery{};
  apply(core, ConnEvent::CoreExited);
  core.message = "status.connecting";
  emit(env, core);
  // Remembered before attempt overwrites core.mode; revert and the lines after it need it.
  const std::string old_mode = core.mode;

  auto first = attempt(core, text, mode, env);
  if (first) {
    core.auto_reconnect = true;
    recovery::healthy(core.recovery, env.now());
    core.record_recovery_intent(true);
    return {};
  }
  // The new core took over, but the protection could not be ended. Falling back would cut a
  // working connection, so the core stays and only the error is reported.
  if (core.phase == Phase::Connected) {
    core.auto_reconnect = true;
    core.record_recovery_intent(true);
    core.message = first.error();
    guard_notice(core);
    return zv::fail(core.message);
  }
  auto revert = [&]() -> zv::Status {
    // The failed attempt may have left a core behind, for example when the session never became
    // ready; it has to stop before another can start.
    if (auto process = std::exchange(core.process, nullptr)) {
      if (auto stopped = terminate_child(*process); !stopped) {
        core.process = std::move(process);
        return stopped;
      }
    }
    core.proxy_backup.reset();
    if (auto restored = restore_saved_proxy(core); !restored) return restored;
    if (auto written = storage::write_private(*core.profile_path, text); !written) return written;
    core.mode = old_mode;
    // Set directly, not through reduce, because the failed attempt can have left different phases,
    // FAILED among them, and spawn_core needs one from which CoreSpawned is accepted.
    core.phase = Phase::Reconnecting;
    if (auto spawned = spawn_core(core, env); !spawned) return spawned;
    return finish_switch(core);
  };
  auto second = revert();
  // revert can return before it reaches its own assignment, for instance when a core will not
  // stop, so the mode is set again here.
  core.mode = old_mode;
  if (second) {
    core.auto_reconnect = true;
    core.record_recovery_intent(true);
    // The connection is back in the old mode, yet the requested switch did fail, so the caller
    // still gets the first error.
    return first;
  }
  if (core.phase == Phase::Connected) {
    core.auto_reconnect = true;
    core.record_recovery_intent(true);
    core.message = second.error();
    guard_notice(core);
    return zv::fail(core.message);
  }
  (void)stop_child(core);
  core.endpoint.reset();
  core.phase = Phase::Failed;
  // Both causes are kept in order, the failed switch and then the failed fallback, as in "first;
  // second".
  core.message = first.error() + "; " + second.error();
  guard_notice(core);
  core.record_recovery_intent(false);
  return zv::fail(core.message);
}

// Manual mode is left out, so a change from or to it never takes the live switch.
bool live_mode(std::string_view mode) { return mode == "system" || mode == "tun"; }

}  // namespace

zv::Status set_mode(Guarded<Core>& shared, const std::string& mode, const std::optional<std::string>& config,
                    const Environment& env) {
  auto lock = shared.lock();
  if (lock.poisoned()) return zv::fail(std::string(state_commands::kPoisoned));
  Core& core = *lock;
  const bool connected = core.phase == Phase::Connected;
  // The same mode counts as a reload only when connected and given a configuration: "tun" to "tun"
  // with a new text goes on to live_switch, without one it succeeds and does nothing.
  if (mode == core.mode && (!connected || !config)) return {};
  if (connected && live_mode(core.mode) && live_mode(mode)) {
    auto switched = live_switch(core, mode, config, env);
    // Sent for success and failure alike, since a failed switch can also have changed the phase,
    // mode or message.
    emit(env, core);
    return switched;
  }
  if (mode == core.mode) return {};
  if (is_busy(core.phase)) return zv::fail("native.disconnectToChangeMode");
  // Without a live switch only the choice is stored here; no core is started or stopped.
  core.mode = mode;
  return {};
}

}  // namespace connection
