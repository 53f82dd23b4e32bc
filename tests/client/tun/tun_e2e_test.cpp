// TUN mode from end to end, as root in a private world: the client installs the service through a fake
// pkexec, connects in TUN mode, and plain curl from this namespace reaches a web server in a second
// namespace (the "internet", joined by a veth pair) through the device and the real core the daemon
// runs; the kill switch table drops a packet that tries to leave beside the device; the connection is
// switched live to system proxy and back, disconnected, and the service removed with every file, unit
// and table.
#include <gtest/gtest.h>

#include "daemon_support.hpp"
#include "internet_namespace.hpp"
#include "lifecycle_support.hpp"
#include "src/lifecycle/connection.hpp"
#include "src/tun/tun_service.hpp"

namespace {

namespace dt = daemon_test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using dt::curl;
using dt::Internet;

bool guard_table() { return dt::run_tool({"nft", "list", "table", "inet", "vesmark_tun_guard"}).ok(); }

TEST(TunEndToEnd, InstallConnectKillSwitchSwitchDisconnectUninstall) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces";
  if (!lifecycle_test::DesktopSettings::available()) GTEST_SKIP() << "gsettings or the proxy schema is not installed";
  if (auto why = dt::enter_private_world(dt::Init::Systemd)) GTEST_SKIP() << *why;
  zv::TempDir dir("zv-tun-e2e");
  lifecycle_test::DesktopSettings desktop;
  Internet internet;
  if (auto why = internet.start(dir.path())) FAIL() << *why;

  const fs::path bin = dt::shipped_directory();
  tun_service::set_program_directory(bin);
  const fs::path key = dir.path() / "tun-service.json";
  Guarded<Core> shared;
  auto installed = tun_service::install(shared, key);
  ASSERT_TRUE(installed && installed->ready) << (installed ? installed->message : installed.error());

  dt::spit(dir.path() / "config.json",
           R"({"inbounds":[{"type":"mixed","tag":"in","listen":"127.0.0.1","listen_port":1}],)"
           R"("outbounds":[{"type":"direct","tag":"direct"}],"route":{"final":"direct"}})");
  connection::Environment env;
  env.locate_core = [bin]() -> zv::Result<fs::path> { return bin / "vesmark-core"; };
  env.probe_targets = {{Internet::kPage, Internet::kPage, Internet::kPage, Internet::kPage}};
  const std::uint16_t port = 21110;
  {
    auto core = shared.lock();
    core->profile_path = dir.path() / "config.json";
    core->intent_path = dir.path() / "intent.json";
    core->proxy_backup_path = dir.path() / "proxy-backup.json";
    core->tun_service_path = key;
    core->network_settings.proxy_port = port;
    core->network_settings.tun.kill_switch = true;
  }

  // Connect in TUN mode: the daemon runs the core with the device, and the kill switch is armed.
  auto connected = connection::connect(shared, "tun", env);
  ASSERT_TRUE(connected) << connected.error() << "\n" << dt::slurp(dt::kFakeDir / "daemon.log");
  {
    auto core = shared.lock();
    EXPECT_EQ(core->phase, connection::Phase::Connected);
    ASSERT_TRUE(core->process && core->process->is_service());
    EXPECT_TRUE(core->guard_armed);
    EXPECT_TRUE(core->guard_blocking);
  }
  auto route = zv::run_command({"ip", "route", "get", "10.99.0.1"}, 30s);
  ASSERT_TRUE(route);
  EXPECT_NE(route->out.find("dev zorvantel0"), std::string::npos) << route->out;
  // Plain curl, no proxy: the packets go into the device and the core carries them out.
  EXPECT_EQ(curl({}, Internet::kPage), "through the tun\n");
  EXPECT_TRUE(guard_table());
  // Leaving beside the device, straight out of the veth, is dropped by the kill switch.
  EXPECT_NE(curl({"--interface", "zv-i0"}, Internet::kPage), "through the tun\n");

  // Live switch to system proxy: the daemon keeps the network blocked while the cores change, then
  // lets go, since the kill switch belongs to TUN mode.
  auto to_system = connection::set_mode(shared, "system", std::nullopt, env);
  ASSERT_TRUE(to_system) << to_system.error();
  {
    auto core = shared.lock();
    EXPECT_EQ(core->mode, "system");
    EXPECT_EQ(core->phase, connection::Phase::Connected);
    EXPECT_FALSE(core->switch_protected);
    EXPECT_FALSE(core->guard_blocking);
  }
  EXPECT_EQ(desktop.get("org.gnome.system.proxy", "mode"), "'manual'");
  EXPECT_EQ(curl({"-x", "http://127.0.0.1:" + std::to_string(port)}, Internet::kPage), "through the tun\n");
  EXPECT_FALSE(guard_table());

  // And back to TUN mode, armed again.
  auto to_tun = connection::set_mode(shared, "tun", std::nullopt, env);
  ASSERT_TRUE(to_tun) << to_tun.error();
  {
    auto core = shared.lock();
    EXPECT_EQ(core->mode, "tun");
    EXPECT_TRUE(core->guard_armed);
  }
  EXPECT_EQ(desktop.get("org.gnome.system.proxy", "mode"), "'none'");
  EXPECT_EQ(curl({}, Internet::kPage), "through the tun\n");
  EXPECT_TRUE(guard_table());

  // Disconnect: the core stops and the kill switch is released.
  tun_service::ServiceTunGuard guard;
  auto disconnected = core_process::disconnect(shared, guard);
  ASSERT_TRUE(disconnected) << disconnected.error();
  EXPECT_FALSE(guard_table());
  EXPECT_EQ(tun_service::status(key).running, false);

  // Removal leaves nothing: no program, no unit, no table, no key.
  auto removed = tun_service::uninstall(shared, key);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(fs::exists("/opt/vesmark-tun"));
  EXPECT_FALSE(fs::exists("/etc/systemd/system/vesmark-tun.service"));
  EXPECT_FALSE(fs::exists(key));
  EXPECT_FALSE(guard_table());
  EXPECT_FALSE(dt::wait_listening(1s));
}

}  // namespace
