// The settings page of the real vesmark-client under Xvfb installs the TUN service: TUN mode chosen,
// the row's install button pressed and confirmed, the privilege prompt (a fake pkexec that runs what it
// is given as root) passed, the daemon registered under a fake systemctl and answering with the key the
// client wrote. All of it in a private world: own network and mount namespaces, a private /opt and
// private init-system directories. A screenshot of the installed row is left for a person to look at.
#include <gtest/gtest.h>
#include <signal.h>

#include "daemon_support.hpp"
#include "xvfb_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct GroupReaper {
  pid_t group = -1;
  ~GroupReaper() {
    if (group > 0) ::kill(-group, SIGKILL);
  }
};

TEST(UiTunService, SettingsPageInstallsTheServiceThroughThePrivilegePrompt) {
  if (std::string tool; ui_client_test::tools_missing(tool)) GTEST_SKIP() << tool << " is not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces";
  zv::TempDir dir("ui-tun-xvfb");
  const fs::path root = dir.path();
  if (auto why = daemon_test::enter_private_world(daemon_test::Init::Systemd)) GTEST_SKIP() << *why;
  // The client, its core and the service side by side, as installed.
  const fs::path bin = daemon_test::shipped_directory();
  fs::copy_file(VESMARK_CLIENT_BIN, bin / "vesmark-client");

  auto display = ui_client_test::start_display();
  ASSERT_TRUE(display.ok()) << display.error();
  const fs::path report = root / "report.jsonl";
  zv::SpawnOptions o;
  o.env = ui_client_test::client_env(root, display->second, "tun_service_checks.js", report);
  (*o.env)["GSETTINGS_BACKEND"] = "keyfile";
  o.new_process_group = true;
  auto client = zv::spawn({std::string(ZV_SOURCE_DIR) + "/scripts/run-main", bin.parent_path().string()}, o);
  ASSERT_TRUE(client.ok()) << client.error();
  GroupReaper reaper{client->pid()};

  // Choosing TUN mode made sure of the service: installed through the prompt and answering.
  auto row = ui_client_test::reported(report, "row", 180s);
  ASSERT_TRUE(row) << "the page never reported";
  ASSERT_EQ(row->value("step", ""), "row") << row->dump() << daemon_test::slurp(daemon_test::kCalls);
  EXPECT_EQ(row->value("install", ""), "Repair service");
  EXPECT_EQ(row->value("uninstall", ""), "Uninstall service");

  auto removed = ui_client_test::reported(report, "removed", 180s);
  ASSERT_TRUE(removed);
  ASSERT_EQ(removed->value("step", ""), "removed") << removed->dump();
  EXPECT_EQ(removed->value("install", ""), "Authorise installation");
  EXPECT_FALSE(fs::exists("/opt/vesmark-tun"));

  auto installed = ui_client_test::reported(report, "installed", 180s);
  ASSERT_TRUE(installed);
  ASSERT_EQ(installed->value("step", ""), "installed") << installed->dump() << daemon_test::slurp(daemon_test::kCalls);
  EXPECT_EQ(installed->value("install", ""), "Repair service");
  EXPECT_TRUE(ui_client_test::screenshot(display->second, "tun-service-installed.png"));

  // What the press did on the machine: the prompt ran the shipped service, which installed itself and
  // was started by the init system; the client keeps the key the daemon answers to.
  const std::string calls = daemon_test::slurp(daemon_test::kCalls);
  EXPECT_NE(calls.find("pkexec " + (bin / "vesmark-tun-service").string() + " --install "), std::string::npos) << calls;
  EXPECT_NE(calls.find("pkexec " + (bin / "vesmark-tun-service").string() + " --uninstall"), std::string::npos) << calls;
  EXPECT_NE(calls.find("systemctl enable --now vesmark-tun.service"), std::string::npos) << calls;
  EXPECT_TRUE(fs::exists("/etc/systemd/system/vesmark-tun.service"));
  fs::path key;
  for (const auto& e : fs::recursive_directory_iterator(root / "config"))
    if (e.path().filename() == "tun-service.json") key = e.path();
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(daemon_test::mode_of(key), 0600u);
  auto credentials = protocol::Credentials::from_text(daemon_test::slurp(key));
  ASSERT_TRUE(credentials);
  auto status = daemon_test::call(credentials->key, protocol::Action{protocol::Action::Status{}});
  ASSERT_TRUE(status) << status.error();
  EXPECT_FALSE(status->running);
  ASSERT_TRUE(ui_client_test::reported(report, "done", 60s));
  daemon_test::stop_fake_daemon();
}

}  // namespace
