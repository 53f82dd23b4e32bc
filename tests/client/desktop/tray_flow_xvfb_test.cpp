// The tray and the global shortcuts in the real client under Xvfb, on a private session bus whose
// StatusNotifier watcher and host is the test's own (tray_flow.py): the menu follows snapshots and
// connection phases, its choices and a shortcut pressed through XTest reach the page, a combination
// held by another X client is refused with its message, the speed title comes and goes, and quitting
// from the menu ends the client with status 0. Then the speed title of a real core: the page connects
// through a shadowsocks node (Debian's ss-server) with the real converter and core, and the title shows a
// rate above zero while curl pulls a download through the proxy.
#include <gtest/gtest.h>

#include <fstream>

#include "common/files.hpp"
#include "tests/client/ui/xvfb_support.hpp"
#include "tests/client/private_network.hpp"
#include "tests/client/subscriptions/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(TrayFlow, MenuFollowsThePageAndItsChoicesAndShortcutsComeBack) {
  std::string missing;
  if (ui_client_test::tools_missing(missing)) GTEST_SKIP() << missing << " is not installed";
  auto modules = zv::run_command({"/usr/bin/python3", "-c", "import dbus, gi"}, 30s);
  if (!modules || !modules->status.success()) GTEST_SKIP() << "python3-dbus / python3-gi are not installed";
  auto display = ui_client_test::start_display();
  ASSERT_TRUE(display) << display.error();
  // The client's web processes can still be writing their caches here as it exits: the scratch
  // directory goes quietly at the end rather than failing the test.
  zv::TempDir scratch("zv-tray-flow");
  const fs::path root = scratch.path();
  client_test::isolate_client_network(root / "data");
  const fs::path report = root / "report.jsonl";
  auto env = ui_client_test::client_env(root, display->second, std::string(ZV_DESKTOP_FIXTURES) + "/tray_checks.js", report);
  std::ofstream(root / "env.json") << zv::json(env).dump();

  auto run = zv::run_command({"dbus-run-session", "--", "/usr/bin/python3", std::string(ZV_DESKTOP_FIXTURES) + "/tray_flow.py",
                              VESMARK_CLIENT_BIN, (root / "env.json").string(), report.string(), ZV_XKEYS_BIN},
                             280s);
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->status.success()) << run->out << run->err;
}

TEST(TrayFlow, SpeedTitleShowsTheRateOfARealCoreWhileBytesMove) {
  std::string missing;
  if (ui_client_test::tools_missing(missing)) GTEST_SKIP() << missing << " is not installed";
  for (const char* tool : {"ss-server", "curl"}) {
    if (!ui_client_test::tool_present(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
  }
  auto modules = zv::run_command({"/usr/bin/python3", "-c", "import dbus, gi"}, 30s);
  if (!modules || !modules->status.success()) GTEST_SKIP() << "python3-dbus / python3-gi are not installed";
  const fs::path programs = fs::path(VESMARK_CLIENT_BIN).parent_path();
  for (const char* program : {"vesmark-core", "corvelay-sub"}) {
    if (!fs::exists(programs / program)) GTEST_SKIP() << program << " is not built beside the client";
  }
  auto display = ui_client_test::start_display();
  ASSERT_TRUE(display) << display.error();
  zv::TempDir scratch("zv-tray-speed");
  const fs::path root = scratch.path();
  client_test::isolate_client_network(root / "data");
  // The connect's own checks would reach public hosts through the node: only in a network of the test's.
  if (!client_test::in_private_network()) GTEST_SKIP() << "needs root for a network namespace";

  const std::uint16_t ss_port = ui_client_test::free_port();
  auto ss = zv::spawn({"sh", "-c",
                       "exec ss-server -s 127.0.0.1 -p " + std::to_string(ss_port) +
                           " -k tray-pass-word -m chacha20-ietf-poly1305 >/dev/null 2>&1"});
  ASSERT_TRUE(ss.ok()) << ss.error();
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !ui_client_test::accepts(ss_port) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(ui_client_test::accepts(ss_port)) << "ss-server did not listen";
  // The subscription over loopback HTTP, which the client accepts for 127.0.0.1, and a download large
  // enough to outlast the check at curl's limited rate.
  subs_test::TestServer web;
  web.route("/sub", subs_test::Reply{200, {},
                                     "ss://" + ui_client_test::base64url("chacha20-ietf-poly1305:tray-pass-word") + "@127.0.0.1:" +
                                         std::to_string(ss_port) + "#Loopback\n"});
  web.route("/download", subs_test::Reply{200, {{"Content-Type", "application/octet-stream"}}, std::string(64u << 20, 'z')});

  const fs::path script = root / "checks.js";
  std::ofstream(script) << "window.VESMARK_E2E = " << zv::json({{"name", "Tray"}, {"url", web.base() + "/sub"}}).dump() << ";\n"
                        << std::ifstream(std::string(ZV_DESKTOP_FIXTURES) + "/tray_speed_checks.js").rdbuf();
  const fs::path report = root / "report.jsonl";
  auto env = ui_client_test::client_env(root, display->second, script.string(), report);
  env["GSETTINGS_BACKEND"] = "keyfile";
  std::ofstream(root / "env.json") << zv::json(env).dump();

  auto run = zv::run_command({"dbus-run-session", "--", "/usr/bin/python3", std::string(ZV_DESKTOP_FIXTURES) + "/tray_flow.py", VESMARK_CLIENT_BIN,
                              (root / "env.json").string(), report.string(), ZV_XKEYS_BIN, "speed", web.base() + "/download"},
                             280s);
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->status.success()) << run->out << run->err;
  bool downloaded = false;
  for (const auto& seen : web.seen()) downloaded = downloaded || seen.target == "/download";
  EXPECT_TRUE(downloaded) << "curl never reached the download";
}

}  // namespace
