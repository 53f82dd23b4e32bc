// The active profile file: save, mirror and clear against a temporary configuration directory.
#include <gtest/gtest.h>

#include "lifecycle_support.hpp"
#include "src/state/connection_phase.hpp"
#include "src/subscriptions/profile.hpp"

namespace {

using namespace lifecycle_test;
using connection::Phase;

// What the interface hands over: its own listeners, services and controller settings, which the saved
// file must not keep.
const std::string kSubmitted = R"({
  "log": {"level": "debug", "output": "/tmp/x.log"},
  "services": [{"type": "resolved"}],
  "experimental": {"clash_api": {"external_controller": "0.0.0.0:9090"}},
  "inbounds": [{"type": "mixed", "tag": "in", "listen": "0.0.0.0", "listen_port": 7777},
               {"type": "socks", "tag": "s", "listen_port": 1080}],
  "outbounds": [{"type": "direct", "tag": "direct"}],
  "route": {"final": "direct"}
})";

// gtest builds a new fixture for each test, so no phase, message or path carries over between
// tests. dir_ must stay declared before dirs_, whose initializer reads dir_.path(). Nothing here
// creates the "config" directory, so the first save has to create it.
class Profile : public ::testing::Test {
 protected:
  Profile() : dirs_(dir_.path() / "config") {}
  fs::path target() const { return dir_.path() / "config" / "config.json"; }
  zv::TempDir dir_;
  TempAppDirs dirs_;
  Guarded<Core> core_;
  ScriptedGuard guard_;
};

TEST_F(Profile, SavedFileHoldsExactlyThePatchedKeys) {
  // Differs from the submitted 7777, so a 2345 in the file can only come from the settings. The
  // temporary lock ends with this statement, before save_profile needs it.
  core_.lock()->network_settings.proxy_port = 2345;
  ASSERT_TRUE(profile::save_profile(core_, dirs_, kSubmitted));
  const std::string expected =
      R"({"inbounds":[{"listen":"127.0.0.1","listen_port":2345,"tag":"mixed-in","type":"mixed"}],)"
      R"("log":{"level":"info","timestamp":true},"outbounds":[{"tag":"direct","type":"direct"}],)"
      R"("route":{"final":"direct"}})";
  EXPECT_EQ(slurp(target()), expected);
  // mode_of also returns the setuid, setgid and sticky bits, and 0 for a missing file, so only a
  // plain owner read and write mode passes.
  EXPECT_EQ(mode_of(target()), 0600u);
  auto lock = core_.lock();
  EXPECT_EQ(lock->profile_path, target());
  EXPECT_EQ(lock->message, "native.subscriptionSaved");
  EXPECT_EQ(ring_texts(*lock->logs), std::vector<std::string>{"log.profileSaved"});
}

TEST_F(Profile, RefusalTableByPhase) {
  // Saving is accepted only in Idle and Failed; the phases with a connection up or changing refuse
  // it.
  const std::vector<std::pair<Phase, bool>> phases{
      {Phase::Idle, true},        {Phase::Failed, true},       {Phase::Preparing, false}, {Phase::Connecting, false},
      {Phase::Connected, false},  {Phase::Reconnecting, false}, {Phase::Disconnecting, false},
  };
  for (const auto& [phase, saves] : phases) {
    // The mirror at the end of the previous round wrote the file. Left there, it would break the
    // check that a refused save creates none; the path is reset below for the same reason.
    fs::remove_all(dir_.path() / "config");
    {
      // The inner block gives the lock back before save_profile, which refuses while it is held.
      auto lock = core_.lock();
      lock->phase = phase;
      lock->profile_path.reset();
      lock->message = "status.ready";
    }
    auto saved = profile::save_profile(core_, dirs_, kSubmitted);
    EXPECT_EQ(saved.ok(), saves) << connection::wire_name(phase);
    if (!saves) {
      EXPECT_EQ(saved.error(), "native.disconnectToSaveProfile");
      EXPECT_FALSE(fs::exists(target()));
      EXPECT_FALSE(core_.lock()->profile_path);
    }
    // Mirroring follows a live node switch, so every phase takes it and the message stays.
    core_.lock()->message = "status.ready";
    auto mirrored = profile::mirror_profile(core_, dirs_, kSubmitted);
    EXPECT_TRUE(mirrored) << connection::wire_name(phase) << ": " << mirrored.error();
    EXPECT_TRUE(fs::exists(target()));
    auto lock = core_.lock();
    EXPECT_EQ(lock->profile_path, target());
    EXPECT_EQ(lock->message, "status.ready");
  }
}

TEST_F(Profile, BusyOrPoisonedLockIsRefusedAtOnce) {
  {
    // Joining inside the block keeps the lock held until both calls have returned. A call that
    // waited for the lock instead of refusing would hang the test, as the release comes only after
    // the join.
    auto held = core_.lock();  // a connect in progress
    std::thread([&] {
      EXPECT_EQ(profile::save_profile(core_, dirs_, kSubmitted).error(), "native.connectionBusy");
      EXPECT_EQ(profile::mirror_profile(core_, dirs_, kSubmitted).error(), "native.connectionBusy");
    }).join();
  }
  EXPECT_FALSE(fs::exists(target()));
  try {
    // The exception unwinds through this lock, and its destruction during unwinding is what
    // poisons core_.
    auto lock = core_.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(core_.poisoned());
  EXPECT_EQ(profile::save_profile(core_, dirs_, kSubmitted).error(), "native.connectionBusy");
  EXPECT_EQ(profile::mirror_profile(core_, dirs_, kSubmitted).error(), "native.connectionBusy");
  // Unlike save and mirror, clear does not turn this state into "native.connectionBusy" but passes
  // on the lock's own error.
  EXPECT_EQ(profile::clear_profile(core_, guard_).error(), "poisoned lock: another task failed inside");
}

TEST_F(Profile, RefusedConfigurationsChangeNothing) {
  // A good save first gives the refused calls a file to leave untouched; without it, the
  // comparison at the end would have nothing to protect.
  ASSERT_TRUE(profile::save_profile(core_, dirs_, kSubmitted));
  const std::string before = slurp(target());
  core_.lock()->message = "status.ready";
  // Each text gets one check further than the one before: not JSON, JSON but no object, an object
  // without inbounds, inbounds without a mixed one.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"{", "native.configInvalid"},
      {"[]", "native.configNotObject"},
      {R"({"outbounds":[]})", "native.configNoInbounds"},
      {R"({"inbounds":[{"type":"socks"}]})", "native.configNoMixedInbound"},
  };
  for (const auto& [text, error] : cases) {
    // Both functions share one signature, so every bad text runs through both and must give the
    // same error.
    for (auto* op : {&profile::save_profile, &profile::mirror_profile}) {
      auto result = (*op)(core_, dirs_, text);
      ASSERT_FALSE(result) << text;
      EXPECT_EQ(result.error(), error) << text;
    }
  }
  EXPECT_EQ(slurp(target()), before);
  EXPECT_EQ(core_.lock()->message, "status.ready");
}

TEST_F(Profile, FailedWriteKeepsTheEarlierPathAndMessage) {
  TempAppDirs elsewhere(dir_.path() / "blocked");
  // A directory in the file's place makes the write fail for root too, which permission bits would
  // not.
  fs::create_directories(dir_.path() / "blocked" / "config.json");  // a directory where the file goes
  ASSERT_TRUE(profile::save_profile(core_, dirs_, kSubmitted));
  core_.lock()->message = "status.ready";
  auto saved = profile::save_profile(core_, elsewhere, kSubmitted);
  ASSERT_FALSE(saved);
  auto lock = core_.lock();
  // The path still names the file of the first save, so a failed write must not record the place
  // it was aiming for.
  EXPECT_EQ(lock->profile_path, target());
  EXPECT_EQ(lock->message, "status.ready");
}

// A real child process is used so that its end can be checked from outside through its pid.
TEST_F(Profile, ClearStopsTheConnectionAndDeletesTheFile) {
  ASSERT_TRUE(profile::save_profile(core_, dirs_, kSubmitted));
  pid_t pid = 0;
  {
    auto lock = core_.lock();
    lock->phase = Phase::Connected;
    lock->process = child_core({"sleep", "30"});
    pid = std::get<zv::Child>(lock->process->kind).pid();
  }
  ASSERT_TRUE(profile::clear_profile(core_, guard_));
  EXPECT_FALSE(fs::exists(target()));
  // Signal 0 still succeeds for a zombie, so this also requires the child to have been reaped, not
  // merely killed.
  EXPECT_FALSE(pid_alive(pid));
  auto lock = core_.lock();
  EXPECT_EQ(lock->phase, Phase::Idle);
  EXPECT_FALSE(lock->profile_path);
  EXPECT_EQ(lock->message, "native.signedOutProfileCleared");
  // The save above logged a line as well, so only the last one is compared.
  EXPECT_EQ(ring_texts(*lock->logs).back(), "log.signedOut");
}

// Covers a core that never had a profile, then one whose recorded file was deleted behind its
// back. Neither counts as an error, and the second still has to drop the stale path.
TEST_F(Profile, ClearWithoutPathOrWithTheFileGoneSucceeds) {
  ASSERT_TRUE(profile::clear_profile(core_, guard_));
  EXPECT_EQ(core_.lock()->message, "native.signedOutProfileCleared");
  ASSERT_TRUE(profile::save_profile(core_, dirs_, kSubmitted));
  fs::remove(target());
  ASSERT_TRUE(profile::clear_profile(core_, guard_));
  EXPECT_FALSE(core_.lock()->profile_path);
}

TEST_F(Profile, ClearKeepsFileAndPathWhenTheDisconnectFails) {
  ASSERT_TRUE(profile::save_profile(core_, dirs_, kSubmitted));
  auto log = std::make_shared<SessionLog>();
  // FakeSession::stop() returns this text as its error, so the disconnect inside clear_profile
  // fails before anything may be deleted.
  log->stop_failure = "native.tunServiceNotRunning";
  {
    auto lock = core_.lock();
    lock->phase = Phase::Connected;
    lock->process = service_core(log);
  }
  ASSERT_FALSE(profile::clear_profile(core_, guard_));
  // File and path have to survive together; a path dropped alone would leave a profile on disk
  // that a later clear could not find.
  EXPECT_TRUE(fs::exists(target()));
  EXPECT_EQ(core_.lock()->profile_path, target());
}

}  // namespace
