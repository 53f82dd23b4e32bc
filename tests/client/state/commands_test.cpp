/*
 * Checks the state and network settings commands against a Core behind its Guarded lock, using
 * doubles for the directory lookup, the opener and the tunnel guard that can be told to refuse.
 * Answers are compared as exact texts, so wording and key order count. The lock decides much of
 * the behaviour: connection_state waits for the holder, while loading and saving network settings
 * answer busy at once. The save tests look at the file, the settings in memory, the log and the
 * guard calls separately, because a failed save can leave them out of step.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/files.hpp"
#include "src/state/network_commands.hpp"
#include "src/state/state_commands.hpp"
#include "test_support.hpp"

using connection::Phase;
using test_support::free_port;
using test_support::slurp;

namespace {

// An empty dir makes config_dir fail, and the commands are expected to pass its text on unchanged.
struct FixedDirs : AppDirs {
  std::optional<std::filesystem::path> dir;
  zv::Result<std::filesystem::path> config_dir() const override {
    if (!dir) return zv::fail("unknown path");
    return *dir;
  }
};

struct RecordingOpener : Opener {
  // Holds accepted targets only: a refused call returns before the push.
  std::vector<std::string> opened;
  std::optional<std::string> refuse;
  zv::Status open_detached(const std::string& target) override {
    if (refuse) return zv::fail(*refuse);
    opened.push_back(target);
    return {};
  }
};

struct RecordingGuard : TunGuard {
  // Counts refused calls too, because the increment comes before the check of refuse.
  int calls = 0;
  std::optional<std::string> refuse;
  zv::Status release_tun_guard(Core& core) override {
    ++calls;
    if (refuse) return zv::fail(*refuse);
    core.guard_armed = false;
    return {};
  }
};

// The exception has to leave the scope while the lock object is alive: its destructor then runs
// during unwinding, which marks the lock as poisoned. The catch keeps the throw from ending the
// calling test.
void poison(Guarded<Core>& core) {
  try {
    auto lock = core.lock();
    throw std::runtime_error("task failed");
  } catch (const std::runtime_error&) {
  }
}

// A temporary configuration directory and the settings file in it.
struct SaveFixture {
  zv::TempDir tmp{"netcmd"};
  FixedDirs dirs;
  // Members are initialised in declaration order, so tmp must stay above file, which is built from
  // its path.
  std::filesystem::path file = tmp.path() / "network-settings.json";
  SaveFixture() { dirs.dir = tmp.path(); }
};

}  // namespace

TEST(StateCommands, ConnectionStateWaitsForAConnectInProgress) {
  Guarded<Core> core;
  std::mutex m;
  std::condition_variable cv;
  bool holding = false;
  // A stand-in for a connect: it holds the Core lock for its whole run and leaves CONNECTED behind.
  std::thread connect([&] {
    // Taken before holding is set, so the main thread cannot reach the Core first.
    auto lock = core.lock();
    {
      std::lock_guard g(m);
      holding = true;
    }
    cv.notify_one();
    lock->phase = Phase::Preparing;
    // Keeps Preparing in place long enough that a reader which did not wait would see it instead
    // of CONNECTED.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    lock->phase = Phase::Connected;
    lock->message = "status.connected";
  });
  {
    std::unique_lock g(m);
    cv.wait(g, [&] { return holding; });
  }
  auto state = state_commands::connection_state(core);
  // Joined before the assertions, because a failing ASSERT returns from the test and destroying a
  // joinable thread terminates the program.
  connect.join();
  ASSERT_TRUE(state.ok()) << state.error();
  EXPECT_EQ(state->dump(),
            R"({"mode":"system","phase":"CONNECTED","message":"status.connected","logs":[],"blocked":false,"guarded":false})");
}

TEST(StateCommands, ReadLogsAndPoisonedLock) {
  Guarded<Core> core;
  for (int i = 0; i < 250; ++i) core.lock()->push_log("line " + std::to_string(i));
  auto logs = state_commands::read_logs(core);
  ASSERT_TRUE(logs.ok());
  ASSERT_EQ(logs->size(), 200u);
  EXPECT_TRUE((*logs)[0].get<std::string>().ends_with("  line 50"));
  EXPECT_TRUE((*logs)[199].get<std::string>().ends_with("  line 249"));

  poison(core);
  // The state commands name the poisoning, while loading network settings folds it into the busy
  // answer.
  EXPECT_EQ(state_commands::connection_state(core).error(), "poisoned lock: another task failed inside");
  EXPECT_EQ(state_commands::read_logs(core).error(), "poisoned lock: another task failed inside");
  EXPECT_EQ(network_commands::load_network_settings(core).error(), "native.connectionBusy");
}

TEST(StateCommands, LogDirectory) {
  zv::TempDir tmp("logdir");
  FixedDirs dirs;
  dirs.dir = tmp.path() / "dev.vesmark.client";
  auto named = state_commands::log_directory(dirs);
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(named->get<std::string>(), dirs.dir->string());
  EXPECT_FALSE(std::filesystem::exists(*dirs.dir));  // named, neither created nor checked

  // The bytes ff and fe are not valid UTF-8, so each becomes U+FFFD (ef bf bd). The literal is
  // split before "dir" because the hex escape would otherwise swallow the d.
  dirs.dir = std::filesystem::path("/tmp/bad\xff\xfe" "dir");
  EXPECT_EQ(state_commands::log_directory(dirs)->get<std::string>(), "/tmp/bad\xef\xbf\xbd\xef\xbf\xbd" "dir");

  dirs.dir.reset();
  EXPECT_EQ(state_commands::log_directory(dirs).error(), "unknown path");
}

TEST(StateCommands, OpenLogDirectoryCreatesItAgain) {
  zv::TempDir tmp("logdir");
  FixedDirs dirs;
  // Neither level exists yet, so the parent has to be created as well.
  dirs.dir = tmp.path() / "config" / "dev.vesmark.client";
  RecordingOpener opener;
  auto opened = state_commands::open_log_directory(dirs, opener);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_TRUE(opened->is_null());
  EXPECT_TRUE(std::filesystem::is_directory(*dirs.dir));
  ASSERT_EQ(opener.opened.size(), 1u);
  EXPECT_EQ(opener.opened[0], dirs.dir->string());

  std::filesystem::remove_all(*dirs.dir);
  ASSERT_TRUE(state_commands::open_log_directory(dirs, opener).ok());
  EXPECT_TRUE(std::filesystem::is_directory(*dirs.dir));

  // The directory is in place here, so the only failure left is the opener's, and its text must
  // come through as it is.
  opener.refuse = "No such file or directory (os error 2)";
  EXPECT_EQ(state_commands::open_log_directory(dirs, opener).error(), "No such file or directory (os error 2)");

  // A file where a parent directory should be: the file-system error, and the opener is not asked.
  test_support::spit(tmp.path() / "blocker", "");
  dirs.dir = tmp.path() / "blocker" / "dir";
  opener.refuse.reset();
  EXPECT_EQ(state_commands::open_log_directory(dirs, opener).error(), zv::os_error_text(ENOTDIR));
  // Still the two accepted calls: refuse was reset, so a third request would have been recorded.
  EXPECT_EQ(opener.opened.size(), 2u);
}

TEST(NetworkCommands, LoadAnswersSettingsInForceOrBusy) {
  Guarded<Core> core;
  auto loaded = network_commands::load_network_settings(core);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->dump(), network_settings::encode(NetworkSettings{}));

  // Stays held to the end of the test, so a load that waited for the lock would never return and
  // get() would hang.
  auto held = core.lock();
  auto busy = std::async(std::launch::async, [&] { return network_commands::load_network_settings(core); }).get();
  EXPECT_EQ(busy.error(), "native.connectionBusy");
}

TEST(NetworkCommands, SaveOnlyWhenResting) {
  SaveFixture f;
  auto& dirs = f.dirs;
  const auto& file = f.file;
  RecordingGuard guard;
  NetworkSettings wanted;
  wanted.proxy_port = free_port();
  wanted.tun.mtu = 1400;

  for (Phase busy : {Phase::Preparing, Phase::Connecting, Phase::Connected, Phase::Reconnecting, Phase::Disconnecting}) {
    Guarded<Core> core;
    // The temporary lock is gone after this statement; if it were still held, the answer would be
    // connectionBusy and the phase would not be tested.
    core.lock()->phase = busy;
    auto saved = network_commands::save_network_settings(core, dirs, guard, wanted);
    EXPECT_EQ(saved.error(), "native.disconnectToChangeNetwork") << connection::wire_name(busy);
    EXPECT_FALSE(std::filesystem::exists(file));
  }

  for (Phase resting : {Phase::Idle, Phase::Failed}) {
    // Removes the file of the previous round, so each phase proves its own write. Removing a file
    // that does not exist is no error.
    std::filesystem::remove(file);
    Guarded<Core> core;
    core.lock()->phase = resting;
    auto saved = network_commands::save_network_settings(core, dirs, guard, wanted);
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(saved->dump(), network_settings::encode(wanted));
    EXPECT_EQ(slurp(file), network_settings::encode(wanted));
    EXPECT_EQ(test_support::mode_of(file), 0600u);
    auto lock = core.lock();
    EXPECT_EQ(lock->network_settings, wanted);
    auto logs = lock->snapshot().logs;
    ASSERT_EQ(logs.size(), 1u);
    // Only the end of the line is compared, which leaves out the varying time stamp.
    EXPECT_TRUE(logs[0].ends_with(R"(  {"key":"log.networkSettingsSaved","values":{"address":"127.0.0.1","port":)" +
                                  std::to_string(wanted.proxy_port) + "}}"))
        << logs[0];
  }
  // The kill switch is off both before and after these saves, so there is no guard to release.
  EXPECT_EQ(guard.calls, 0);
}

TEST(NetworkCommands, SaveRefusalsChangeNothing) {
  SaveFixture f;
  auto& dirs = f.dirs;
  const auto& file = f.file;
  RecordingGuard guard;

  // The port is taken by another listener.
  test_support::Listener listener;
  ASSERT_NE(listener.port, 0);
  NetworkSettings taken;
  taken.proxy_port = listener.port;

  Guarded<Core> core;
  auto refused = network_commands::save_network_settings(core, dirs, guard, taken);
  EXPECT_EQ(refused.error(),
            R"({"key":"native.proxyPortUnavailable","values":{"port":)" + std::to_string(taken.proxy_port) + "}}");

  NetworkSettings low;
  // One below 1024, where the unprivileged ports start; the error differs from that of a port in
  // use.
  low.proxy_port = 1023;
  EXPECT_EQ(network_commands::save_network_settings(core, dirs, guard, low).error(), "settings.portInvalid");

  NetworkSettings fine;
  fine.proxy_port = free_port();
  FixedDirs nameless;
  EXPECT_EQ(network_commands::save_network_settings(core, nameless, guard, fine).error(), "unknown path");

  {
    // The inner scope frees the lock again before the test locks the Core for its final checks.
    auto held = core.lock();
    auto busy =
        std::async(std::launch::async, [&] { return network_commands::save_network_settings(core, dirs, guard, fine); })
            .get();
    EXPECT_EQ(busy.error(), "native.connectionBusy");
  }

  EXPECT_FALSE(std::filesystem::exists(file));
  auto lock = core.lock();
  EXPECT_EQ(lock->network_settings, NetworkSettings{});
  EXPECT_TRUE(lock->snapshot().logs.empty());
}

TEST(NetworkCommands, TurningTheKillSwitchOffReleasesTheGuard) {
  SaveFixture f;
  auto& dirs = f.dirs;
  const auto& file = f.file;
  Guarded<Core> core;
  // Set in memory only, as if settings with the kill switch on were already in force; the save
  // compares the new settings with these.
  core.lock()->network_settings.tun.kill_switch = true;

  NetworkSettings off;
  off.proxy_port = free_port();
  RecordingGuard failing;
  failing.refuse = R"({"key":"log.tunGuardReleaseFailed","values":{"error":"refused"}})";
  auto refused = network_commands::save_network_settings(core, dirs, failing, off);
  EXPECT_EQ(refused.error(), *failing.refuse);
  EXPECT_EQ(failing.calls, 1);
  // The file already holds the new settings, memory the old ones: the next save releases again.
  EXPECT_EQ(slurp(file), network_settings::encode(off));
  EXPECT_TRUE(core.lock()->network_settings.tun.kill_switch);

  RecordingGuard guard;
  // Saves the same settings again. Memory still has the switch on, so the release is tried once
  // more, and only its success lets the new value into memory.
  ASSERT_TRUE(network_commands::save_network_settings(core, dirs, guard, off).ok());
  EXPECT_EQ(guard.calls, 1);
  EXPECT_FALSE(core.lock()->network_settings.tun.kill_switch);

  NetworkSettings on = off;
  on.tun.kill_switch = true;
  ASSERT_TRUE(network_commands::save_network_settings(core, dirs, guard, on).ok());
  EXPECT_EQ(guard.calls, 1);  // turning it on sends nothing
}

TEST(NetworkCommands, UninstalledTunGuard) {
  UninstalledTunGuard guard;
  Core idle;
  // Blocking but not armed: the release succeeds and clears both the blocking flag and the time of
  // the last poll.
  idle.guard_blocking = true;
  idle.last_guard_poll = std::chrono::steady_clock::now();
  ASSERT_TRUE(guard.release_tun_guard(idle).ok());
  EXPECT_FALSE(idle.guard_blocking);
  EXPECT_FALSE(idle.last_guard_poll.has_value());

  Core armed;
  armed.guard_armed = true;
  armed.guard_blocking = true;
  // An armed guard cannot be released here, so the call fails and leaves both flags as they were
  // rather than reporting a network that is open.
  EXPECT_EQ(guard.release_tun_guard(armed).error(), "native.tunServiceNotInitialized");
  EXPECT_TRUE(armed.guard_armed);
  EXPECT_TRUE(armed.guard_blocking);
}
