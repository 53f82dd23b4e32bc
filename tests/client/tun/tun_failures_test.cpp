// The TUN paths a user meets when something is in the way, against the real daemon installed by the
// client in a private world (as root, own namespaces): a live switch to TUN that cannot start and falls
// back to system proxy; the same with system proxy broken too, which leaves the kill switch holding the
// network; a reload in the same mode with a new configuration; a start refused because the crashed
// run's session still runs, which waits for it and starts again; a crash relaunch whose recovery waits
// out such a session and keeps its intent until the session is gone; and a service that no longer runs
// the programs shipped with the client.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>

#include "daemon_support.hpp"
#include "internet_namespace.hpp"
#include "lifecycle_support.hpp"
#include "src/lifecycle/connection.hpp"
#include "src/lifecycle/watchdog.hpp"
#include "src/tun/service_process.hpp"
#include "src/tun/tun_service.hpp"

namespace {

namespace dt = daemon_test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using connection::Phase;
using dt::curl;
using dt::Internet;

constexpr std::uint16_t kPort = 21130;
// A session started straight at the service, as another client run would: with its own controller.
constexpr const char* kSessionConfig =
    R"({"inbounds":[{"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":21140}],)"
    R"("outbounds":[{"type":"direct","tag":"direct"}],"route":{"final":"direct"},)"
    R"("experimental":{"clash_api":{"external_controller":"127.0.0.1:21141",)"
    R"("secret":"0123456789abcdef0123456789abcdef"}}})";
constexpr const char* kProfile =
    R"({"inbounds":[{"type":"mixed","tag":"in","listen":"127.0.0.1","listen_port":1}],)"
    R"("outbounds":[{"type":"direct","tag":"direct"}],"route":{"final":"direct"}})";

class TunFailures : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces";
    if (!lifecycle_test::DesktopSettings::available()) GTEST_SKIP() << "gsettings or the proxy schema is not installed";
    if (auto why = dt::enter_private_world(dt::Init::Systemd)) GTEST_SKIP() << *why;
    desktop_ = std::make_unique<lifecycle_test::DesktopSettings>();
    if (auto why = internet_.start(dir_.path())) FAIL() << *why;
    bin_ = dt::shipped_directory();
    tun_service::set_program_directory(bin_);
    key_ = dir_.path() / "tun-service.json";
    auto installed = tun_service::install(shared_, key_);
    ASSERT_TRUE(installed && installed->ready) << (installed ? installed->message : installed.error());
    dt::spit(dir_.path() / "config.json", kProfile);
    env_.locate_core = [bin = bin_]() -> zv::Result<fs::path> { return bin / "vesmark-core"; };
    env_.probe_targets = {{Internet::kPage, Internet::kPage, Internet::kPage, Internet::kPage}};
    auto core = shared_.lock();
    core->profile_path = dir_.path() / "config.json";
    core->intent_path = dir_.path() / "connection-intent.json";
    core->proxy_backup_path = dir_.path() / "proxy-backup.json";
    core->tun_service_path = key_;
    core->network_settings.proxy_port = kPort;
    core->network_settings.tun.kill_switch = true;
  }
  void TearDown() override {
    if (::geteuid() == 0) {
      (void)dt::run_tool({"ip", "link", "del", "zorvantel0"});
      tun_service::ServiceTunGuard guard;
      (void)core_process::disconnect(shared_, guard);
      dt::stop_fake_daemon();
    }
  }

  // The TUN device's name taken by a TAP device: a TUN core cannot open its device, a system-proxy
  // core does not need one.
  static void occupy_tun_device() {
    ASSERT_TRUE(dt::run_tool({"ip", "tuntap", "add", "dev", "zorvantel0", "mode", "tap"}));
  }

  [[nodiscard]] bool blocking() {
    auto status = tun_service::guard_status(key_);
    return status && status->blocking;
  }
  [[nodiscard]] std::string through_proxy() {
    return curl({"-x", "http://127.0.0.1:" + std::to_string(kPort)}, Internet::kPage);
  }
  [[nodiscard]] static std::string intent(const fs::path& file) { return dt::slurp(file); }
  // Who listens on which TCP port in the test's namespace, for a failure's message.
  [[nodiscard]] static std::string listening() {
    auto r = zv::run_command({"ss", "-Hltnp"}, 10s);
    return "\nlisteners:\n" + (r ? r->out + r->err : r.error());
  }

  zv::TempDir dir_{"zv-tun-failures"};
  std::unique_ptr<lifecycle_test::DesktopSettings> desktop_;
  Internet internet_;
  fs::path bin_;
  fs::path key_;
  Guarded<Core> shared_;
  connection::Environment env_;
};

// The new mode cannot start: the old mode comes back with the same configuration, connected, and the
// command fails with the first error.
TEST_F(TunFailures, SwitchToTunThatCannotStartFallsBackToSystemProxy) {
  auto connected = connection::connect(shared_, "system", env_);
  ASSERT_TRUE(connected) << connected.error() << listening();
  ASSERT_EQ(through_proxy(), Internet::kBody);
  occupy_tun_device();

  auto switched = connection::set_mode(shared_, "tun", std::nullopt, env_);
  ASSERT_FALSE(switched);
  {
    auto core = shared_.lock();
    EXPECT_EQ(core->mode, "system");
    EXPECT_EQ(core->phase, Phase::Connected);
    EXPECT_TRUE(core->auto_reconnect);
    EXPECT_FALSE(core->switch_protected);
    EXPECT_FALSE(core->guard_blocking);
    ASSERT_TRUE(core->process && core->process->is_service());
  }
  EXPECT_EQ(intent(dir_.path() / "connection-intent.json"), "true");
  EXPECT_FALSE(blocking()) << "the switching protection was lifted with the old mode back";
  EXPECT_EQ(desktop_->get("org.gnome.system.proxy", "mode"), "'manual'");
  EXPECT_EQ(through_proxy(), Internet::kBody);

  // With the device free again the same switch succeeds.
  ASSERT_TRUE(dt::run_tool({"ip", "link", "del", "zorvantel0"}));
  auto again = connection::set_mode(shared_, "tun", std::nullopt, env_);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(shared_.lock()->mode, "tun");
  EXPECT_EQ(curl({}, Internet::kPage), Internet::kBody);
}

// Neither mode can start (no TUN device, and the desktop settings refuse every write): the connection
// ends FAILED with both errors inside the kill-switch notice, and the daemon keeps blocking until the
// user disconnects.
TEST_F(TunFailures, BothModesFailingLeaveTheKillSwitchBlockingUntilDisconnect) {
  auto connected = connection::connect(shared_, "system", env_);
  ASSERT_TRUE(connected) << connected.error() << listening();
  occupy_tun_device();
  std::optional<lifecycle_test::FakeTools> tools(std::in_place);
  tools->add("gsettings",
            "case \"$1\" in set) echo 'settings are read-only' >&2; exit 1;; esac\nexec /usr/bin/gsettings \"$@\"");

  auto switched = connection::set_mode(shared_, "tun", std::nullopt, env_);
  ASSERT_FALSE(switched);
  {
    auto core = shared_.lock();
    EXPECT_EQ(core->phase, Phase::Failed);
    EXPECT_EQ(core->mode, "system");
    EXPECT_FALSE(core->auto_reconnect);
    EXPECT_TRUE(core->guard_blocking);
    EXPECT_TRUE(core->message.starts_with(R"({"key":"native.tunGuardBlocking")")) << core->message;
    EXPECT_NE(core->message.find("settings are read-only"), std::string::npos) << core->message;
    EXPECT_NE(core->message.find("; "), std::string::npos) << "both errors: " << core->message;
    EXPECT_EQ(switched.error(), core->message);
  }
  EXPECT_EQ(intent(dir_.path() / "connection-intent.json"), "false");
  EXPECT_TRUE(blocking());
  EXPECT_NE(curl({}, Internet::kPage), Internet::kBody) << "the network stays closed";

  // Once the settings take writes again, the disconnect puts them back and lets the network go.
  tools.reset();
  tun_service::ServiceTunGuard guard;
  auto disconnected = core_process::disconnect(shared_, guard);
  ASSERT_TRUE(disconnected) << disconnected.error();
  EXPECT_FALSE(blocking());
  EXPECT_FALSE(shared_.lock()->guard_blocking);
}

// The same mode with a new configuration while connected: the core restarts under the service with the
// new text, which is the profile from then on, and the protection is lifted unarmed.
TEST_F(TunFailures, SameModeReloadRunsTheNewConfiguration) {
  auto connected = connection::connect(shared_, "system", env_);
  ASSERT_TRUE(connected) << connected.error() << listening();
  const std::string reloaded =
      R"({"inbounds":[{"type":"mixed","tag":"in","listen":"127.0.0.1","listen_port":1}],)"
      R"("outbounds":[{"type":"direct","tag":"out-after-reload"}],"route":{"final":"out-after-reload"}})";
  auto done = connection::set_mode(shared_, "system", reloaded, env_);
  ASSERT_TRUE(done) << done.error();
  {
    auto core = shared_.lock();
    EXPECT_EQ(core->mode, "system");
    EXPECT_EQ(core->phase, Phase::Connected);
    ASSERT_TRUE(core->process && core->process->is_service());
    EXPECT_FALSE(core->switch_protected);
    EXPECT_FALSE(core->guard_armed);
    EXPECT_FALSE(core->guard_blocking);
  }
  // The profile on disk is the new configuration (as the connect prepared it for the core).
  auto profile = zv::json::parse(dt::slurp(dir_.path() / "config.json"));
  EXPECT_EQ(profile["outbounds"][0].value("tag", ""), "out-after-reload") << profile.dump();
  EXPECT_EQ(profile["route"].value("final", ""), "out-after-reload") << profile.dump();
  EXPECT_FALSE(blocking());
  EXPECT_EQ(through_proxy(), Internet::kBody);
}

// A start while the crashed run's session still runs: the service answers "native.tunSessionExists",
// the client waits for that session to end (its heartbeats have stopped, so the service ends it) and
// then starts its own.
TEST_F(TunFailures, StartRefusedForAnotherSessionWaitsAndStartsAgain) {
  auto logs = std::make_shared<LogRing>();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  const zv::json config = zv::json::parse(kSessionConfig);
  auto crashed = tun_service::ServiceProcess::start(key_, config, false, logs, cancel);
  ASSERT_TRUE(crashed) << crashed.error();
  ASSERT_TRUE((*crashed)->wait_ready(cancel));
  // No more heartbeats from here on: this is the session a crashed client left behind.
  auto started = tun_service::ServiceProcess::start(key_, config, false, logs, cancel);
  ASSERT_TRUE(started) << started.error() << "\n" << dt::slurp(dt::kFakeDir / "daemon.log");
  ASSERT_TRUE((*started)->wait_ready(cancel));
  EXPECT_NE((*started)->session(), (*crashed)->session());
  EXPECT_TRUE(tun_service::status(key_).running);
  // The old session's late stop is refused for the new one, which keeps running.
  crashed->reset();
  EXPECT_EQ((*started)->poll_session().kind, tun_service::ServiceProcess::Poll::Kind::Running);
}

// A relaunch after a crash in TUN mode while a session still answers its heartbeats: the recovery
// fails with "native.tunSessionExists" and keeps the intent; once that session is gone the next
// question answers true and the client reconnects.
TEST_F(TunFailures, CrashRecoveryKeepsItsIntentUntilTheOldSessionIsGone) {
  dt::spit(dir_.path() / "connection-intent.json", "true");
  auto guard = watchdog::Guard::start(dir_.path(), {"--vesmark-recovered"}, fs::path("/bin/true"));
  ASSERT_TRUE(guard) << guard.error();
  auto logs = std::make_shared<LogRing>();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto other = tun_service::ServiceProcess::start(key_, zv::json::parse(kSessionConfig), false, logs, cancel);
  ASSERT_TRUE(other) << other.error();
  ASSERT_TRUE((*other)->wait_ready(cancel));
  std::atomic<bool> beating{true};
  auto heartbeats = std::async(std::launch::async, [&] {
    while (beating) {
      (void)(*other)->poll_session();
      std::this_thread::sleep_for(200ms);
    }
  });

  auto refused = watchdog::take_crash_recovery(**guard, shared_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "native.tunSessionExists");

  beating = false;
  heartbeats.get();
  other->reset();  // its stop request ends the session
  auto wanted = watchdog::take_crash_recovery(**guard, shared_);
  ASSERT_TRUE(wanted) << wanted.error();
  EXPECT_TRUE(*wanted);
  EXPECT_FALSE(*watchdog::take_crash_recovery(**guard, shared_)) << "handed over once";
  auto reconnected = connection::connect(shared_, "tun", env_);
  ASSERT_TRUE(reconnected) << reconnected.error();
  EXPECT_EQ(curl({}, Internet::kPage), Internet::kBody);
}

// The installed service runs a core other than the shipped one: a TUN connect fails with
// "native.tunServiceOutdated" unchanged, and a live switch refuses before touching the connection.
TEST_F(TunFailures, OutdatedServiceIsRefusedForConnectAndSwitch) {
  auto connected = connection::connect(shared_, "system", env_);
  ASSERT_TRUE(connected) << connected.error() << listening();
  std::ofstream("/opt/vesmark-tun/vesmark-core", std::ios::app | std::ios::binary) << '\n';
  ASSERT_TRUE(dt::run_tool({"systemctl", "restart", "vesmark-tun.service"}));
  ASSERT_TRUE(dt::wait_listening());
  EXPECT_TRUE(tun_service::status(key_).outdated);

  auto switched = connection::set_mode(shared_, "tun", std::nullopt, env_);
  ASSERT_FALSE(switched);
  EXPECT_EQ(switched.error(), "native.tunServiceOutdated");
  {
    auto core = shared_.lock();
    EXPECT_EQ(core->mode, "system");
    EXPECT_EQ(core->phase, Phase::Connected);
    EXPECT_FALSE(core->guard_blocking);
  }
  EXPECT_EQ(through_proxy(), Internet::kBody);

  tun_service::ServiceTunGuard guard;
  ASSERT_TRUE(core_process::disconnect(shared_, guard));
  auto tun = connection::connect(shared_, "tun", env_);
  ASSERT_FALSE(tun);
  EXPECT_EQ(tun.error(), "native.tunServiceOutdated");
  EXPECT_NE(shared_.lock()->phase, Phase::Connected);
}

}  // namespace
