// Start-up checks against real processes and loopback sockets: a listener that opens late, cores that
// die while waited on, and a loopback HTTP proxy answering the probe targets with 204, 302 or nothing.
#include <gtest/gtest.h>

#include "lifecycle_support.hpp"
#include "src/lifecycle/startup_checks.hpp"

// The egress probe thread is detached by design and may still be inside libcurl when a test's process
// exits; OpenSSL's per-thread state, freed only when that thread ends, would then read as a leak.
extern "C" const char* __lsan_default_suppressions() { return "leak:CRYPTO_zalloc\n"; }

namespace {

using namespace lifecycle_test;
using Clock = std::chrono::steady_clock;
using startup_checks::ProbeTargets;

// Targets resolved by the proxy alone: nothing leaves the loopback.
const ProbeTargets kTargets{{
    "http://one.test/generate_204",
    "http://two.test/generate_204",
    "http://three.test/library/test/success.html",
    "http://four.test/success.txt",
}};

// Keeps each event as its name plus the payload serialised to text, so a test can compare member
// order and parse the values later. emit() reports success every time, so a stage missing from
// events was never sent rather than refused here.
class RecordingSink final : public EventSink {
 public:
  zv::Status emit(std::string_view event, const zv::ordered_json& payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), payload.dump());
    return {};
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
};

// Four calls leave four log lines but two events: the Connected stage is logged without being
// sent, and the call with a null sink can only log.
TEST(StartupProgress, LogsEveryStageAndSendsAllButTheConnectedOne) {
  LogRing ring;
  RecordingSink sink;
  const auto start = Clock::now();
  // All four calls get the same start, so elapsedMs counts from one moment and cannot fall from
  // one stage to the next.
  startup_checks::startup_progress(ring, connection::Phase::Preparing, &sink, "startup.preparing", start);
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
  startup_checks::startup_progress(ring, connection::Phase::Connecting, &sink, "startup.verifying", start);
  startup_checks::startup_progress(ring, connection::Phase::Connected, &sink, "status.connected", start);
  startup_checks::startup_progress(ring, connection::Phase::Connecting, nullptr, "startup.applying", start);

  ASSERT_EQ(sink.events.size(), 2u);
  // Carries the previous elapsed time through the loop. The first event is compared with 0, the
  // second with the first, and afterwards last holds the second event's time, which the 15 ms
  // sleep above keeps at 15 or more.
  std::uint64_t last = 0;
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(sink.events[i].first, "connection://progress");
    auto payload = zv::ordered_json::parse(sink.events[i].second);
    ASSERT_EQ(payload.size(), 2u);
    // ordered_json keeps members in the order they were written, so the first key shows that
    // elapsedMs precedes stage in the text that is sent.
    EXPECT_EQ(payload.begin().key(), "elapsedMs");
    EXPECT_GE(payload["elapsedMs"].get<std::uint64_t>(), last);
    last = payload["elapsedMs"].get<std::uint64_t>();
  }
  EXPECT_GE(last, 15u);
  EXPECT_EQ(zv::ordered_json::parse(sink.events[1].second)["stage"], "startup.verifying");
  auto texts = ring_texts(ring);
  ASSERT_EQ(texts.size(), 4u);
  // rfind with position 0 is a prefix test. The number of milliseconds differs from run to run, so
  // only the text before it can be compared.
  EXPECT_EQ(texts[0].rfind(R"({"key":"log.startupProgress","values":{"milliseconds":)", 0), 0u) << texts[0];
  EXPECT_NE(texts[2].find(R"("stage":"status.connected"})"), std::string::npos) << texts[2];
}

TEST(ListenerWait, ListenerOpeningLateIsFound) {
  Port port;  // bound, not yet listening: connections are refused
  // The core has to outlive the wait. If it exited within the 1.2 seconds before the port opens,
  // the wait would end with a core failure instead.
  auto core = child_core({"sleep", "30"});
  ConnectInterrupt flag = std::make_shared<std::atomic<bool>>(false);
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    port.listen();
  });
  const auto start = Clock::now();
  auto waited = startup_checks::wait_for_listener(port.port(), core, flag);
  // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable terminates the whole program.
  opener.join();
  ASSERT_TRUE(waited) << waited.error();
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1200));
  ASSERT_TRUE(terminate_child(*core));
}

// The port never listens and the core stays alive, so the flag set after 300 ms is what ends this
// wait.
TEST(ListenerWait, CancelEndsTheWait) {
  Port port;
  auto core = child_core({"sleep", "30"});
  ConnectInterrupt flag = std::make_shared<std::atomic<bool>>(false);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    flag->store(true);
  });
  auto waited = startup_checks::wait_for_listener(port.port(), core, flag);
  canceller.join();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), "native.connectCancelled");
  ASSERT_TRUE(terminate_child(*core));
}

TEST(ListenerWait, CoreDyingWhileWaitedOnEndsTheWait) {
  Port port;
  ConnectInterrupt flag = std::make_shared<std::atomic<bool>>(false);
  // The first core exits at once, the second about 0.4 seconds into the wait. Both must give the
  // same error, whether the exit comes before or between the checks of the port.
  for (const char* body : {"exit 4", "sleep 0.4; exit 4"}) {
    auto core = child_core({"/bin/sh", "-c", body});
    const auto start = Clock::now();
    auto waited = startup_checks::wait_for_listener(port.port(), core, flag);
    ASSERT_FALSE(waited) << body;
    EXPECT_EQ(waited.error(), R"({"key":"native.coreStartFailed","values":{"status":"exit status: 4"}})");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20)) << body;
  }
  auto log = std::make_shared<SessionLog>();
  // For a core run by the service, the poll's own failure comes back unchanged, without the
  // coreStartFailed wrapper that a child's exit status gets.
  log->poll_answer = ExitTest::failed("native.tunServiceNotRunning");
  auto service = service_core(log);
  EXPECT_EQ(startup_checks::wait_for_listener(port.port(), service, flag).error(), "native.tunServiceNotRunning");
}

// ---- egress ------------------------------------------------------------------------------------------

TEST(EgressProbe, OneSuccessWinsWhileTheOthersHang) {
  // A status of 0 makes the proxy leave the request unanswered, so three probes stay pending while
  // the fourth gets its 204.
  ProbeProxy proxy({{"one.test", 0}, {"two.test", 0}, {"three.test", 0}, {"four.test", 204}});
  const auto start = Clock::now();
  auto checked = startup_checks::check_proxy_egress(proxy.port(), kTargets);
  EXPECT_TRUE(checked) << checked.error();
  // AllHangingIsATimeout needs at least 3900 ms to give up, so an answer within 3500 ms shows that
  // the success was returned without waiting for the hanging probes.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(3500));
}

TEST(EgressProbe, CaptivePortalRedirectsAreNotFollowed) {
  ProbeProxy proxy({{"one.test", 302}, {"two.test", 302}, {"three.test", 302}, {"four.test", 302}});
  auto checked = startup_checks::check_proxy_egress(proxy.port(), kTargets);
  ASSERT_FALSE(checked);
  const std::string one = R"({"key":"native.probeHttpStatus","values":{"status":"302 Found"}})";
  // Every target contributes its own text even when the texts are equal; duplicates are not
  // merged.
  EXPECT_EQ(checked.error(), one + "; " + one + "; " + one + "; " + one);
  EXPECT_EQ(proxy.requests(), 4);  // the portal's login page was never asked for
}

TEST(EgressProbe, FailuresAreJoinedInProbeOrder) {
  // The first target fails last; its text still comes first.
  ProbeProxy proxy({{"one.test", 503}, {"two.test", 404}, {"three.test", 500}, {"four.test", 302}});
  auto checked = startup_checks::check_proxy_egress(proxy.port(), kTargets);
  ASSERT_FALSE(checked);
  // Builds the expected error for one target. Four different statuses make each position in the
  // joined text traceable to its target.
  auto status = [](const char* s) {
    return std::string(R"({"key":"native.probeHttpStatus","values":{"status":")") + s + "\"}}";
  };
  EXPECT_EQ(checked.error(), status("503 Service Unavailable") + "; " + status("404 Not Found") + "; " +
                                 status("500 Internal Server Error") + "; " + status("302 Found"));
}

TEST(EgressProbe, RefusedProxyGivesFourClientErrors) {
  Port closed;  // bound, never listening
  auto checked = startup_checks::check_proxy_egress(closed.port(), kTargets);
  ASSERT_FALSE(checked);
  const std::string& text = checked.error();
  // Messages are joined with "; ", so three semicolons mean four failures. Only the start of
  // libcurl's text is compared below, because what follows it can vary.
  EXPECT_EQ(std::count(text.begin(), text.end(), ';'), 3) << text;
  EXPECT_EQ(text.rfind("Couldn't connect to server", 0), 0u) << text;
}

TEST(EgressProbe, AllHangingIsATimeout) {
  ProbeProxy proxy({{"one.test", 0}, {"two.test", 0}, {"three.test", 0}, {"four.test", 0}});
  const auto start = Clock::now();
  auto checked = startup_checks::check_proxy_egress(proxy.port(), kTargets);
  ASSERT_FALSE(checked);
  // With no probe finished there are no texts to join, so a single timeout key is returned instead
  // of a list.
  EXPECT_EQ(checked.error(), "native.proxyEgressTimeout");
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(3900));
}

// GoogleTest builds a new fixture for each test, so a process or a raised interrupt left in core_
// does not reach the next one.
class EgressVerify : public ::testing::Test {
 protected:
  Core core_;
};

TEST_F(EgressVerify, ProbeFailureIsOnlyANote) {
  ProbeProxy proxy({{"one.test", 302}, {"two.test", 302}, {"three.test", 302}, {"four.test", 302}});
  core_.process = child_core({"sleep", "30"});
  auto verified = startup_checks::verify_proxy_egress(core_, proxy.port(), kTargets);
  ASSERT_TRUE(verified) << verified.error();
  // The result has two levels: the outer one says whether start-up may go on, the inner optional
  // holds the joined probe failures as a note. Four failed probes therefore still give an outer
  // success.
  ASSERT_TRUE(verified->has_value());
  EXPECT_EQ(std::count(verified->value().begin(), verified->value().end(), ';'), 3);
  (void)terminate_child(*core_.process);

  // One 204 is enough for an empty note, even with three targets hanging.
  ProbeProxy working({{"one.test", 204}, {"two.test", 0}, {"three.test", 0}, {"four.test", 0}});
  core_.process = child_core({"sleep", "30"});
  verified = startup_checks::verify_proxy_egress(core_, working.port(), kTargets);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_FALSE(verified->has_value());
  (void)terminate_child(*core_.process);
}

TEST_F(EgressVerify, CoreDyingDuringTheProbeIsFatal) {
  ProbeProxy proxy({{"one.test", 0}, {"two.test", 0}, {"three.test", 0}, {"four.test", 0}});
  // The hanging probes alone would take almost 4 seconds. The core exits after 0.5, and the 3
  // second limit below holds only if the process is watched while the probes run, not after them.
  core_.process = child_core({"/bin/sh", "-c", "sleep 0.5; exit 6"});
  const auto start = Clock::now();
  auto verified = startup_checks::verify_proxy_egress(core_, proxy.port(), kTargets);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), R"({"key":"native.coreStartFailed","values":{"status":"exit status: 6"}})");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));

  // An empty process slot is reported like a core that failed to start, with "process missing" in
  // place of an exit status.
  core_.process.reset();
  verified = startup_checks::verify_proxy_egress(core_, proxy.port(), kTargets);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), R"({"key":"native.coreStartFailed","values":{"status":"process missing"}})");

  // The core is alive again, so the cancellation below can only come from the interrupt, which is
  // raised before the call.
  core_.process = child_core({"sleep", "30"});
  core_.interrupt->store(true);
  verified = startup_checks::verify_proxy_egress(core_, proxy.port(), kTargets);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), "native.connectCancelled");
  (void)terminate_child(*core_.process);
}

TEST_F(EgressVerify, ListenerGoneAfterTheProbeFailsTheRecheck) {
  ProbeProxy proxy({{"one.test", 0}, {"two.test", 0}, {"three.test", 0}, {"four.test", 0}});
  core_.process = child_core({"sleep", "30"});
  std::thread closer([&] {
    // Waits until all four requests have reached the proxy. Closing the listener earlier could
    // refuse a probe, and the test would no longer show a listener lost after the probes had
    // connected.
    eventually([&] { return proxy.requests() >= 4; });
    proxy.close_listener();
  });
  auto verified = startup_checks::verify_proxy_egress(core_, proxy.port(), kTargets);
  closer.join();
  ASSERT_FALSE(verified);
  // The probe timeout alone would be just a note; the closed port is what makes this fatal.
  // "seconds" is 0 because the recheck grants no waiting time, and the text is built at run time
  // because the port is not fixed.
  EXPECT_EQ(verified.error(),
            zv::to_compact(zv::ordered_json{{"key", "native.coreListenTimeout"},
                                            {"values", {{"port", proxy.port()}, {"seconds", 0}}}})
                .value());
  (void)terminate_child(*core_.process);
}

}  // namespace
