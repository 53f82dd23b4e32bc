/*
 * Pins down the Core's snapshot, its log ring, the recovery intent file, the state event and the
 * poisoning of its lock. A snapshot gathers mode, phase, message, log lines and two derived flags,
 * and both the commands and the event encode it, so its text is compared byte for byte. The ring
 * is shared through a handle and can be written without the Core lock. Failures of the intent file
 * end up as log lines, and failures of the event sink are dropped.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <future>
#include <regex>
#include <stdexcept>

#include "common/files.hpp"
#include "src/state/core.hpp"
#include "test_support.hpp"

namespace {

// The connection lifecycle owns the real process type; the snapshot only tests presence, so a handle
// that points somewhere (and owns nothing) stands for a running core.
std::shared_ptr<CoreProcess> some_process() {
  // Static, so the address stays valid after the return. The aliasing constructor pairs an empty
  // owner with this pointer: the result tests as non-null but deletes nothing, and it must not be
  // dereferenced.
  static int placeholder = 0;
  return std::shared_ptr<CoreProcess>(std::shared_ptr<void>(), reinterpret_cast<CoreProcess*>(&placeholder));
}

struct RecordingSink : EventSink {
  std::vector<std::pair<std::string, std::string>> events;
  bool refuse = false;
  zv::Status emit(std::string_view event, const zv::ordered_json& payload) override {
    // Returns before recording, so a refused event leaves no trace in events.
    if (refuse) return zv::fail("no window");
    events.emplace_back(std::string(event), payload.dump());
    return {};
  }
};

// Lines are "<19-character time stamp>  <text>".
std::string text_of(const std::string& line) { return line.size() >= 21 ? line.substr(21) : line; }

}  // namespace

TEST(CoreSnapshot, FreshCoreSerialisesExactly) {
  Core core;
  EXPECT_EQ(core.snapshot().encode(),
            R"({"mode":"system","phase":"IDLE","message":"native.noSubscriptionImported","logs":[],"blocked":false,"guarded":false})");
}

TEST(CoreSnapshot, CarriesStateAndLogsInDeclaredOrder) {
  Core core;
  core.mode = "tun";
  core.phase = connection::Phase::Connected;
  // The message is itself JSON text. The snapshot carries it as a plain string, so its quotes come
  // out escaped instead of as a nested object.
  core.message = R"({"key":"status.connected","values":{}})";
  core.push_log("first");
  core.push_log("second");
  auto snapshot = core.snapshot();
  ASSERT_EQ(snapshot.logs.size(), 2u);
  auto text = snapshot.encode();
  // The log lines carry the current time, so this part of the expected text is built from the
  // snapshot's own lines.
  auto logs = zv::ordered_json(snapshot.logs).dump();
  EXPECT_EQ(text, R"({"mode":"tun","phase":"CONNECTED","message":"{\"key\":\"status.connected\",\"values\":{}}","logs":)" +
                      logs + R"(,"blocked":false,"guarded":false})");
}

TEST(CoreSnapshot, BlockedAndGuardedFlags) {
  // The rows fit two rules: blocked means blocking with either a protected switch or no running
  // core, and guarded means blocking and armed. In the fourth row a core runs and no switch is
  // protected, so blocked is false, while the armed guard makes guarded true.
  struct Case {
    bool blocking, armed, protected_switch, running;
    bool blocked, guarded;
  };
  const Case cases[] = {
      {true, false, false, true, false, false},  // core carries traffic: not blocked
      {true, false, false, false, true, false},  // kill switch holds the network, no core
      {true, true, true, true, true, true},      // protected switch under way
      {true, true, false, true, false, true},
      {false, true, true, false, false, false},  // not blocking: both false whatever else
      {false, true, false, true, false, false},
  };
  for (const auto& c : cases) {
    Core core;
    core.guard_blocking = c.blocking;
    core.guard_armed = c.armed;
    core.switch_protected = c.protected_switch;
    if (c.running) core.process = some_process();
    auto snapshot = core.snapshot();
    EXPECT_EQ(snapshot.blocked, c.blocked) << c.blocking << c.armed << c.protected_switch << c.running;
    EXPECT_EQ(snapshot.guarded, c.guarded) << c.blocking << c.armed << c.protected_switch << c.running;
  }
}

TEST(LogRing, KeepsExactlyTheLast200InOrder) {
  LogRing ring;
  for (int i = 1; i <= 200; ++i) remember(ring, "line " + std::to_string(i));
  auto lines = ring.lines();
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(text_of(lines.front()), "line 1");

  remember(ring, "line 201");
  lines = ring.lines();
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(text_of(lines.front()), "line 2");
  EXPECT_EQ(text_of(lines.back()), "line 201");

  for (int i = 202; i <= 1000; ++i) remember(ring, "line " + std::to_string(i));
  lines = ring.lines();
  ASSERT_EQ(lines.size(), 200u);
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(text_of(lines[i]), "line " + std::to_string(801 + i));
}

TEST(LogRing, LineFormatKeepsTextWhole) {
  LogRing ring;
  remember(ring, "multi\nline\ttext");
  remember(ring, "");
  remember(ring, std::string("raw \xff\xfe core output ") + "\xe4\xbd\xa0");
  auto lines = ring.lines();
  ASSERT_EQ(lines.size(), 3u);
  static const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}  )");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_search(line, stamp)) << line;
  EXPECT_EQ(text_of(lines[0]), "multi\nline\ttext");
  // An empty text still makes a line: 19 characters of time stamp and two spaces.
  EXPECT_EQ(lines[1].size(), 21u);
  // Bytes that are not UTF-8 become U+FFFD each; valid characters stay.
  EXPECT_EQ(text_of(lines[2]), "raw \xef\xbf\xbd\xef\xbf\xbd core output \xe4\xbd\xa0");
}

TEST(LogRing, StampsUseTheLocalTimeZone) {
  // A zone fourteen hours east of UTC: a UTC stamp could never match.
  ::setenv("TZ", "XXX-14", 1);
  ::tzset();
  LogRing ring;
  // The clock may tick during remember, so the stamp is checked against each second from before to
  // after.
  std::time_t before = std::time(nullptr);
  remember(ring, "tick");
  std::time_t after = std::time(nullptr);
  auto stamp = ring.lines().at(0).substr(0, 19);
  bool matched = false;
  for (std::time_t t = before; t <= after; ++t) {
    // POSIX zone strings count west as positive, so XXX-14 is UTC+14. Adding the hours by hand and
    // formatting as UTC gives the expected local time without using the zone setting under test.
    std::time_t shifted = t + 14 * 3600;
    std::tm utc{};
    ::gmtime_r(&shifted, &utc);
    char expected[32];
    std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &utc);
    matched = matched || stamp == expected;
  }
  EXPECT_TRUE(matched) << stamp;
  ::unsetenv("TZ");
  ::tzset();
}

TEST(LogRing, RememberNeverWaitsForTheCoreLock) {
  auto core = std::make_shared<Guarded<Core>>();
  LogHandle ring;
  {
    auto lock = core->lock();
    // Copies the handle, not the lines: the ring behind it is the one the Core's snapshot reads
    // later.
    ring = lock->logs;
    // While the Core lock is held (as during a connect), another thread still logs.
    auto other = std::async(std::launch::async, [ring] { remember(*ring, "from a relay thread"); });
    // Checked while the Core lock is still in scope, so a remember that needed that lock could not
    // be ready.
    ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }
  EXPECT_EQ(text_of(core->lock()->snapshot().logs.at(0)), "from a relay thread");
}

TEST(LogRing, MirrorsTextToTheLogSink) {
  struct Sink : LogSink {
    bool enabled = true;
    std::vector<std::string> seen;
    bool accepts_info() const override { return enabled; }
    void info(std::string_view text) override { seen.emplace_back(text); }
  } sink;
  // The sink is registered for the whole process by pointer and lives on this stack, so it has to
  // be unregistered before the test returns.
  set_log_sink(&sink);
  LogRing ring;
  remember(ring, "log.profileSaved");
  sink.enabled = false;
  remember(ring, "not mirrored");
  set_log_sink(nullptr);
  // The sink gets the bare text without the time stamp. Switching it off affects the mirror only;
  // the ring keeps both lines.
  EXPECT_EQ(sink.seen, std::vector<std::string>{"log.profileSaved"});
  EXPECT_EQ(ring.lines().size(), 2u);
}

TEST(RecoveryIntent, WritesExactBytesOwnerOnly) {
  zv::TempDir dir("intent");
  Core core;
  core.record_recovery_intent(true);  // no path yet: nothing happens, nothing is logged
  EXPECT_TRUE(core.snapshot().logs.empty());

  core.intent_path = dir.path() / "connection-intent.json";
  core.record_recovery_intent(true);
  EXPECT_EQ(test_support::slurp(*core.intent_path), "true");
  EXPECT_EQ(test_support::mode_of(*core.intent_path), 0600u);
  core.record_recovery_intent(false);
  // The shorter or longer old content must be replaced as a whole: no rest of "true" and no line
  // break.
  EXPECT_EQ(test_support::slurp(*core.intent_path), "false");
  EXPECT_TRUE(core.snapshot().logs.empty());
}

TEST(RecoveryIntent, FailureIsLoggedOnly) {
  zv::TempDir dir("intent");
  Core core;
  core.intent_path = dir.path() / "connection-intent.json";
  std::filesystem::create_directory(*core.intent_path);  // a directory in the way: the rename fails
  core.record_recovery_intent(true);
  auto logs = core.snapshot().logs;
  ASSERT_EQ(logs.size(), 1u);
  // rfind at position 0 is a prefix test; the system's own error text follows and is not compared.
  EXPECT_EQ(text_of(logs[0]).rfind(R"({"key":"recovery.intentWriteFailed","values":{"error":"failed to persist temporary file: )", 0), 0u)
      << logs[0];
}

TEST(StateEvent, EmitsSnapshotAndIgnoresFailures) {
  Core core;
  core.phase = connection::Phase::Preparing;
  RecordingSink sink;
  emit_state(sink, core);
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].first, "connection://state");
  EXPECT_EQ(sink.events[0].second, core.snapshot().encode());
  sink.refuse = true;
  emit_state(sink, core);  // must not throw or report
  EXPECT_EQ(sink.events.size(), 1u);
}

TEST(CoreLock, HolderFailingPoisonsTheLock) {
  Guarded<Core> core;
  EXPECT_FALSE(core.poisoned());
  try {
    auto lock = core.lock();
    lock->phase = connection::Phase::Connecting;
    // Thrown with the lock in scope, so it is released by unwinding; that marks it as poisoned.
    throw std::runtime_error("connect task failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(core.poisoned());
  auto lock = core.try_lock();
  // Poisoned is not the same as held: the lock can still be taken, and the caller has to ask it
  // about the poisoning.
  ASSERT_TRUE(lock.has_value());
  EXPECT_TRUE(lock->poisoned());
}
