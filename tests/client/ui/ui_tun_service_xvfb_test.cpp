// The settings page of the real vesmark-client under Xvfb installs the TUN service: TUN mode chosen,
// the row's install button pressed and confirmed, the privilege prompt (a fake pkexec that runs what it
// is given as root) passed, the daemon registered under a fake systemctl and answering with the key the
// client wrote. Then a subscription is added from an HTTPS address and the home page connects in TUN
// mode: plain curl from the client's namespace reaches a web server in a second namespace (the
// "internet") through the device, the core the daemon runs and a shadowsocks node (Debian's ss-server)
// there. All of it in a private world: own network and mount namespaces, a private /opt and private
// init-system directories. Screenshots of the installed row and the connected home page are left for a
// person to look at.
#include <gtest/gtest.h>
#include <signal.h>

#include "daemon_support.hpp"
#include "internet_namespace.hpp"
#include "tests/client/subscriptions/test_server.hpp"
#include "xvfb_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(UiTunService, SettingsPageInstallsTheServiceThenTheHomePageConnectsInTunMode) {
  if (std::string tool; ui_client_test::tools_missing(tool)) GTEST_SKIP() << tool << " is not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces";
  zv::TempDir dir("ui-tun-xvfb");
  const fs::path root = dir.path();
  if (!ui_client_test::tool_present("ss-server")) GTEST_SKIP() << "ss-server is not installed";
  subs_test::TestCa ca(root);
  {
    std::ofstream bundle(root / "bundle.pem");
    bundle << std::ifstream(ui_client_test::kSystemBundle).rdbuf() << "\n" << std::ifstream(ca.ca_file()).rdbuf();
  }
  if (auto why = daemon_test::enter_private_world(daemon_test::Init::Systemd)) GTEST_SKIP() << *why;
  // The client trusts only the system store: in this mount namespace it names the test's authority too.
  ASSERT_EQ(::mount((root / "bundle.pem").c_str(), ui_client_test::kSystemBundle, nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);
  // The daemon the client installs lives on after the client: it ends with the test, however it ends.
  struct DaemonStopper {
    ~DaemonStopper() { daemon_test::stop_fake_daemon(); }
  } daemon_stopper;
  daemon_test::Internet internet;
  fs::create_directories(root / "www");
  if (auto why = internet.start(root / "www")) FAIL() << *why;
  if (auto why = internet.start_shadowsocks(8388, "chacha20-ietf-poly1305", "tun-pass-word")) FAIL() << *why;
  const std::string body = "ss://" + ui_client_test::base64url("chacha20-ietf-poly1305:tun-pass-word") + "@" +
                           daemon_test::Internet::kAddress + ":8388#Outside%20Node\n";
  subs_test::TestServer subscriptions(&ca);
  subscriptions.route("/sub", [&](const subs_test::Seen&) { return subs_test::Reply{200, {}, body}; });
  const fs::path script = root / "checks.js";
  {
    std::ofstream out(script);
    zv::json setup{{"name", "TUN Outside"}, {"url", subscriptions.base("localhost") + "/sub"}};
    out << "window.VESMARK_E2E = " << setup.dump() << ";\n"
        << std::ifstream(std::string(UI_TEST_SOURCE_DIR) + "/tun_service_checks.js").rdbuf();
  }
  // The client, its converter, its core and the service side by side, as installed.
  const fs::path bin = daemon_test::shipped_directory();
  fs::copy_file(VESMARK_CLIENT_BIN, bin / "vesmark-client");
  fs::copy_file(CORVELAY_SUB_BIN, bin / "corvelay-sub");

  auto display = ui_client_test::start_display();
  ASSERT_TRUE(display.ok()) << display.error();
  const fs::path report = root / "report.jsonl";
  zv::SpawnOptions o;
  o.env = ui_client_test::client_env(root, display->second, script.string(), report);
  (*o.env)["GSETTINGS_BACKEND"] = "keyfile";
  o.new_process_group = true;
  auto client = zv::spawn({std::string(ZV_SOURCE_DIR) + "/scripts/run-main", bin.parent_path().string()}, o);
  ASSERT_TRUE(client.ok()) << client.error();
  ui_client_test::GroupReaper reaper{client->pid()};
  // The ends of the daemon's log and the client's logs, for a connect that did not come up.
  auto what_the_logs_say = [&] {
    std::string out = "daemon.log:\n" + daemon_test::slurp(daemon_test::kFakeDir / "daemon.log");
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root / "data", ec)) {
      if (!e.is_regular_file() || e.path().parent_path().filename() != "logs") continue;
      std::string text = daemon_test::slurp(e.path());
      if (text.size() > 6000) text = text.substr(text.size() - 6000);
      out += "\n" + e.path().filename().string() + ":\n" + text;
    }
    return out;
  };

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

  // Connected in TUN mode from the home page: the device carries plain traffic out through the node.
  auto connected = ui_client_test::reported(report, "tun-connected", 300s);
  ASSERT_TRUE(connected) << "no TUN connect";
  ASSERT_EQ(connected->value("step", ""), "tun-connected") << connected->dump() << daemon_test::slurp(daemon_test::kFakeDir / "daemon.log");
  ASSERT_EQ(connected->value("heading", ""), "Connected") << connected->dump() << "\n" << what_the_logs_say();
  EXPECT_EQ(connected->value("tun", ""), "true") << connected->dump();
  EXPECT_NE(connected->value("hint", "").find("Outside Node"), std::string::npos) << connected->dump();
  EXPECT_EQ(subscriptions.seen().size(), 1u);
  auto route = zv::run_command({"ip", "route", "get", daemon_test::Internet::kAddress}, 30s);
  ASSERT_TRUE(route);
  EXPECT_NE(route->out.find("dev zorvantel0"), std::string::npos) << route->out;
  EXPECT_EQ(daemon_test::curl({}, daemon_test::Internet::kPage), daemon_test::Internet::kBody);
  auto daemon_status = daemon_test::call(credentials->key, protocol::Action{protocol::Action::Status{}});
  ASSERT_TRUE(daemon_status) << daemon_status.error();
  EXPECT_TRUE(daemon_status->running);
  EXPECT_TRUE(ui_client_test::screenshot(display->second, "tun-connected.png"));

  // The kill switch pressed in the page before the connect: the service blocks everything but the
  // device, the page says the switch is active, and the switch is locked while connected.
  auto guard_table = [] { return daemon_test::run_tool({"nft", "list", "table", "inet", "vesmark_tun_guard"}).ok(); };
  EXPECT_TRUE(guard_table());
  auto kill = ui_client_test::reported(report, "kill-switch", 120s);
  ASSERT_TRUE(kill && kill->value("step", "") == "kill-switch") << (kill ? kill->dump() : "no kill switch");
  EXPECT_EQ(kill->value("status", ""), "The kill switch is active") << kill->dump();
  EXPECT_EQ(kill->value("on", ""), "true") << kill->dump();
  EXPECT_TRUE(kill->value("disabled", false)) << kill->dump();

  auto disconnected = ui_client_test::reported(report, "tun-disconnected", 120s);
  ASSERT_TRUE(disconnected);
  ASSERT_EQ(disconnected->value("step", ""), "tun-disconnected") << disconnected->dump();
  EXPECT_EQ(disconnected->value("heading", ""), "Disconnected");
  route = zv::run_command({"ip", "route", "get", daemon_test::Internet::kAddress}, 30s);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->out.find("zorvantel0"), std::string::npos) << route->out;
  EXPECT_FALSE(guard_table()) << "the disconnect released the kill switch";
  ASSERT_TRUE(ui_client_test::reported(report, "done", 60s));
}

}  // namespace
