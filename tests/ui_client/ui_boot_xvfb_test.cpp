// The built interface inside the real vesmark-client under Xvfb: its boot brings it in step with the
// native side and reveals the hidden window itself; the home page and the logs page show the native
// state. A screenshot of the window is left for a person to look at.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool tool_present(const std::string& tool) {
  auto r = zv::run_command({"sh", "-c", "command -v " + tool}, 10s);
  return r && r->status.success();
}

// Xvfb on a display number it chooses and writes to its standard output.
zv::Result<std::pair<zv::Child, std::string>> start_display() {
  zv::SpawnOptions o;
  o.capture_stdout = true;
  o.capture_stderr = true;
  auto server = zv::spawn({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x900x24", "-nolisten", "tcp"}, o);
  if (!server) return std::move(server).take_error();
  std::string digits;
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    pollfd p{server->stdout_fd(), POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char c = 0;
    if (::read(server->stdout_fd(), &c, 1) != 1) break;
    if (c == '\n') return std::pair{std::move(*server), ":" + digits};
    digits += c;
  }
  return zv::fail("Xvfb reported no display");
}

std::optional<zv::json> reported(const fs::path& file, const std::string& step, std::chrono::seconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      auto j = zv::parse_json(line);
      if (j && j->is_object() && (j->value("step", "") == step || j->value("step", "") == "script-failed")) return *j;
    }
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

TEST(UiInClient, BootRevealsTheWindowWithTheHomePage) {
  for (const char* tool : {"Xvfb", "dbus-run-session", "import"}) {
    if (!tool_present(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
  }
  auto display = start_display();
  ASSERT_TRUE(display.ok()) << display.error();
  zv::TempDir dir("ui-boot-xvfb");
  const fs::path root = dir.path();
  const fs::path report = root / "report.jsonl";
  std::map<std::string, std::string> env;
  for (const char* key : {"PATH", "LANG", "TZ"}) {
    if (const char* v = std::getenv(key)) env[key] = v;
  }
  for (auto [key, sub] : {std::pair{"HOME", "home"}, {"XDG_DATA_HOME", "data"}, {"XDG_CONFIG_HOME", "config"},
                          {"XDG_CACHE_HOME", "cache"}, {"XDG_RUNTIME_DIR", "runtime"}}) {
    env[key] = (root / sub).string();
    fs::create_directories(root / sub);
  }
  ::chmod((root / "runtime").c_str(), 0700);
  env["DISPLAY"] = display->second;
  env["ASAN_OPTIONS"] = "detect_leaks=0";  // the web view's libraries keep allocations to the end
  env["NO_AT_BRIDGE"] = "1";
  env["GDK_BACKEND"] = "x11";
  env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
  env["VESMARK_TEST_SCRIPT"] = std::string(UI_TEST_SOURCE_DIR) + "/boot_checks.js";
  env["VESMARK_TEST_REPORT"] = report.string();
  zv::SpawnOptions o;
  o.env = env;
  auto client = zv::spawn({"dbus-run-session", "--", VESMARK_CLIENT_BIN}, o);
  ASSERT_TRUE(client.ok()) << client.error();

  auto revealed = reported(report, "revealed", 90s);
  ASSERT_TRUE(revealed) << "the page never reported";
  ASSERT_EQ(revealed->value("step", ""), "revealed") << revealed->dump();
  EXPECT_EQ(revealed->value("visible", false), true);
  EXPECT_EQ(revealed->value("title", ""), "Overview");
  EXPECT_EQ(revealed->value("chip", ""), "Disconnected");
  EXPECT_EQ(revealed->value("heading", ""), "Disconnected");
  // A fresh data directory has no subscription: the home page says so and cannot connect.
  EXPECT_EQ(revealed->value("hint", ""), "Add a subscription first");
  EXPECT_EQ(revealed->value("connectDisabled", false), true);
  EXPECT_EQ(revealed->value("navItems", 0), 8);

  auto logs = reported(report, "logs", 30s);
  ASSERT_TRUE(logs && logs->value("step", "") == "logs");
  std::string all;
  for (auto& row : logs->at("rows")) all += row.get<std::string>() + "\n";
  // The native ring's first line and the interface's own start line, both translated.
  EXPECT_NE(all.find("Client started"), std::string::npos) << all;
  EXPECT_EQ(all.find("log.clientStarted"), std::string::npos) << all;

  ASSERT_TRUE(reported(report, "ready", 30s));
  fs::path out = UI_TEST_OUTPUT_DIR;
  fs::create_directories(out);
  std::this_thread::sleep_for(1s);
  auto shot = zv::run_command({"import", "-display", display->second, "-window", "root", (out / "home.png").string()}, 60s);
  ASSERT_TRUE(shot && shot->status.success()) << (shot ? shot->err : shot.error());
  EXPECT_GT(fs::file_size(out / "home.png"), 1000u);

  auto ended = client->wait_for(60s);
  ASSERT_TRUE(ended) << "the client did not exit";
  EXPECT_EQ(ended->code, 0);
}

}  // namespace
