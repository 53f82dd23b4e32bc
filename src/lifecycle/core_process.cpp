/*
 * Starts the core as a child, copies its output into the log ring and takes it down again, as a
 * child or as a daemon session. start_child gives both pipe ends to detached relay threads, which
 * share the log and rule-set handles and finish when their stream ends. terminate_child stops one
 * process; stop_child and stop_core_with_guard take it out of Core.process first and put it back
 * if it would not stop. The full disconnect collects its failures, so a failed step does not keep
 * the later ones from running. Only disconnect takes the Core lock itself.
 */
#include "src/lifecycle/core_process.hpp"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/files.hpp"
#include "src/state/connection_phase.hpp"
#include "src/state/state_commands.hpp"
#include "src/lifecycle/unix_proxy.hpp"
#include "tun-service/src/message.hpp"
#include "tun-service/src/runtime_log.hpp"
#include "tun-service/src/utf8.hpp"

ExitTest CoreProcess::try_wait() {
  if (auto* session = std::get_if<std::unique_ptr<ServiceSession>>(&kind)) return (*session)->poll();
  auto& child = std::get<zv::Child>(kind);
  if (auto status = child.try_wait()) return ExitTest::ended(core_process::exit_text(*status));
  return ExitTest::running();
}

void CoreProcess::refresh() {
  if (auto* session = std::get_if<std::unique_ptr<ServiceSession>>(&kind)) (*session)->refresh();
}

namespace core_process {

std::string exit_text(const zv::ExitStatus& status) {
  if (status.signal != 0) {
    const char* abbrev = ::sigabbrev_np(status.signal);
    if (abbrev) return fmt::format("signal: {} (SIG{})", status.signal, abbrev);
    return fmt::format("signal: {}", status.signal);
  }
  return fmt::format("exit status: {}", status.code);
}

namespace {

// The core's log line after its time stamp: "<LEVEL> <text>".
std::string_view without_time(std::string_view line) {
  // Only a line that begins with a digit is taken to carry a time stamp, and the cut is at its
  // first space: "12:00:01 INFO ready" gives "INFO ready". A digit-led line without a space gives
  // an empty view, which matches neither rule-set form.
  if (line.empty() || line.front() < '0' || line.front() > '9') return line;
  const auto space = line.find(' ');
  return space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
}

// A remote rule set that could not be had at start is one ERROR line,
//   rule-set "<tag>" is not available yet: <reason>; rules naming it match nothing until it downloads
// and a copy that arrives later is the INFO line "rule-set[<tag>]: updated".
void note_rule_set(std::string_view line, UnavailableRuleSets& sets) {
  constexpr std::string_view kMissing = "ERROR rule-set \"";
  constexpr std::string_view kMissingEnd = "\" is not available yet: ";
  constexpr std::string_view kUpdated = "INFO rule-set[";
  constexpr std::string_view kUpdatedEnd = "]: updated";
  const std::string_view text = without_time(line);
  if (text.starts_with(kMissing)) {
    const std::string_view rest = text.substr(kMissing.size());
    const auto end = rest.find(kMissingEnd);
    // A tag of no characters is ignored, and the reason after the tag is not kept.
    if (end != std::string_view::npos && end > 0) sets.add(rest.substr(0, end));
  } else if (text.starts_with(kUpdated) && text.ends_with(kUpdatedEnd) &&
             text.size() > kUpdated.size() + kUpdatedEnd.size()) {
    // The size test above keeps this subtraction from wrapping and refuses an empty tag. "INFO
    // rule-set[ads]: updated" has 27 characters; less 14 in front and 10 behind, 3 remain: "ads".
    sets.remove(text.substr(kUpdated.size(), text.size() - kUpdated.size() - kUpdatedEnd.size()));
  }
}

}  // namespace

void relay(int fd, const LogHandle& logs, const RuleSetsHandle& rule_sets) {
  runtime_log::LineReader reader(fd);
  runtime_log::CoreLogLimiter limiter;
  std::string raw;
  while (reader.next(raw)) {
    std::string_view line(raw);
    // The newline goes first, so that a carriage return before it is then the last character and
    // goes too. A line left empty is skipped and does not reach the limiter.
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    const std::string text = utf8::lossy(line);
    if (rule_sets) note_rule_set(text, *rule_sets);
    auto verdict = limiter.accept(runtime_log::CoreLogLimiter::Clock::now(), text);
    // The limiter's report is stored ahead of the current line, whether or not that line itself is
    // kept.
    if (verdict.report) remember(*logs, *verdict.report);
    if (verdict.keep) remember(*logs, text);
  }
  ::close(fd);
  // The stream may end while the limiter still has something to report; without this call that
  // last report would be lost.
  if (auto report = limiter.finish()) remember(*logs, *report);
}

zv::Result<CoreProcess> start_child(const std::filesystem::path& core_program, const std::filesystem::path& config,
                                    LogHandle logs, RuleSetsHandle rule_sets) {
  zv::SpawnOptions options;
  options.capture_stdout = true;
  options.capture_stderr = true;
  options.ours = true;
  auto spawned = zv::spawn({core_program.string(), "run", "-c", config.string()}, options);
  if (!spawned) return std::move(spawned).take_error();
  zv::Child child = std::move(*spawned);
  // The relays own their pipe ends from here on; a relay that cannot start would leave its pipe
  // undrained and the core blocked on it, so that start fails as a whole.
  const int fds[2] = {child.release_stdout(), child.release_stderr()};
  for (int i = 0; i < 2; ++i) {
    const int fd = fds[i];
    try {
      // The thread is detached and outlives this call, so the descriptor and both handles are
      // captured by value.
      std::thread([fd, logs, rule_sets] { relay(fd, logs, rule_sets); }).detach();
    } catch (const std::system_error& e) {
      // Relays started before this one own and close their descriptors, so closing begins at i.
      // With i = 1 the first relay keeps fds[0] and only fds[1] is closed here; closing both would
      // pull the pipe from under a running thread.
      for (int j = i; j < 2; ++j) ::close(fds[j]);
      child.terminate(kTermGrace);
      return zv::fail(zv::os_error_text(e.code().value()));
    }
  }
  return CoreProcess{std::move(child)};
}

}  // namespace core_process

zv::Status terminate_child(CoreProcess& process) {
  if (auto* session = std::get_if<std::unique_ptr<ServiceSession>>(&process.kind)) {
    auto stopped = (*session)->stop();
    if (stopped) return {};
    return zv::fail(message::msg("native.tunStopUnconfirmed", {{"error", message::text(stopped.error())}}));
  }
  auto& child = std::get<zv::Child>(process.kind);
  // A child that has already ended counts as stopped and gets no signal.
  if (child.try_wait()) return {};

  zv::SpawnOptions quiet;
  quiet.null_output = true;
  // The outcome of the tool is not checked: if it cannot be started or fails, the child simply
  // runs into the deadline below and is killed. Waiting for the tool collects its exit.
  if (auto kill_tool = zv::spawn({"/bin/kill", "-TERM", std::to_string(child.pid())}, quiet)) kill_tool->wait();

  // The grace period starts once the kill tool has finished; 2000 ms at 40 ms a step allows about
  // 50 looks.
  const auto deadline = std::chrono::steady_clock::now() + core_process::kTermGrace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (child.try_wait()) return {};
    std::this_thread::sleep_for(core_process::kTermPoll);
  }
  // The child may have ended during the last sleep, so it is looked at once more before SIGKILL.
  // If the kill fails, a further look decides: a child gone by then is a success, one still
  // running is the error.
  if (!child.try_wait() && ::kill(child.pid(), SIGKILL) != 0) {
    // Saved at once, because the next try_wait may overwrite errno.
    const int kill_error = errno;
    if (!child.try_wait()) return zv::fail(zv::os_error_text(kill_error));
  }
  child.wait();
  return {};
}

zv::Status stop_child(Core& core) {
  auto process = std::exchange(core.process, nullptr);
  if (!process) return {};
  if (auto stopped = terminate_child(*process); !stopped) {
    // Ownership returns to Core, so a core that may still be running is not forgotten and a later
    // stop can try again.
    core.process = std::move(process);
    return stopped;
  }
  return {};
}

namespace {

// Stores the phase the event leads to; a refused event leaves the phase as it is.
bool apply_event(Core& core, connection::ConnEvent event) {
  auto next = connection::reduce(core.phase, event);
  if (!next) return false;
  core.phase = *next;
  return true;
}

}  // namespace

zv::Status stop_core_with_guard(Core& core, TunGuard& guard, bool release_guard) {
  using connection::ConnEvent;
  using connection::Phase;
  // The intent, the reconnection record and auto_reconnect are cleared before anything that can
  // fail, so they stay cleared even when the disconnect ends in an error.
  core.record_recovery_intent(false);
  core.recovery = Recovery{};
  core.endpoint.reset();
  core.auto_reconnect = false;
  // Starts as success, so a caller that does not ask for the release sees no failure from it. A
  // failed release is held back until the proxy and the core have been dealt with.
  zv::Status released;
  if (release_guard) released = guard.release_tun_guard(core);
  core.via_service = false;
  core.proxy_backup.reset();
  zv::Status restored = restore_saved_proxy(core);

  // With no core and an idle phase there is nothing to stop, and message and log stay as they are.
  // If both earlier steps failed, the kill switch's error is the one answered.
  if (core.phase == Phase::Idle && !core.process) return released ? restored : released;

  apply_event(core, ConnEvent::Stop);
  zv::Status terminated;
  if (auto process = std::exchange(core.process, nullptr)) {
    terminated = terminate_child(*process);
    if (!terminated) core.process = std::move(process);
  }
  // The core is stopped even if restoring the proxy failed; when both fail, the proxy's error is
  // reported.
  if (!restored || !terminated) {
    std::string error = !restored ? restored.error() : terminated.error();
    apply_event(core, ConnEvent::Fail);
    core.message = error;
    core.push_log(error);
    return zv::fail(std::move(error));
  }
  if (core.phase == Phase::Disconnecting) {
    auto next = connection::reduce(core.phase, ConnEvent::Stopped);
    if (!next) return std::move(next).take_error();
    core.phase = *next;
  }
  // Here the core is down and the proxy restored, so the phase has already moved on; only the
  // message and the answer tell that the kill switch was not released.
  if (!released) {
    core.message = released.error();
    core.push_log(released.error());
    return released;
  }
  // Lowers the flag that was raised to cut a connect short. It is reached only when every step
  // above succeeded.
  core.interrupt->store(false);
  core.message = "status.disconnected";
  core.push_log("log.disconnectedManually");
  return {};
}

// Call it after the message has been set: the notice is built around the current text, which it
// keeps as its detail.
void guard_notice(Core& core) {
  if (core.guard_blocking && (core.switch_protected || !core.process))
    core.message = message::msg("native.tunGuardBlocking", {{"error", message::text(core.message)}});
}

namespace core_process {

zv::Result<zv::ordered_json> disconnect(Guarded<Core>& core, TunGuard& guard) {
  auto lock = core.lock();
  // A poisoned lock is answered before anything in Core is touched.
  if (lock.poisoned()) return zv::fail(std::string(state_commands::kPoisoned));
  if (auto stopped = stop_core_with_guard(*lock, guard, true); !stopped) return std::move(stopped).take_error();
  return lock->snapshot().to_json();
}

}  // namespace core_process
