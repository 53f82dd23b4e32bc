// The watcher after a connect with the real core: a killed core is restarted after 1, 2, 4, 8 and 16 s
// (the watcher's clock injected, the restarts real), the sixth loss gives up, and 120 s of healthy link
// start the count over. The watcher thread itself brings a killed core back.
#include <gtest/gtest.h>

#include "connect_support.hpp"
#include "src/lifecycle/supervision.hpp"

namespace {

using namespace lifecycle2_test;
using connection::Phase;

class Supervision : public ConnectFixture {
 protected:
  void SetUp() override {
    ConnectFixture::SetUp();
    if (IsSkipped()) return;
    clock_ = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    env_.now = [c = clock_] { return *c; };
  }
  void advance(std::chrono::seconds by) { *clock_ += by; }
  void tick() { supervision::tick(*shared_.lock(), env_); }
  // Kills the running core and waits until it is gone, as a crash would leave it.
  void kill_core() {
    const pid_t pid = core_pid();
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(eventually([&] {
      auto lock = shared_.lock();
      return std::get<zv::Child>(lock->process->kind).try_wait().has_value();
    }));
  }
  std::pair<Phase, std::string> state() {
    auto lock = shared_.lock();
    return {lock->phase, lock->message};
  }
  static std::string scheduled(int attempt, int seconds) {
    return R"({"key":"recovery.coreScheduled","values":{"attempt":)" + std::to_string(attempt) +
           R"j(,"error":"signal: 9 (SIGKILL)","seconds":)j" + std::to_string(seconds) + "}}";
  }

  std::shared_ptr<std::chrono::steady_clock::time_point> clock_;
};

TEST_F(Supervision, KilledCoreIsRestartedWithBackOffThenGivenUp) {
  ASSERT_TRUE(connection::connect(shared_, "system", env_));
  const int delays[] = {1, 2, 4, 8, 16};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i + 1);
    kill_core();
    tick();
    EXPECT_EQ(state(), std::make_pair(Phase::Reconnecting, scheduled(i + 1, delays[i])));
    // Not due yet: one second short.
    advance(std::chrono::seconds(delays[i] - 1));
    tick();
    EXPECT_EQ(state().first, Phase::Reconnecting);
    advance(std::chrono::seconds(1));
    tick();
    ASSERT_EQ(state().first, Phase::Connected) << state().second;
    EXPECT_EQ(fetch_through_proxy(), "204");
  }
  kill_core();
  tick();
  EXPECT_EQ(state(), std::make_pair(Phase::Failed, std::string(R"({"key":"recovery.coreExhausted","values":)"
                                                               R"j({"error":"signal: 9 (SIGKILL)"}})j")));
  auto lock = shared_.lock();
  EXPECT_FALSE(lock->auto_reconnect);
  EXPECT_FALSE(lock->process);
  EXPECT_EQ(slurp(dir_.path() / "connection-intent.json"), "false");
  // The desktop proxy was put back at the last loss.
  EXPECT_FALSE(fs::exists(dir_.path() / "proxy-backup.json"));
  auto lines = ring_texts(*lock->logs);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("recovery.coreScheduled") != std::string::npos; }),
            5);
}

TEST_F(Supervision, HealthyLinkForTwoMinutesStartsTheCountOver) {
  ASSERT_TRUE(connection::connect(shared_, "manual", env_));
  kill_core();
  tick();
  advance(std::chrono::seconds(1));
  tick();
  ASSERT_EQ(state().first, Phase::Connected);
  kill_core();
  tick();
  EXPECT_EQ(state().second, scheduled(2, 2));
  advance(std::chrono::seconds(2));
  tick();
  ASSERT_EQ(state().first, Phase::Connected);

  advance(std::chrono::seconds(119));
  tick();
  kill_core();
  tick();
  EXPECT_EQ(state().second, scheduled(3, 4));  // 119 s is not yet healthy enough
  advance(std::chrono::seconds(4));
  tick();
  ASSERT_EQ(state().first, Phase::Connected);
  advance(std::chrono::seconds(120));
  tick();
  kill_core();
  tick();
  EXPECT_EQ(state().second, scheduled(1, 1));
}

TEST_F(Supervision, DisconnectWhileReconnectingStopsFurtherAttempts) {
  ASSERT_TRUE(connection::connect(shared_, "manual", env_));
  kill_core();
  tick();
  ASSERT_EQ(state().first, Phase::Reconnecting);
  // The interrupt flag alone holds a due attempt back.
  interrupt_->store(true);
  advance(std::chrono::seconds(5));
  tick();
  EXPECT_EQ(state().first, Phase::Reconnecting);
  ASSERT_TRUE(stop_core_with_guard(*shared_.lock(), tun_guard_, true));
  interrupt_->store(false);
  advance(std::chrono::seconds(60));
  tick();
  auto lock = shared_.lock();
  EXPECT_EQ(lock->phase, Phase::Idle);
  EXPECT_FALSE(lock->process);
}

TEST_F(Supervision, WatcherThreadBringsAKilledCoreBack) {
  env_.now = [] { return std::chrono::steady_clock::now(); };
  ASSERT_TRUE(connection::connect(shared_, "manual", env_));
  const pid_t first = core_pid();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto core = std::shared_ptr<Guarded<Core>>(std::shared_ptr<void>(), &shared_);
  supervision::watch_child(core, env_, stop);
  ::kill(first, SIGKILL);
  EXPECT_TRUE(eventually(
      [&] {
        auto lock = shared_.lock();
        return lock->phase == Phase::Connected && lock->process &&
               std::get<zv::Child>(lock->process->kind).pid() != first;
      },
      std::chrono::seconds(20)));
  stop->store(true);
  std::this_thread::sleep_for(supervision::kTick * 2);
  EXPECT_EQ(fetch_through_proxy(), "204");
}

}  // namespace
