// The built interface inside the real vesmark-client under Xvfb: its boot brings it in step with the
// native side and reveals the hidden window itself; the home page and the logs page show the native
// state; later launches with a link make the first instance open the linked page. Screenshots of the
// window are left for a person to look at.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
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

// The first report line that satisfies `match` (or a script failure), waiting up to `limit`.
template <typename Match>
std::optional<zv::json> reported_where(const fs::path& file, Match match, std::chrono::seconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      auto j = zv::parse_json(line);
      if (j && j->is_object() && (j->value("step", "") == "script-failed" || match(*j))) return *j;
    }
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

// A private home for one client run: its directories, the display and the page script.
std::map<std::string, std::string> client_env(const fs::path& root, const std::string& display, const std::string& script,
                                              const fs::path& report) {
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
  env["DISPLAY"] = display;
  env["ASAN_OPTIONS"] = "detect_leaks=0";  // the web view's libraries keep allocations to the end
  env["NO_AT_BRIDGE"] = "1";
  env["GDK_BACKEND"] = "x11";
  env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
  env["VESMARK_TEST_SCRIPT"] = std::string(UI_TEST_SOURCE_DIR) + "/" + script;
  env["VESMARK_TEST_REPORT"] = report.string();
  return env;
}

bool tools_missing(std::string& which) {
  for (const char* tool : {"Xvfb", "dbus-run-session", "import"}) {
    if (!tool_present(tool)) {
      which = tool;
      return true;
    }
  }
  return false;
}

zv::Status screenshot(const std::string& display, const std::string& name) {
  fs::path out = UI_TEST_OUTPUT_DIR;
  fs::create_directories(out);
  auto shot = zv::run_command({"import", "-display", display, "-window", "root", (out / name).string()}, 60s);
  if (!shot) return std::move(shot).take_error();
  if (!shot->status.success()) return zv::fail(shot->err);
  return {};
}

TEST(UiInClient, BootRevealsTheWindowWithTheHomePage) {
  if (std::string tool; tools_missing(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
  auto display = start_display();
  ASSERT_TRUE(display.ok()) << display.error();
  zv::TempDir dir("ui-boot-xvfb");
  const fs::path root = dir.path();
  const fs::path report = root / "report.jsonl";
  zv::SpawnOptions o;
  o.env = client_env(root, display->second, "boot_checks.js", report);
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
  std::this_thread::sleep_for(1s);
  auto shot = screenshot(display->second, "home.png");
  ASSERT_TRUE(shot.ok()) << shot.error();
  EXPECT_GT(fs::file_size(fs::path(UI_TEST_OUTPUT_DIR) / "home.png"), 1000u);

  auto ended = client->wait_for(60s);
  ASSERT_TRUE(ended) << "the client did not exit";
  EXPECT_EQ(ended->code, 0);
}

// A second launch hands its link to the running client and ends; the first instance opens the page
// the link names. Each link is sent only after the page of the one before is shown.
TEST(UiInClient, LaterLaunchWithLinkOpensThePageInTheFirstInstance) {
  if (std::string tool; tools_missing(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
  auto display = start_display();
  ASSERT_TRUE(display.ok()) << display.error();
  zv::TempDir dir("ui-link-xvfb");
  const fs::path root = dir.path();
  const fs::path report = root / "report.jsonl";
  zv::SpawnOptions o;
  o.env = client_env(root, display->second, "deep_link_checks.js", report);
  auto client = zv::spawn({"dbus-run-session", "--", VESMARK_CLIENT_BIN}, o);
  ASSERT_TRUE(client.ok()) << client.error();
  auto revealed = reported(report, "revealed", 90s);
  ASSERT_TRUE(revealed) << "the page never reported";
  ASSERT_EQ(revealed->value("step", ""), "revealed") << revealed->dump();
  EXPECT_EQ(revealed->value("title", ""), "Overview");

  auto launch = [&](const std::string& link) {
    zv::SpawnOptions later;
    later.env = o.env;
    later.capture_stdout = true;
    later.capture_stderr = true;
    auto second = zv::spawn({VESMARK_CLIENT_BIN, link}, later);
    if (!second) return std::optional<int>();
    auto ended = second->wait_for(60s);
    return ended ? std::optional<int>(ended->code) : std::optional<int>();
  };
  auto shown = [&](const std::string& title, bool dialog) {
    return reported_where(
        report,
        [&](const zv::json& j) {
          return j.value("step", "") == "page" && j.value("title", "") == title &&
                 (j.contains("importDialog") && !j["importDialog"].is_null()) == dialog;
        },
        60s);
  };

  EXPECT_EQ(launch("zorvantel://settings"), std::optional<int>(0));
  auto settings = shown("Settings", false);
  ASSERT_TRUE(settings && settings->value("step", "") == "page") << (settings ? settings->dump() : "no settings page");
  EXPECT_TRUE(settings->value("settingsPage", false));
  EXPECT_TRUE(settings->value("visible", false));
  auto shot = screenshot(display->second, "deep-link-settings.png");
  EXPECT_TRUE(shot.ok()) << shot.error();

  // The connect link only opens the connections tab; it starts no connection.
  EXPECT_EQ(launch("zorvantel://connect"), std::optional<int>(0));
  auto connections = shown("Connections", false);
  ASSERT_TRUE(connections && connections->value("step", "") == "page") << "no connections page";

  EXPECT_EQ(launch("clash://install-config?url=https%3A%2F%2Fsub.example.com%2Fapi&name=Linked"), std::optional<int>(0));
  auto import = shown("Subscriptions", true);
  ASSERT_TRUE(import && import->value("step", "") == "page") << "no import dialog";
  const std::string body = import->value("importDialog", "");
  EXPECT_NE(body.find("Linked"), std::string::npos) << body;
  EXPECT_NE(body.find("sub.example.com"), std::string::npos) << body;
  EXPECT_GT(import->value("importDialogHeight", 0), 100) << import->dump();
  std::this_thread::sleep_for(1s);  // the dialog's opening transition
  shot = screenshot(display->second, "deep-link-import.png");
  EXPECT_TRUE(shot.ok()) << shot.error();

  auto ended = client->wait_for(60s);
  ASSERT_TRUE(ended) << "the client did not exit";
  EXPECT_EQ(ended->code, 0);
}

// A port nobody listens on right now.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// IPv6 turned on from the settings page stays on after the client is started again: the saved
// record carries the mark that keeps the start-up from resetting it.
TEST(UiInClient, IpV6ChoiceFromTheSettingsPageSurvivesARestart) {
  if (std::string tool; tools_missing(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
  auto display = start_display();
  ASSERT_TRUE(display.ok()) << display.error();
  zv::TempDir dir("ui-ipv6-xvfb");
  const fs::path root = dir.path();
  const fs::path report = root / "report.jsonl";
  zv::SpawnOptions o;
  o.env = client_env(root, display->second, "ipv6_checks.js", report);
  // A free port, so the save's trial bind does not meet another program on the default one.
  const fs::path config = root / "config" / "dev.vesmark.client";
  fs::create_directories(config);
  const auto port = free_port();
  ASSERT_NE(port, 0);
  std::ofstream(config / "network-settings.json") << R"({"proxyPort":)" << port << R"(,"allowLan":false})";

  auto run = [&](const std::string& step) -> std::optional<zv::json> {
    auto client = zv::spawn({"dbus-run-session", "--", VESMARK_CLIENT_BIN}, o);
    if (!client) return std::nullopt;
    auto seen = reported(report, step, 120s);
    auto ended = client->wait_for(60s);
    if (!ended || ended->code != 0) return std::nullopt;
    return seen;
  };
  auto prepared = run("prepared");
  ASSERT_TRUE(prepared && prepared->value("step", "") == "prepared") << (prepared ? prepared->dump() : "preparing run did not end cleanly");
  auto saved = run("saved");
  ASSERT_TRUE(saved && saved->value("step", "") == "saved") << (saved ? saved->dump() : "first run did not end cleanly");
  EXPECT_EQ(saved->value("error", "x"), "");
  EXPECT_EQ(saved->at("native").at("tun").value("ipv6", false), true) << saved->dump();
  EXPECT_EQ(saved->at("native").at("proxyPort"), port);

  auto restarted = run("restarted");
  ASSERT_TRUE(restarted && restarted->value("step", "") == "restarted") << (restarted ? restarted->dump() : "second run did not end cleanly");
  EXPECT_EQ(restarted->at("native").at("tun").value("ipv6", false), true) << restarted->dump();
  EXPECT_TRUE(restarted->value("switchOn", false));
  EXPECT_FALSE(restarted->value("saveEnabled", true)) << "nothing differs from the saved settings";
}

}  // namespace
