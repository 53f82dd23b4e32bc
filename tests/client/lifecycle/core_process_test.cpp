// The core process as the client sees it: real child processes standing in for the core (shell
// scripts), the relays into the log ring, stopping, the full disconnect and the recovery clean-up.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <future>

#include "lifecycle_support.hpp"
#include "src/state/connection_phase.hpp"
#include "src/ipc/command_tables.hpp"
#include "src/lifecycle/recovery.hpp"
#include "src/lifecycle/supervision.hpp"

namespace {

using namespace lifecycle_test;
using connection::Phase;
using Clock = std::chrono::steady_clock;

// The body travels as a single argument, so its quotes, semicolons and newlines reach the shell
// untouched. The process the test then stops is the shell itself.
std::vector<std::string> sh(const std::string& body) { return {"/bin/sh", "-c", body}; }

TEST(CoreStop, ChildIgnoringTermIsKilledAfterTwoSeconds) {
  // The script must be up and ignoring TERM before it is signalled.
  zv::TempDir dir;
  const auto ready = dir.path() / "ready";
  // The trap comes before the touch, so once the file exists TERM is already ignored. The loop of
  // short sleeps keeps the shell alive until something stronger than TERM ends it.
  auto core = child_core(sh("trap '' TERM; touch '" + ready.string() + "'; while :; do sleep 0.05; done"));
  ASSERT_TRUE(core);
  ASSERT_TRUE(eventually([&] { return fs::exists(ready); }));
  // The clock starts after the readiness wait, so the shell's start-up time cannot help satisfy
  // the two-second minimum. The ten-second maximum is loose, to leave room for a loaded machine.
  const auto start = Clock::now();
  ASSERT_TRUE(terminate_child(*core));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(2000));
  EXPECT_LT(took, std::chrono::seconds(10));
  auto test = core->try_wait();
  EXPECT_EQ(test.kind, ExitTest::Kind::Ended);
  EXPECT_EQ(test.text, "signal: 9 (SIGKILL)");
}

// sleep leaves TERM at its default action and dies from it at once. The recorded signal tells the
// two endings apart: 15 here, where a forced kill would read 9.
TEST(CoreStop, ChildHonouringTermIsNeverKilled) {
  auto core = child_core({"sleep", "30"});
  ASSERT_TRUE(core);
  // The pid is read while the child is still running, because the check after the stop needs it to
  // ask the system about that process.
  const pid_t pid = std::get<zv::Child>(core->kind).pid();
  ASSERT_TRUE(terminate_child(*core));
  EXPECT_EQ(core->try_wait().text, "signal: 15 (SIGTERM)");
  EXPECT_FALSE(pid_alive(pid));
}

TEST(CoreStop, ChildThatAlreadyExitedGetsNoSignal) {
  auto core = child_core(sh("exit 3"));
  ASSERT_TRUE(core);
  // The exit has to be observed before the stop is asked for, otherwise the test could race with a
  // shell that is still starting. The status stays readable afterwards: a later try_wait still
  // answers 3 and not a signal.
  ASSERT_TRUE(eventually([&] { return core->try_wait().kind == ExitTest::Kind::Ended; }));
  ASSERT_TRUE(terminate_child(*core));
  EXPECT_EQ(core->try_wait().text, "exit status: 3");
}

TEST(CoreStop, ServiceSessionStopsAndReportsAnUnconfirmedStop) {
  auto log = std::make_shared<SessionLog>();
  auto core = service_core(log);
  // A session that reports itself ended is still told to stop: the count below reaches 1 although
  // the poll already says Ended. This differs from a child process, where a seen exit makes the
  // stop a no-op.
  log->poll_answer = ExitTest::ended("native.tunCoreStopped");
  EXPECT_EQ(core->try_wait().text, "native.tunCoreStopped");
  ASSERT_TRUE(terminate_child(*core));
  EXPECT_EQ(log->stops.load(), 1);
  // From here the session refuses the stop. The refusal is not passed on bare but wrapped as the
  // `error` value of a keyed message, which the comparison below checks to the byte.
  log->stop_failure = "native.tunServiceNotRunning";
  auto stopped = terminate_child(*core);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), R"({"key":"native.tunStopUnconfirmed","values":{"error":"native.tunServiceNotRunning"}})");
}

// ---- relays ----------------------------------------------------------------------------------------------

struct StartedCore {
  LogHandle logs = std::make_shared<LogRing>();
  RuleSetsHandle rule_sets = std::make_shared<UnavailableRuleSets>();
  // Stays empty when the program could not be started, so a test must assert it before calling
  // ended(), which dereferences it unchecked.
  std::optional<CoreProcess> process;
  zv::TempDir dir;

  // A core program printing what `body` prints; started as "<program> run -c <config>".
  explicit StartedCore(const std::string& body) {
    // The script compares its first three arguments with the expected command line and exits with
    // 9 on a mismatch, so a wrong invocation shows up as missing output. Only the path of
    // config.json matters here; the file itself is not created.
    const auto program = script(dir.path() / "vesmark-core", "[ \"$1 $2 $3\" = 'run -c " +
                                                                 (dir.path() / "config.json").string() +
                                                                 "' ] || exit 9\n" + body);
    auto started = core_process::start_child(program, dir.path() / "config.json", logs, rule_sets);
    if (started) process = std::move(*started);
  }
  bool ended() { return process->try_wait().kind == ExitTest::Kind::Ended; }
};

TEST(CoreRelay, BothStreamsReachTheRingAsLines) {
  // Covers the line rules in one go: the carriage return before a newline is dropped, the two
  // empty lines yield nothing, and text without a final newline is delivered when its stream
  // closes. That leaves two lines from each stream.
  StartedCore core("printf 'out one\\r\\n\\n\\nout two\\n'; printf 'err one\\nlast without newline' >&2");
  ASSERT_TRUE(core.process);
  // Both conditions are needed: the process may have exited while a relay is still passing on what
  // is left in its pipe.
  ASSERT_TRUE(eventually([&] { return core.ended() && core.logs->lines().size() == 4; }));
  auto texts = ring_texts(*core.logs);
  // Each stream has its own relay, so the order between output and error lines is not fixed.
  // Sorting makes the comparison independent of it.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"err one", "last without newline", "out one", "out two"}));
  EXPECT_EQ(core.process->try_wait().text, "exit status: 0");
}

TEST(CoreRelay, BurstIsLimitedWithTheExactReportLine) {
  // 230 ordinary lines and 60 marked ones in one burst: 200 and 50 pass, 40 are reported when the stream
  // closes. The ring keeps its last 200 lines, which end with the report.
  StartedCore core("i=0; while [ $i -lt 230 ]; do echo \"line $i\"; i=$((i+1)); done\n"
                   "i=0; while [ $i -lt 60 ]; do echo \"ERROR $i\"; i=$((i+1)); done");
  ASSERT_TRUE(core.process);
  const std::string report = "[log-rate-limit] omitted 40 core log lines during a burst";
  ASSERT_TRUE(eventually([&] {
    auto t = ring_texts(*core.logs);
    return !t.empty() && t.back() == report;
  }));
  auto texts = ring_texts(*core.logs);
  EXPECT_EQ(texts[texts.size() - 2], "ERROR 49");
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "ERROR 50"), 0);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "line 200"), 0);
}

TEST(CoreRelay, OutputThatIsNotUtf8IsReplacedAndTheCoreNeverBlocks) {
  // Far more than a pipe holds after the bad bytes (160 KiB, within the limiter's budget as 40 pieces):
  // a relay that stopped reading would leave the core blocked in write forever.
  StartedCore core("printf 'bad \\377\\376 bytes\\n'\n"
                   "i=0; while [ $i -lt 20 ]; do head -c 8192 /dev/zero | tr '\\0' x; echo; i=$((i+1)); done\n"
                   "echo 'still draining' >&2; printf 'bad \\377 again\\n' >&2; echo done");
  ASSERT_TRUE(core.process);
  ASSERT_TRUE(eventually([&] { return core.ended(); }, std::chrono::seconds(30))) << "core blocked on its pipe";
  // Standard output and standard error have a relay each, so their lines arrive in no fixed order:
  // wait for every expected line, not only the last one written.
  const std::vector<std::string> expected = {"bad \xEF\xBF\xBD\xEF\xBF\xBD bytes", "bad \xEF\xBF\xBD again",
                                             "still draining", "done"};
  auto all_there = [&] {
    auto t = ring_texts(*core.logs);
    return std::all_of(expected.begin(), expected.end(),
                       [&](const std::string& e) { return std::find(t.begin(), t.end(), e) != t.end(); });
  };
  EXPECT_TRUE(eventually(all_there));
}

TEST(CoreRelay, RuleSetsTheCoreStartedWithoutAreListedUntilTheyArrive) {
  // A burst of error lines first spends the limiter's budget: whether or not a rule-set line still
  // reaches the ring, the list must hold what the core said.
  const char* lines[] = {
      "2026-12-17T09:00:01.000+0000 ERROR rule-set \"geosite-cn\" is not available yet: dial tcp 127.0.0.1:9: "
      "connection refused; rules naming it match nothing until it downloads",
      "ERROR rule-set \"geoip-cn\" is not available yet: timeout; rules naming it match nothing until it downloads",
      "2026-12-17T09:00:01.000+0000 ERROR rule-set \"provider ads\" is not available yet: 404; rules naming it "
      "match nothing until it downloads",
      // Said twice, listed once.
      "2026-12-17T09:00:01.000+0000 ERROR rule-set \"geosite-cn\" is not available yet: again; rules naming it "
      "match nothing until it downloads",
      // Not the core's line about a missing set: another level, the words inside another message, no tag.
      "2026-12-17T09:00:01.000+0000 WARN rule-set \"warned\" is not available yet: x; rules naming it match "
      "nothing until it downloads",
      "2026-12-17T09:00:01.000+0000 INFO outbound/direct: rule-set \"quoted\" is not available yet: x",
      "2026-12-17T09:00:01.000+0000 ERROR rule-set \"\" is not available yet: x",
      // A copy arrived: that set leaves the list; one never listed changes nothing.
      "2026-12-17T09:00:02.000+0000 INFO rule-set[absent]: updated",
      "2026-12-17T09:00:02.000+0000 INFO rule-set[provider ads]: updated",
      "2026-12-17T09:00:02.000+0000 INFO rule-set[geoip-cn]: updated later",
  };
  // Sixty marked lines exceed the budget of 50, so it is already spent when the rule-set errors
  // arrive. The quoted heredoc delimiter makes the shell copy those lines literally, with their
  // double quotes and brackets intact.
  std::string body = "i=0; while [ $i -lt 60 ]; do echo \"2026-12-17T09:00:00.000+0000 ERROR filler $i\"; i=$((i+1)); done\n"
                     "cat <<'LINES'\n";
  for (const char* line : lines) body += std::string(line) + "\n";
  // This end marker is an ordinary line, which draws on the other budget and therefore still
  // reaches the ring after the marked lines are being dropped.
  body += "LINES\necho 'all written'\n";
  StartedCore core(body);
  ASSERT_TRUE(core.process);
  // One relay reads standard output in order: once its last line is in the ring, every line was seen.
  ASSERT_TRUE(eventually([&] {
    auto t = ring_texts(*core.logs);
    return std::find(t.begin(), t.end(), "all written") != t.end();
  }));
  // Tags keep the order in which they were first reported. "provider ads" has gone after its exact
  // "updated" line, while "geoip-cn" stays because "updated later" is not that line. The second
  // entry also shows that a line without a timestamp is recognised.
  EXPECT_EQ(core.rule_sets->tags(), (std::vector<std::string>{"geosite-cn", "geoip-cn"}));
  // Reading the change mark clears it, so several changes are reported as one and a second read
  // finds nothing new. The watcher test below relies on this to see a single event.
  EXPECT_TRUE(core.rule_sets->take_changed());
  EXPECT_FALSE(core.rule_sets->take_changed());
}

// The watcher passes the list to the interface as soon as the running core names a set, once; the
// state lists it only while that core runs.
TEST(CoreRelay, TheWatcherSendsTheListOnceAndItGoesWithTheCore) {
  class Sink final : public EventSink {
   public:
    zv::Status emit(std::string_view event, const zv::ordered_json& payload) override {
      std::lock_guard lock(mutex);
      // Other events are accepted and dropped, so the count taken later is of state events alone.
      if (event == kStateEvent) states.push_back(payload);
      return {};
    }
    std::mutex mutex;
    std::vector<zv::ordered_json> states;
  } sink;
  connection::Environment env;
  env.sink = &sink;
  zv::TempDir dir;
  const auto program = script(dir.path() / "vesmark-core",
                              "echo 'ERROR rule-set \"geosite-cn\" is not available yet: refused; rules naming it match "
                              "nothing until it downloads'\nexec sleep 30");
  Guarded<Core> shared;
  {
    // The lock is held only for this block: the ticks below take it again from the same thread.
    auto lock = shared.lock();
    auto started = core_process::start_child(program, dir.path() / "config.json", lock->logs,
                                             lock->unavailable_rule_sets);
    ASSERT_TRUE(started) << started.error();
    lock->process = std::make_shared<CoreProcess>(std::move(*started));
    // Starting the child alone does not move the phase, so the test sets it by hand to look like a
    // finished connect.
    lock->phase = Phase::Connected;
  }
  auto sent = [&] {
    std::lock_guard lock(sink.mutex);
    return sink.states.size();
  };
  // No watcher thread runs here; each poll performs one tick itself. Several may pass before the
  // relay has read the line, and the polling ends with the first tick that emits a state.
  ASSERT_TRUE(eventually([&] {
    supervision::tick(*shared.lock(), env);
    return sent() > 0;
  }));
  // One more tick with an unchanged list must add no event, so the count stays at exactly one.
  supervision::tick(*shared.lock(), env);
  ASSERT_EQ(sent(), 1u);
  EXPECT_EQ(sink.states[0].value("phase", ""), "CONNECTED");
  EXPECT_EQ(sink.states[0]["unavailableRuleSets"].dump(), R"(["geosite-cn"])");

  auto lock = shared.lock();
  ASSERT_TRUE(stop_child(*lock));
  // The set never received an "updated" line, so it disappears only because its core is gone. The
  // key is then absent altogether, not present with an empty list.
  EXPECT_FALSE(lock->snapshot().to_json().contains("unavailableRuleSets"));
}

TEST(CoreRelay, AProgramThatCannotStartIsTheSystemError) {
  // A failed launch is reported by start_child itself, as the system's text with its number, and
  // not as a child that ends right away. The rule-set handle may be left out.
  auto started = core_process::start_child("/nonexistent/vesmark-core", "/tmp/config.json", std::make_shared<LogRing>());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "No such file or directory (os error 2)");
}

// ---- disconnect ----------------------------------------------------------------------------------------

class Disconnect : public ::testing::Test {
 protected:
  // Gives a non-default value to what a disconnect has to reset, so a forgotten reset shows up.
  // Tests also call it again halfway to re-arm the state. It does not touch the phase, the
  // process, `guard_blocking` or the guard, nor does it remove files already written, so a test
  // must set those itself.
  void SetUp() override {
    core_.intent_path = dir_.path() / "connection-intent.json";
    // Only the path is set. With no file there, the proxy restore has nothing to do and succeeds;
    // a test that wants it to fail writes a broken file.
    core_.proxy_backup_path = dir_.path() / "proxy-backup.json";
    core_.message = "status.ready";
    core_.endpoint = tray_speed::Endpoint{"secret", 9090};
    core_.recovery.attempts = 3;
    core_.recovery.next_attempt = Clock::now();
    core_.interrupt->store(true);  // the command raises it before it waits for the lock
  }
  zv::TempDir dir_;
  Core core_;
  ScriptedGuard guard_;
};

TEST_F(Disconnect, FromConnectedStopsTheCoreAndEndsIdle) {
  core_.phase = Phase::Connected;
  core_.process = child_core({"sleep", "30"});
  const pid_t pid = std::get<zv::Child>(core_.process->kind).pid();
  // The last argument asks for the kill switch to be released as well, which is why the guard is
  // called exactly once.
  ASSERT_TRUE(stop_core_with_guard(core_, guard_, true));
  EXPECT_EQ(core_.phase, Phase::Idle);
  EXPECT_EQ(core_.message, "status.disconnected");
  EXPECT_FALSE(core_.process);
  EXPECT_FALSE(pid_alive(pid));
  EXPECT_FALSE(core_.interrupt->load());
  EXPECT_FALSE(core_.endpoint);
  EXPECT_FALSE(core_.auto_reconnect);
  EXPECT_EQ(core_.recovery.attempts, 0);
  EXPECT_FALSE(core_.recovery.next_attempt);
  EXPECT_EQ(slurp(*core_.intent_path), "false");
  EXPECT_EQ(guard_.calls, 1);
  EXPECT_EQ(ring_texts(*core_.logs), std::vector<std::string>{"log.disconnectedManually"});
}

TEST_F(Disconnect, PhaseTable) {
  struct Case {
    Phase from;
    bool with_core;
    Phase to;
    std::string message;
  };
  const std::vector<Case> cases{
      {Phase::Idle, false, Phase::Idle, "status.ready"},  // nothing changes but the intent
      {Phase::Failed, false, Phase::Idle, "status.disconnected"},
      {Phase::Reconnecting, false, Phase::Idle, "status.disconnected"},
      {Phase::Preparing, false, Phase::Idle, "status.disconnected"},
      {Phase::Connecting, true, Phase::Idle, "status.disconnected"},
      {Phase::Idle, true, Phase::Idle, "status.disconnected"},  // stop is refused in IDLE; the core still goes
  };
  for (const auto& c : cases) {
    // The same core serves every row, so the message, the retry state and the cancel flag that the
    // previous row changed have to be put back first.
    SetUp();
    core_.phase = c.from;
    if (c.with_core) core_.process = child_core({"sleep", "30"});
    ASSERT_TRUE(stop_core_with_guard(core_, guard_, true)) << connection::wire_name(c.from);
    EXPECT_EQ(core_.phase, c.to) << connection::wire_name(c.from);
    EXPECT_EQ(core_.message, c.message) << connection::wire_name(c.from);
    EXPECT_FALSE(core_.process);
    // The pending retry armed by SetUp is dropped in every row, including the idle one whose
    // message and phase stay as they were.
    EXPECT_FALSE(core_.recovery.next_attempt);
    EXPECT_EQ(slurp(*core_.intent_path), "false");
    // Only a disconnect that did something clears the cancel flag; an idle one leaves it for the next
    // connect to clear.
    EXPECT_EQ(core_.interrupt->load(), c.message == "status.ready") << connection::wire_name(c.from);
  }
}

TEST_F(Disconnect, RestoreFailureWinsAndEndsFailedWithTheCoreStopped) {
  core_.phase = Phase::Connected;
  core_.process = child_core({"sleep", "30"});
  // Content that cannot be parsed makes the proxy restore fail while the core itself can still be
  // stopped.
  spit(*core_.proxy_backup_path, "not a backup");
  auto stopped = stop_core_with_guard(core_, guard_, true);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "native.proxyBackupInvalid");
  EXPECT_EQ(core_.phase, Phase::Failed);
  EXPECT_EQ(core_.message, "native.proxyBackupInvalid");
  EXPECT_FALSE(core_.process);
  // The backup file survives a failed restore, so what it holds is not lost. The log below carries
  // the error alone, without the line for a manual disconnect.
  EXPECT_TRUE(fs::exists(*core_.proxy_backup_path));
  EXPECT_EQ(ring_texts(*core_.logs), std::vector<std::string>{"native.proxyBackupInvalid"});
}

TEST_F(Disconnect, UnconfirmedServiceStopKeepsTheCoreAndEndsFailed) {
  auto log = std::make_shared<SessionLog>();
  log->stop_failure = "native.tunServiceNotRunning";
  core_.phase = Phase::Connected;
  core_.process = service_core(log);
  auto stopped = stop_core_with_guard(core_, guard_, true);
  ASSERT_FALSE(stopped);
  const std::string error = R"({"key":"native.tunStopUnconfirmed","values":{"error":"native.tunServiceNotRunning"}})";
  EXPECT_EQ(stopped.error(), error);
  EXPECT_EQ(core_.phase, Phase::Failed);
  EXPECT_EQ(core_.message, error);
  // An unconfirmed stop may mean the core is still running, so its handle is kept for another
  // attempt. The cancel flag stays raised too, unlike after a disconnect that succeeded.
  EXPECT_TRUE(core_.process);
  EXPECT_TRUE(core_.interrupt->load());
}

// A single terminate_child sends one stop, but the whole disconnect sends two to a service
// session. A session must therefore accept a stop after it has already stopped.
TEST_F(Disconnect, ServiceCoreGetsStopTwice) {
  auto log = std::make_shared<SessionLog>();
  core_.phase = Phase::Connected;
  core_.process = service_core(log);
  ASSERT_TRUE(stop_core_with_guard(core_, guard_, true));
  EXPECT_EQ(log->stops.load(), 2);
  EXPECT_EQ(core_.phase, Phase::Idle);
}

TEST_F(Disconnect, KillSwitchReleaseFailureComesLastWithTheCoreStopped) {
  guard_.failure = "native.tunServiceNotRunning";
  core_.phase = Phase::Connected;
  core_.guard_blocking = true;
  core_.process = child_core({"sleep", "30"});
  auto stopped = stop_core_with_guard(core_, guard_, true);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "native.tunServiceNotRunning");
  // The core is gone by the time the guard refuses, so the phase is Idle and not Failed. The
  // failure shows only in the returned error and in the message.
  EXPECT_EQ(core_.phase, Phase::Idle);
  EXPECT_EQ(core_.message, "native.tunServiceNotRunning");
  EXPECT_FALSE(core_.process);
  EXPECT_FALSE(core_.guard_blocking);

  // Without the release requested the guard is not asked.
  SetUp();
  // SetUp leaves the guard alone, so the count is cleared by hand. Its scripted failure is still
  // in place, so the success below also shows that it was not consulted.
  guard_.calls = 0;
  core_.phase = Phase::Connected;
  ASSERT_TRUE(stop_core_with_guard(core_, guard_, false));
  EXPECT_EQ(guard_.calls, 0);
}

// The notice wraps the current message as its `error` value while the guard blocks. Without a core
// that is enough; with a core present the message is left alone unless `switch_protected` is set,
// as the three steps show.
TEST_F(Disconnect, GuardNotice) {
  core_.message = "status.disconnected";
  core_.guard_blocking = true;
  guard_notice(core_);
  EXPECT_EQ(core_.message, R"({"key":"native.tunGuardBlocking","values":{"error":"status.disconnected"}})");
  core_.message = "x";
  core_.process = service_core(std::make_shared<SessionLog>());
  guard_notice(core_);
  EXPECT_EQ(core_.message, "x");
  core_.switch_protected = true;
  guard_notice(core_);
  EXPECT_EQ(core_.message, R"({"key":"native.tunGuardBlocking","values":{"error":"x"}})");
}

// The command raises the cancel flag before it waits for the Core lock that a connect holds.
TEST(DisconnectCommand, RaisesTheFlagBeforeWaitingAndAnswersTheSnapshot) {
  zv::dispatcher::Runtime runtime;
  zv::dispatcher::ManagedState state;
  auto shared = std::make_shared<Guarded<Core>>();
  ConnectInterrupt flag;
  {
    auto lock = shared->lock();
    lock->phase = Phase::Connected;
    // Copies the handle, not the flag: the test, the core and the managed state all point at one
    // atomic value. That lets the command raise it without first getting the Core lock.
    flag = lock->interrupt;
  }
  state.manage<Guarded<Core>>(shared);
  state.manage<ConnectInterrupt>(std::make_shared<ConnectInterrupt>(flag));
  state.manage<TunGuard>(std::make_shared<ScriptedGuard>());
  zv::dispatcher::Dispatcher dispatcher(runtime, state);
  ASSERT_TRUE(zv::command_tables::install_commands(dispatcher));
  // The command waits for the Core lock, so it must not run on the dispatching thread. Below, that
  // very thread holds the lock while it dispatches and would otherwise wait for itself.
  EXPECT_EQ(dispatcher.runs("disconnect"), zv::dispatcher::Runs::TaskPool);
  for (const char* name : {"proxy_diagnostics", "save_profile", "mirror_profile", "clear_profile"})
    EXPECT_EQ(dispatcher.runs(name), zv::dispatcher::Runs::TaskPool) << name;

  std::promise<zv::dispatcher::Answer> answer;
  {
    auto held = shared->lock();  // a connect in progress
    ASSERT_TRUE(dispatcher.dispatch({"disconnect", zv::json::object(), [&](zv::dispatcher::Answer a) {
                                       answer.set_value(std::move(a));
                                     }}));
    // Seeing the flag while `held` is alive proves the order: the command cannot have the Core
    // lock yet. Only the end of this block lets it continue.
    ASSERT_TRUE(eventually([&] { return flag->load(); })) << "flag not raised while the lock is held";
  }
  // Waits for the command's callback, which writes to a local promise by reference, so the test
  // must not move on before the answer has arrived.
  auto reply = answer.get_future().get();
  ASSERT_TRUE(reply) << reply.error();
  auto snapshot = zv::json::parse(*reply);
  EXPECT_EQ(snapshot["phase"], "IDLE");
  EXPECT_EQ(snapshot["message"], "status.disconnected");
  EXPECT_FALSE(flag->load());
}

// ---- recovery ------------------------------------------------------------------------------------------

TEST(Recovery, HealthyWindowResetsAttemptsAfterTwoMinutes) {
  Recovery record;
  record.attempts = 4;
  const auto t = Clock::now();
  // The first healthy report only opens the window. At 119 seconds the four attempts still stand;
  // at exactly 120 they are cleared, so the limit is inclusive. The window start is not moved by
  // the later reports.
  recovery::healthy(record, t);
  EXPECT_EQ(record.window_start, t);
  recovery::healthy(record, t + std::chrono::seconds(119));
  EXPECT_EQ(record.attempts, 4);
  recovery::healthy(record, t + std::chrono::seconds(120));
  EXPECT_EQ(record.attempts, 0);
  EXPECT_EQ(record.window_start, t);
}

TEST(Recovery, CleanupAfterAFailedStart) {
  zv::TempDir dir;
  Core core;
  core.proxy_backup_path = dir.path() / "proxy-backup.json";
  core.endpoint = tray_speed::Endpoint{"s", 1};
  core.process = child_core({"sleep", "30"});
  ASSERT_TRUE(failed_recovery_cleanup(core));
  EXPECT_FALSE(core.process);
  EXPECT_FALSE(core.endpoint);

  // The desktop proxy cannot be restored: that error.
  spit(*core.proxy_backup_path, "[");
  core.process = child_core({"sleep", "30"});
  auto cleaned = failed_recovery_cleanup(core);
  ASSERT_FALSE(cleaned);
  EXPECT_EQ(cleaned.error(), "native.proxyBackupInvalid");
  EXPECT_FALSE(core.process);

  // Neither can the core be stopped: the stop error wins and the core is kept.
  auto log = std::make_shared<SessionLog>();
  // The broken backup from the previous step is still there, so both the restore and the stop fail
  // now. This is what shows which of the two errors is returned.
  log->stop_failure = "down";
  core.process = service_core(log);
  cleaned = failed_recovery_cleanup(core);
  ASSERT_FALSE(cleaned);
  EXPECT_EQ(cleaned.error(), R"({"key":"native.tunStopUnconfirmed","values":{"error":"down"}})");
  EXPECT_TRUE(core.process);
}

TEST(Recovery, StopUnsafeRecoveryEndsFailed) {
  for (Phase from : {Phase::Connected, Phase::Reconnecting}) {
    zv::TempDir dir;
    Core core;
    core.intent_path = dir.path() / "connection-intent.json";
    core.phase = from;
    core.recovery.attempts = 2;
    core.guard_blocking = true;
    core.switch_protected = true;
    // The reason is wrapped twice. It first becomes the `error` of a recovery.cleanupBlocked
    // message, which is what the log receives; that whole text then becomes the `error` of the
    // guard notice shown as the message, because the guard is still blocking.
    stop_unsafe_recovery(core, "kill failed");
    EXPECT_EQ(core.phase, Phase::Failed);
    EXPECT_FALSE(core.auto_reconnect);
    EXPECT_EQ(core.recovery.attempts, 0);
    EXPECT_EQ(slurp(*core.intent_path), "false");
    const std::string blocked = R"({"key":"recovery.cleanupBlocked","values":{"error":"kill failed"}})";
    EXPECT_EQ(ring_texts(*core.logs), std::vector<std::string>{blocked});
    // The inner message is a string inside the outer JSON, so its quotes are escaped there.
    // Building the expected text with the library takes care of that escaping and keeps the key
    // order.
    EXPECT_EQ(core.message, zv::to_compact(zv::ordered_json{{"key", "native.tunGuardBlocking"},
                                                            {"values", {{"error", blocked}}}}).value());
  }
}

}  // namespace
