// The client's side of the TUN service against the real daemon, installed by the client itself through
// a fake pkexec in a private world (own namespaces, private /opt, fake init-system tools): status, key
// file, install and removal, a session with heartbeats and log lines, the switching protection, the
// watcher's asks of a slow service made without the Core lock, and a connect whose core runs under the
// service because its kill switch holds the network.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "daemon_support.hpp"
#include "src/lifecycle/connection.hpp"
#include "src/lifecycle/supervision.hpp"
#include "src/tun/service_process.hpp"
#include "src/tun/tun_service.hpp"

namespace {

using namespace daemon_test;
using protocol::Action;
using tun_service::ServiceStatus;


class TunServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces";
    if (auto why = enter_private_world(Init::Systemd)) GTEST_SKIP() << *why;
    bin_ = shipped_directory();
    tun_service::set_program_directory(bin_);
    key_file_ = config_.path() / "tun-service.json";
  }
  void TearDown() override { stop_fake_daemon(); }

  zv::Result<ServiceStatus> install() { return tun_service::install(core_, key_file_); }

  // The installed daemon, to stop and resume; it is resumed when the test ends, however it ends.
  struct Daemon {
    pid_t pid;
    ~Daemon() { ::kill(pid, SIGCONT); }
  };
  static Daemon daemon() { return Daemon{std::stoi(slurp(kFakeDir / "daemon.pid"))}; }

  // A ready session of the installed daemon: a direct core with a mixed inbound on `port` and its
  // controller on the next port.
  zv::Result<std::unique_ptr<tun_service::ServiceProcess>> ready_session(std::uint16_t port) {
    const zv::json config = zv::json::parse(fmt::format(R"({{
      "inbounds": [{{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": {}}}],
      "outbounds": [{{"type": "direct", "tag": "direct"}}], "route": {{"final": "direct"}},
      "experimental": {{"clash_api": {{"external_controller": "127.0.0.1:{}",
                                     "secret": "0123456789abcdef0123456789abcdef"}}}}}})",
                                                        port, port + 1));
    auto session = tun_service::ServiceProcess::start(key_file_, config, false, logs_, cancel_);
    if (!session) return session;
    if (auto ready = (*session)->wait_ready(cancel_); !ready) return std::move(ready).take_error();
    return session;
  }
  LogHandle logs_ = std::make_shared<LogRing>();
  tun_service::ServiceProcess::Cancel cancel_ = std::make_shared<std::atomic<bool>>(false);

  zv::TempDir config_{"zv-tun-client"};
  fs::path key_file_;
  fs::path bin_;
  Guarded<Core> core_;
};

TEST_F(TunServiceTest, KeyFileStates) {
  EXPECT_EQ(tun_service::status(key_file_), (ServiceStatus{false, false, false, "native.tunServiceNotInstalled"}));
  for (const char* corrupt : {"", "{\"key\":[1,2,3]}", "{\"key\":[256,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]}"}) {
    spit(key_file_, corrupt);
    ::chmod(key_file_.c_str(), 0600);
    EXPECT_EQ(tun_service::status(key_file_).message, "native.tunCredentialsCorrupt") << corrupt;
  }
  // A valid key that others could read is tightened before use; nothing listens yet.
  spit(key_file_, protocol::Credentials{}.to_text());
  ::chmod(key_file_.c_str(), 0644);
  EXPECT_EQ(tun_service::status(key_file_), (ServiceStatus{false, false, false, "native.tunServiceNotRunning"}));
  EXPECT_EQ(mode_of(key_file_), 0600u);
  fs::remove(key_file_);
  fs::create_directory(key_file_);
  EXPECT_EQ(tun_service::status(key_file_).message, "native.tunServiceNotInstalled");
}

TEST_F(TunServiceTest, InstallSessionAndRemoval) {
  // A dismissed prompt leaves no key behind: later connects must not think the service is installed.
  spit(kFakeDir / "fail-pkexec", "");
  auto dismissed = install();
  ASSERT_FALSE(dismissed);
  EXPECT_EQ(dismissed.error(), "native.tunServiceOperationIncomplete");
  EXPECT_FALSE(fs::exists(key_file_));
  fs::remove(kFakeDir / "fail-pkexec");

  auto installed = install();
  ASSERT_TRUE(installed) << installed.error() << slurp(kFakeDir / "daemon.log");
  EXPECT_EQ(*installed, (ServiceStatus{true, false, false, "native.tunServiceReady"}));
  EXPECT_EQ(installed->to_json().dump(), R"({"ready":true,"running":false,"outdated":false,"message":"native.tunServiceReady"})");
  EXPECT_EQ(mode_of(key_file_), 0600u);
  const std::string calls_text = slurp(kCalls);
  EXPECT_NE(calls_text.find("pkexec " + (bin_ / "vesmark-tun-service").string() + " --install /"), std::string::npos)
      << calls_text;
  // A reinstall keeps the key the daemon holds.
  const auto key = slurp(key_file_);
  ASSERT_TRUE(install());
  EXPECT_EQ(slurp(key_file_), key);

  // A session: the daemon runs the real core for this client, heartbeats bring its log lines.
  auto logs = std::make_shared<LogRing>();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  const zv::json config = zv::json::parse(R"({
    "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": 21080}],
    "outbounds": [{"type": "direct", "tag": "direct"}], "route": {"final": "direct"},
    "experimental": {"clash_api": {"external_controller": "127.0.0.1:21081",
                                   "secret": "0123456789abcdef0123456789abcdef"}}})");
  {
    auto session = tun_service::ServiceProcess::start(key_file_, config, false, logs, cancel);
    ASSERT_TRUE(session) << session.error();
    ASSERT_TRUE((*session)->wait_ready(cancel));
    EXPECT_TRUE((*session)->ready());
    EXPECT_FALSE((*session)->outdated());
    EXPECT_EQ(tun_service::status(key_file_), (ServiceStatus{true, true, false, "native.tunServiceReady"}));
    // Installation and removal wait for no session: a running core refuses them.
    auto guard = tun_service::connection_guard();
    ASSERT_TRUE(guard);
    EXPECT_EQ(tun_service::install(core_, key_file_).error(), "native.tunInstallInProgress");
    EXPECT_EQ(tun_service::uninstall(core_, key_file_).error(), "tun.busy");
    guard->unlock();
    // Without a device in this profile, arming is refused by the service.
    EXPECT_EQ((*session)->arm().error(), "native.tunSessionChanged");
    std::this_thread::sleep_for(2100ms);
    EXPECT_EQ((*session)->poll().kind, ExitTest::Kind::Running);
    bool tagged = false;
    for (const auto& line : logs->lines()) tagged = tagged || line.find("  [TUN] ") != std::string::npos;
    EXPECT_TRUE(tagged);
  }
  // Dropping the session stops the daemon's core.
  EXPECT_EQ(tun_service::status(key_file_), (ServiceStatus{true, false, false, "native.tunServiceReady"}));

  // Switching protection, then the kill switch released through the lifecycle's guard.
  ASSERT_TRUE(tun_service::protect_switch(key_file_));
  auto held = tun_service::guard_status(key_file_);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->blocking);
  {
    auto core = core_.lock();
    core->tun_service_path = key_file_;
    EXPECT_TRUE(tun_service::poll_guard(*core));
    EXPECT_TRUE(core->guard_blocking);
    tun_service::ServiceTunGuard guard;
    ASSERT_TRUE(guard.release_tun_guard(*core));
    EXPECT_FALSE(core->guard_blocking);
  }
  EXPECT_FALSE(tun_service::guard_status(key_file_)->blocking);
  EXPECT_TRUE(tun_service::await_previous_session(key_file_));

  auto removed = tun_service::uninstall(core_, key_file_);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(removed->to_json().dump(),
            R"({"ready":false,"running":false,"outdated":false,"message":"tun.tunServiceUninstalled"})");
  EXPECT_FALSE(fs::exists(key_file_));
  EXPECT_FALSE(fs::exists("/opt/vesmark-tun"));
  EXPECT_EQ(tun_service::status(key_file_).message, "native.tunServiceNotInstalled");
  // Removing again, with the key file already gone, still succeeds.
  EXPECT_TRUE(tun_service::uninstall(core_, key_file_));
}

// A service that withholds its answers (stopped, so connections wait unanswered): the session is
// tolerated while the pause is short and carries on once the service answers again; a pause beyond the
// tolerance ends it with the failed exchange's text instead of hanging or counting as running.
TEST_F(TunServiceTest, HeartbeatsTolerateAShortSilenceButNotALongOne) {
  ASSERT_TRUE(install()) << slurp(kFakeDir / "daemon.log");
  const auto paused = daemon();
  const pid_t daemon = paused.pid;
  auto session = ready_session(21090);
  ASSERT_TRUE(session) << session.error();

  // Two seconds without answers: every poll meanwhile still counts the session as running.
  ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
  for (auto end = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < end;) {
    auto p = (*session)->poll_session();
    ASSERT_EQ(p.kind, tun_service::ServiceProcess::Poll::Kind::Running) << p.text;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(::kill(daemon, SIGCONT), 0);
  // Answered again: heartbeats go through and the core the service runs is still this session's.
  std::this_thread::sleep_for(2100ms);
  auto after = (*session)->poll_session();
  EXPECT_EQ(after.kind, tun_service::ServiceProcess::Poll::Kind::Running) << after.text;
  EXPECT_TRUE(tun_service::status(key_file_).running);

  // A silence that outlasts the tolerance ends the session with the exchange's failure.
  ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
  tun_service::ServiceProcess::Poll p;
  for (auto end = std::chrono::steady_clock::now() + 90s;
       p.kind == tun_service::ServiceProcess::Poll::Kind::Running && std::chrono::steady_clock::now() < end;) {
    p = (*session)->poll_session();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(p.kind, tun_service::ServiceProcess::Poll::Kind::Failed);
  EXPECT_FALSE(p.text.empty());
  ::kill(daemon, SIGCONT);
}

// The watcher's kill-switch poll asks the service without holding the Core lock: while the daemon is
// slow to answer (stopped here), commands that only try the lock still get it; an answer that comes
// after the guard changed is dropped, and the next poll takes what the service says.
TEST_F(TunServiceTest, TheKillSwitchPollLeavesTheCoreLockFreeWhileTheServiceIsSlow) {
  ASSERT_TRUE(install()) << slurp(kFakeDir / "daemon.log");
  ASSERT_TRUE(tun_service::protect_switch(key_file_));
  core_.lock()->tun_service_path = key_file_;
  const auto paused = daemon();
  const pid_t daemon = paused.pid;
  auto clock = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  connection::Environment env;
  env.now = [clock] { return *clock; };

  for (const bool changed_meanwhile : {true, false}) {
    SCOPED_TRACE(changed_meanwhile ? "a release while asking" : "nothing in between");
    *clock += supervision::kGuardPoll;
    ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
    std::thread poll([&] { supervision::poll_guard(core_, env); });
    // The poll stamps its time under the lock, then asks the stopped daemon, which answers nothing for
    // 4 s: within 2 s the lock is free again with the stamp set.
    bool free_while_asking = false;
    for (auto until = std::chrono::steady_clock::now() + 2s; !free_while_asking && std::chrono::steady_clock::now() < until;) {
      if (auto lock = core_.try_lock(); lock && (*lock)->last_guard_poll == *clock) {
        free_while_asking = true;
        if (changed_meanwhile) (*lock)->last_guard_poll.reset();  // as a release leaves it
      }
    }
    EXPECT_TRUE(free_while_asking) << "the poll held the Core lock while waiting for the service";
    ASSERT_EQ(::kill(daemon, SIGCONT), 0);
    poll.join();
    EXPECT_EQ(core_.lock()->guard_blocking, !changed_meanwhile);
  }
  tun_service::ServiceTunGuard guard;
  EXPECT_TRUE(guard.release_tun_guard(*core_.lock()));
}

// The watcher's rounds with a TUN session whose daemon stops answering for a while: its heartbeats
// wait on the daemon without the Core lock, so the lock is never held for long, and the session
// outlives the short silence.
TEST_F(TunServiceTest, TheWatcherWaitsForASlowServiceWithoutHoldingTheCoreLock) {
  ASSERT_TRUE(install()) << slurp(kFakeDir / "daemon.log");
  const auto paused = daemon();
  const pid_t daemon = paused.pid;
  auto session = ready_session(21092);
  ASSERT_TRUE(session) << session.error();
  auto shared = std::make_shared<Guarded<Core>>();
  {
    auto core = shared->lock();
    core->process = std::make_shared<CoreProcess>(CoreProcess{std::unique_ptr<ServiceSession>(std::move(*session))});
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  supervision::watch_child(shared, connection::Environment{}, stop);

  ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
  auto longest = std::chrono::steady_clock::duration::zero();
  std::optional<std::chrono::steady_clock::time_point> refused_since;
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
    const auto now = std::chrono::steady_clock::now();
    if (auto lock = shared->try_lock()) {
      refused_since.reset();
    } else {
      if (!refused_since) refused_since = now;
      longest = std::max(longest, now - *refused_since);
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(::kill(daemon, SIGCONT), 0);
  EXPECT_LT(longest, 1s) << "the watcher held the Core lock while the service did not answer";
  EXPECT_TRUE(shared->lock()->process) << "the session ended over a silence it tolerates";
  EXPECT_TRUE(tun_service::status(key_file_).running);
  // The watcher thread ends at its next round and lets go of the state.
  stop->store(true);
  for (auto until = std::chrono::steady_clock::now() + 10s; shared.use_count() > 1 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(shared.use_count(), 1);
  shared->lock()->process.reset();
}

// A "manual" connect while the service's kill switch holds the network: the core runs under the service
// (it alone may pass the kill switch), and the end of the switch lets the network go.
TEST_F(TunServiceTest, ConnectUnderHeldKillSwitchRunsThroughTheService) {
  ASSERT_TRUE(install());
  ASSERT_TRUE(tun_service::protect_switch(key_file_));
  spit(config_.path() / "config.json",
       R"({"inbounds":[{"type":"mixed","tag":"in","listen":"127.0.0.1","listen_port":1}],)"
       R"("outbounds":[{"type":"direct","tag":"direct"}],"route":{"final":"direct"}})");
  connection::Environment env;
  env.locate_core = [this]() -> zv::Result<fs::path> { return bin_ / "vesmark-core"; };
  {
    auto core = core_.lock();
    core->profile_path = config_.path() / "config.json";
    core->intent_path = config_.path() / "intent.json";
    core->tun_service_path = key_file_;
    core->network_settings.proxy_port = 21090;
  }
  auto connected = connection::connect(core_, "manual", env);
  ASSERT_TRUE(connected) << connected.error();
  {
    auto core = core_.lock();
    EXPECT_EQ(core->phase, connection::Phase::Connected);
    ASSERT_TRUE(core->process && core->process->is_service());
    EXPECT_FALSE(core->switch_protected);
    EXPECT_FALSE(core->guard_blocking);
  }
  auto status = tun_service::guard_status(key_file_);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->running);
  EXPECT_FALSE(status->blocking);
  {
    auto core = core_.lock();
    ASSERT_TRUE(stop_child(*core));
  }
  EXPECT_FALSE(tun_service::guard_status(key_file_)->running);
}

}  // namespace
