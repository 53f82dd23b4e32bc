// The built interface inside the real vesmark-client under Xvfb: its boot brings it in step with the
// native side and reveals the hidden window itself; the home page and the logs page show the native
// state; later launches with a link make the first instance open the linked page; the subscription
// editor pastes from the display's clipboard; `make run` without a display says where the window is; the
// English texts show as worded.
// Screenshots of the window are left for a person to look at.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "xvfb_support.hpp"
#include "tests/client/private_network.hpp"

namespace {

using namespace ui_client_test;

TEST(UiInClient, BootRevealsTheWindowWithTheHomePage) {
  if (std::string tool; tools_missing(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
  auto display = start_display();
  ASSERT_TRUE(display.ok()) << display.error();
  zv::TempDir dir("ui-boot-xvfb");
  const fs::path root = dir.path();
  client_test::isolate_client_network(root / "data");
  const fs::path report = root / "report.jsonl";
  zv::SpawnOptions o;
  o.env = client_env(root, display->second, "boot_checks.js", report);
  auto client = spawn_in_session({VESMARK_CLIENT_BIN}, o);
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

  auto assets = reported(report, "assets", 30s);
  ASSERT_TRUE(assets && assets->value("step", "") == "assets") << (assets ? assets->dump() : "no report");
  EXPECT_EQ(assets->value("speedType", ""), "text/html") << assets->dump();
  EXPECT_EQ(assets->value("speedRows", 0), 2) << assets->dump();
  EXPECT_TRUE(assets->value("speedDrag", false)) << assets->dump();
  EXPECT_NE(assets->value("speedScript", "").find("assets/speed-"), std::string::npos) << assets->dump();
  EXPECT_EQ(assets->value("speedScriptType", ""), "text/javascript") << assets->dump();
  EXPECT_TRUE(assets->value("speedScriptReadsTraffic", false)) << assets->dump();
  EXPECT_EQ(assets->value("iconType", ""), "image/png") << assets->dump();
  EXPECT_EQ(assets->value("iconSignature", ""), "PNG") << assets->dump();
  EXPECT_EQ(assets->at("iconSize"), zv::json::array({1024, 1024})) << assets->dump();
  EXPECT_EQ(assets->value("iconLink", ""), "./favicon.png") << assets->dump();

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

  auto ended = client->child.wait_for(60s);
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
  client_test::isolate_client_network(root / "data");
  const fs::path report = root / "report.jsonl";
  zv::SpawnOptions o;
  o.env = client_env(root, display->second, "deep_link_checks.js", report);
  auto client = spawn_in_session({VESMARK_CLIENT_BIN}, o);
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

  auto ended = client->child.wait_for(60s);
  ASSERT_TRUE(ended) << "the client did not exit";
  EXPECT_EQ(ended->code, 0);
}

// The subscription editor's Paste button takes the text from the display's clipboard, which another
// program (xclip) owns.
TEST(UiInClient, PasteButtonTakesTheClipboardText) {
  if (std::string tool; tools_missing(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
  if (!tool_present("xclip")) GTEST_SKIP() << "xclip is not installed (scripts/install-deps installs it)";
  auto display = start_display();
  ASSERT_TRUE(display.ok()) << display.error();
  zv::TempDir dir("ui-paste-xvfb");
  const fs::path root = dir.path();
  client_test::isolate_client_network(root / "data");
  const fs::path report = root / "report.jsonl";
  zv::SpawnOptions o;
  o.env = client_env(root, display->second, "clipboard_checks.js", report);
  const fs::path config = root / "config" / "dev.vesmark.client";
  fs::create_directories(config);
  const std::string profile = R"({"outbounds":[{"type":"direct","tag":"direct"}]})";
  zv::json list = zv::json::array({{{"id", "sub-1"}, {"name", "Pasted Lab"}, {"url", ""}, {"raw", profile},
                                    {"sourceRaw", profile}, {"updatedAt", "2026-12-01T00:00:00Z"}}});
  std::ofstream(config / "subscriptions.json") << list.dump();

  const std::string clip = "{\"outbounds\":[{\"type\":\"block\",\"tag\":\"from the clipboard · 剪贴板\"}]}";
  std::ofstream(root / "clip.txt") << clip;
  zv::SpawnOptions x;
  x.env = std::map<std::string, std::string>{{"DISPLAY", display->second}, {"PATH", o.env->at("PATH")}};
  x.null_output = true;
  // -quiet keeps xclip in the foreground, so the handle ends it with the test.
  auto owner = zv::spawn({"xclip", "-quiet", "-selection", "clipboard", "-i", (root / "clip.txt").string()}, x);
  ASSERT_TRUE(owner.ok()) << owner.error();
  bool owned = false;
  for (int i = 0; i < 100 && !owned; ++i) {
    auto out = zv::run_command({"env", "DISPLAY=" + display->second, "xclip", "-o", "-selection", "clipboard"}, 10s);
    owned = out && out->status.success() && out->out == clip;
    if (!owned) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(owned) << "xclip never held the clipboard";

  auto client = spawn_in_session({VESMARK_CLIENT_BIN}, o);
  ASSERT_TRUE(client.ok()) << client.error();
  auto pasted = reported(report, "pasted", 120s);
  ASSERT_TRUE(pasted) << "the page never reported";
  ASSERT_EQ(pasted->value("step", ""), "pasted") << pasted->dump();
  EXPECT_EQ(pasted->value("before", ""), profile);
  EXPECT_EQ(pasted->value("after", ""), clip);
  ASSERT_TRUE(reported(report, "ready", 30s));
  auto shot = screenshot(display->second, "paste.png");
  EXPECT_TRUE(shot.ok()) << shot.error();
  auto ended = client->child.wait_for(60s);
  ASSERT_TRUE(ended) << "the client did not exit";
  EXPECT_EQ(ended->code, 0);
}

// The English texts as the design words them, in the real client: the sidebar, the failed exit check
// of the home page, the network page's sections and scoring note, its TUN protections and the
// question before the proxy handling changes. Each place is left on screen for a screenshot.
TEST(UiInClient, EnglishTextsAsWordedShowInTheRealClient) {
  if (std::string tool; tools_missing(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
  auto display = start_display();
  ASSERT_TRUE(display.ok()) << display.error();
  zv::TempDir dir("ui-texts-xvfb");
  const fs::path root = dir.path();
  client_test::isolate_client_network(root / "data");
  const fs::path report = root / "report.jsonl";
  zv::SpawnOptions o;
  o.env = client_env(root, display->second, "texts_checks.js", report);
  {
    auto client = spawn_in_session({VESMARK_CLIENT_BIN}, o);
    ASSERT_TRUE(client.ok()) << client.error();
    auto prepared = reported(report, "prepared", 120s);
    ASSERT_TRUE(prepared && prepared->value("step", "") == "prepared") << (prepared ? prepared->dump() : "no report");
    auto ended = client->child.wait_for(60s);
    ASSERT_TRUE(ended && ended->code == 0) << "the preparing run did not end cleanly";
  }
  auto client = spawn_in_session({VESMARK_CLIENT_BIN}, o);
  ASSERT_TRUE(client.ok()) << client.error();
  auto shoot = [&](const char* name) {
    auto shot = screenshot(display->second, name);
    EXPECT_TRUE(shot.ok()) << shot.error();
  };

  auto home = reported(report, "home", 120s);
  ASSERT_TRUE(home && home->value("step", "") == "home") << (home ? home->dump() : "no report");
  EXPECT_EQ(home->at("navLabels"), zv::json::array({"Overview", "Nodes", "Subscriptions", "Connections", "Logs",
                                                    "Network", "LAN", "Settings"}));
  EXPECT_EQ(home->value("exitError", ""), "Unable to check exit IP. Try again later.");
  shoot("texts-home.png");

  auto quality = reported(report, "quality", 60s);
  ASSERT_TRUE(quality && quality->value("step", "") == "quality") << (quality ? quality->dump() : "no report");
  EXPECT_EQ(quality->at("sections"), zv::json::array({"Network quality", "Network security"}));
  EXPECT_EQ(quality->value("scoreNote", ""),
            "Network quality = request success rate × (50% latency points + 30 + 20% jitter points). Latency points "
            "= max(0, 100 − ms/10); jitter points = max(0, 100 − ms/2). Scored after 3 HTTP probes in this run; no "
            "valid responses score 0, and unknown jitter earns no points. This is a short observation, not a "
            "long-term stability assessment. Service availability, speed, privacy and IP reputation are separate "
            "and do not affect this score.");
  shoot("texts-network-quality.png");

  auto security = reported(report, "security", 60s);
  ASSERT_TRUE(security && security->value("step", "") == "security") << (security ? security->dump() : "no report");
  EXPECT_EQ(security->value("ipv6Label", ""), "Resolve IPv6 addresses");
  EXPECT_NE(security->value("dns", "").find("Fake-IP"), std::string::npos) << security->dump();
  shoot("texts-network-security.png");

  auto confirm = reported(report, "confirm", 60s);
  ASSERT_TRUE(confirm && confirm->value("step", "") == "confirm") << (confirm ? confirm->dump() : "no report");
  EXPECT_EQ(confirm->value("title", ""), "Change proxy handling?");
  shoot("texts-confirm.png");

  auto ended = client->child.wait_for(60s);
  ASSERT_TRUE(ended) << "the client did not exit";
  EXPECT_EQ(ended->code, 0);
}

// IPv6 turned on from the settings page stays on after the client is started again: the saved
// record carries the mark that keeps the start-up from resetting it.
TEST(UiInClient, IpV6ChoiceFromTheSettingsPageSurvivesARestart) {
  if (std::string tool; tools_missing(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
  auto display = start_display();
  ASSERT_TRUE(display.ok()) << display.error();
  zv::TempDir dir("ui-ipv6-xvfb");
  const fs::path root = dir.path();
  client_test::isolate_client_network(root / "data");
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
    auto client = spawn_in_session({VESMARK_CLIENT_BIN}, o);
    if (!client) return std::nullopt;
    auto seen = reported(report, step, 120s);
    auto ended = client->child.wait_for(60s);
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

// `make run` on a machine without a display (scripts/run-main with the build folder): the client opens
// on a virtual display, and one line on standard error names it and a command that shows it.
TEST(UiInClient, RunWithoutDisplaySaysWhichVirtualDisplayShowsTheWindow) {
  if (std::string tool; tools_missing(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
  if (!tool_present("xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed (scripts/install-deps installs it)";
  zv::TempDir dir("ui-run-main");
  const fs::path root = dir.path();
  client_test::isolate_client_network(root / "data");
  const fs::path report = root / "report.jsonl";
  const fs::path said = root / "run-main.out";
  zv::SpawnOptions o;
  o.env = client_env(root, "", "run_main_checks.js", report);
  o.env->erase("DISPLAY");
  o.new_process_group = true;
  const int out = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  o.output_fd = out;
  auto client = zv::spawn({std::string(ZV_SOURCE_DIR) + "/scripts/run-main", ZV_BUILD_DIR}, o);
  ::close(out);
  ASSERT_TRUE(client.ok()) << client.error();

  auto revealed = reported(report, "revealed", 120s);
  ASSERT_TRUE(revealed && revealed->value("step", "") == "revealed") << (revealed ? revealed->dump() : "the page never reported");
  EXPECT_EQ(revealed->value("visible", false), true);
  EXPECT_EQ(revealed->value("heading", ""), "Disconnected");
  // The About card shows the version the build was made with.
  auto about = reported(report, "about", 30s);
  ASSERT_TRUE(about && about->value("step", "") == "about") << (about ? about->dump() : "no About card");
  EXPECT_EQ(about->value("version", ""), std::string("Current version ") + ZV_PROJECT_VERSION) << about->dump();
  ASSERT_TRUE(reported(report, "ready", 30s));

  std::string line;
  {
    std::ifstream in(said);
    for (std::string l; std::getline(in, l);) {
      if (l.rfind("No display:", 0) == 0) line = l;
    }
  }
  ASSERT_FALSE(line.empty()) << "no line about the display in:\n" << std::ifstream(said).rdbuf();
  EXPECT_NE(line.find("virtual display :"), std::string::npos) << line;
  const auto run = line.find("run: ");
  ASSERT_NE(run, std::string::npos) << line;
  // The command as written, from a shell without a display of its own, takes a picture of the window.
  zv::SpawnOptions here;
  here.cwd = root;
  here.env = std::map<std::string, std::string>{{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}};
  auto shot = zv::run_command({"sh", "-c", line.substr(run + 5)}, 60s, 4 << 20, here);
  ASSERT_TRUE(shot.ok()) << shot.error();
  EXPECT_TRUE(shot->status.success()) << shot->err;
  ASSERT_TRUE(fs::exists(root / "shot.png")) << line;
  auto size = zv::run_command({"identify", "-format", "%w %h", (root / "shot.png").string()}, 60s);
  ASSERT_TRUE(size.ok()) << size.error();
  EXPECT_EQ(size->out, "1280 900") << "the whole window fits on the virtual screen";
  fs::create_directories(UI_TEST_OUTPUT_DIR);
  fs::copy_file(root / "shot.png", fs::path(UI_TEST_OUTPUT_DIR) / "run-without-display.png",
                fs::copy_options::overwrite_existing);

  auto ended = client->wait_for(60s);
  ASSERT_TRUE(ended) << "the client did not exit";
  EXPECT_EQ(ended->code, 0);
}

}  // namespace
