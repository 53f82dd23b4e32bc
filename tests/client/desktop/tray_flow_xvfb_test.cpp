// The tray and the global shortcuts in the real client under Xvfb, on a private session bus whose
// StatusNotifier watcher and host is the test's own (tray_flow.py): the menu follows snapshots and
// connection phases, its choices and a shortcut pressed through XTest reach the page, a combination
// held by another X client is refused with its message, the speed title comes and goes, and quitting
// from the menu ends the client with status 0.
#include <gtest/gtest.h>

#include <fstream>

#include "common/files.hpp"
#include "tests/client/ui/xvfb_support.hpp"
#include "tests/client/private_network.hpp"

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
  auto env = ui_client_test::client_env(root, display->second, ZV_DESKTOP_FIXTURES "/tray_checks.js", report);
  std::ofstream(root / "env.json") << zv::json(env).dump();

  auto run = zv::run_command({"dbus-run-session", "--", "/usr/bin/python3", ZV_DESKTOP_FIXTURES "/tray_flow.py",
                              VESMARK_CLIENT_BIN, (root / "env.json").string(), report.string(), ZV_XKEYS_BIN},
                             280s);
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->status.success()) << run->out << run->err;
}

}  // namespace
