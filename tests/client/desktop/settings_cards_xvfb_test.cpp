// The settings page's shortcut and update cards in the real client under Xvfb: a combination recorded
// with the keyboard is saved and put into force natively; the check interval typed through the X server
// saves only a whole number of hours from 1 to 168 and otherwise returns to the stored one; a manual
// update check against a loopback
// HTTPS update server (the test's own certificate authority and signing key, named in the client's
// updater.json) offers the signed update, whose download the card follows to its end before the package,
// which does not match its signature, is refused. Screenshots of both cards are left for a person to
// look at.
#include <gtest/gtest.h>

#include <fstream>

#include "common/files.hpp"
#include "tests/client/desktop/update_signer.hpp"
#include "tests/client/subscriptions/test_server.hpp"
#include "tests/client/ui/xvfb_support.hpp"
#include "tests/client/private_network.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace ui_client_test;

TEST(SettingsCards, ShortcutAndUpdateCardsInTheRealClient) {
  if (std::string tool; tools_missing(tool)) GTEST_SKIP() << tool << " is not installed";
  if (!tool_present("xdotool")) GTEST_SKIP() << "xdotool is not installed (scripts/install-deps installs it)";
  auto display = start_display();
  ASSERT_TRUE(display) << display.error();
  // The client's web processes can still be writing their caches here as it exits: the scratch
  // directory goes quietly at the end rather than failing the test.
  zv::TempDir scratch("zv-settings-cards");
  const fs::path root = scratch.path();
  client_test::isolate_client_network(root / "data");

  update_test::Signer signer("\x11\x12\x13\x14\x15\x16\x17\x18");
  subs_test::TestCa ca(root);
  subs_test::TestServer server(&ca);
  const std::string base = "https://127.0.0.1:" + std::to_string(server.port());
  const std::string artifact = "not unpacked in this test";
  const std::string manifest =
      zv::json({{"version", "99.0.0"},
                {"notes", "Faster connects <b>and</b> fewer prompts"},
                {"platforms",
                 {{"linux-x86_64", {{"url", base + "/dl/zorvantel.tar.gz"}, {"signature", zv::base64_encode(signer.sign(artifact))}}},
                  {"linux-aarch64", {{"url", base + "/dl/zorvantel.tar.gz"}, {"signature", zv::base64_encode(signer.sign(artifact))}}}}}})
          .dump();
  server.route("/latest.json", subs_test::Reply{200, {}, manifest});
  server.route("/latest.json.minisig", subs_test::Reply{200, {}, signer.sign(manifest)});
  // Three MiB that are not the signed artifact: the download runs to its end, then is refused.
  server.route("/dl/zorvantel.tar.gz", subs_test::Reply{200, {}, std::string(3u << 20, 'z')});

  const fs::path report = root / "report.jsonl";
  zv::SpawnOptions o;
  o.env = client_env(root, display->second, std::string(ZV_DESKTOP_FIXTURES) + "/settings_cards_checks.js", report);
  const fs::path config = root / "config" / "dev.vesmark.client";
  fs::create_directories(config);
  std::ofstream(config / "updater.json") << zv::json({{"endpoints", {base + "/latest.json"}}, {"pubkey", signer.public_key()}}).dump();
  std::ofstream(root / "outside.json") << zv::json({{"caFile", ca.ca_file().string()}}).dump();
  (*o.env)["VESMARK_TEST_OUTSIDE"] = (root / "outside.json").string();
  // Stored settings without checks on the schedule: the server sees only the check the page asks for.
  fs::create_directories(root / "data" / "dev.vesmark.client");
  std::ofstream(root / "data" / "dev.vesmark.client" / "vesmark-settings.json")
      << zv::json({{"appUpdateSettings",
                    {{"automatic", false}, {"intervalHours", 6}, {"viaProxy", false}, {"endpoint", ""}, {"downloadBase", ""}}}})
             .dump();
  auto session = spawn_in_session({VESMARK_CLIENT_BIN}, o);
  ASSERT_TRUE(session) << session.error();
  zv::Child* client = &session->child;

  auto shortcuts = reported(report, "shortcuts-shown", 120s);
  ASSERT_TRUE(shortcuts) << "the page never reported";
  ASSERT_EQ(shortcuts->value("step", ""), "shortcuts-shown") << shortcuts->dump();
  EXPECT_EQ(shortcuts->value("recording", ""), "Press a key combination…") << shortcuts->dump();
  EXPECT_EQ(shortcuts->at("values"), zv::json({"Ctrl + Shift + A", "Ctrl + Shift + X", "Ctrl + Alt + J"}));
  EXPECT_EQ(shortcuts->value("statusText", ""), "Shortcuts are active");
  EXPECT_EQ(shortcuts->at("status").at("registered"), true);
  EXPECT_EQ(shortcuts->at("status").at("config").at("toggleRoute"), "Control+Alt+KeyJ");
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(screenshot(display->second, "settings-shortcuts.png"));

  // Each case typed into the focused field with the keyboard, then Tab: the commit.
  std::string windows;  // the client's visible windows when the keys last went, the first typed into
  for (const std::string typed : {"0", "169", "2.5", "", "12"}) {
    auto ready = reported_where(report, [&](const zv::json& r) {
      return r.value("step", "") == "interval-ready" && r.value("typed", "") == typed;
    }, 120s);
    ASSERT_TRUE(ready && ready->value("step", "") == "interval-ready")
        << (ready ? ready->dump() : "no field for " + typed) << "; windows: " << windows;
    // The pointer goes into the window too: without a window manager the X focus can follow the
    // pointer away from the window the keys were meant for.
    std::string keys = std::string(kClientWindow) + " && xdotool mousemove --window \"$w\" 5 5 windowfocus --sync \"$w\" "
                       "key --clearmodifiers ctrl+a BackSpace";
    if (!typed.empty()) keys += " && xdotool type --delay 80 '" + typed + "'";
    keys += " && xdotool key Tab";
    auto pressed = zv::run_command({"env", "DISPLAY=" + display->second, "sh", "-c", keys}, 60s);
    ASSERT_TRUE(pressed && pressed->status.success()) << (pressed ? pressed->out + pressed->err : pressed.error());
    windows = pressed->err;
  }
  auto intervals = reported(report, "intervals", 120s);
  ASSERT_TRUE(intervals && intervals->value("step", "") == "intervals") << (intervals ? intervals->dump() : "no intervals");
  EXPECT_EQ(intervals->at("intervals"),
            zv::json::parse(R"([{"typed":"0","shown":"6","stored":6,"status":null},
                                {"typed":"169","shown":"6","stored":6,"status":null},
                                {"typed":"2.5","shown":"6","stored":6,"status":null},
                                {"typed":"","shown":"6","stored":6,"status":null},
                                {"typed":"12","shown":"12","stored":12,"status":"Update settings saved"}])"));

  auto update = reported(report, "update-shown", 90s);
  ASSERT_TRUE(update) << "no update offer";
  ASSERT_EQ(update->value("step", ""), "update-shown") << update->dump();
  EXPECT_EQ(update->value("offer", ""), "Version 99.0.0 is available");
  EXPECT_EQ(update->value("notes", ""), "Faster connects <b>and</b> fewer prompts");  // shown as text
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(screenshot(display->second, "settings-update.png"));
  // Install: the card followed the download to its announced length, and the package that does not
  // match its signature was refused.
  auto download = reported(report, "update-download", 120s);
  ASSERT_TRUE(download) << "no download";
  ASSERT_EQ(download->value("step", ""), "update-download") << download->dump();
  const auto& shown = download->at("shown");
  ASSERT_FALSE(shown.empty()) << download->dump();
  EXPECT_EQ(shown.back().get<std::string>(), "Downloading the update · 3.0 MiB / 3.0 MiB") << download->dump();
  EXPECT_NE(download->value("card", "").find("the downloaded update was refused"), std::string::npos) << download->dump();
  // The manifest was fetched together with its signature, then the package.
  std::vector<std::string> targets;
  for (const auto& seen : server.seen()) targets.push_back(seen.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/latest.json", "/latest.json.minisig", "/dl/zorvantel.tar.gz"}));

  auto ended = client->wait_for(60s);
  ASSERT_TRUE(ended) << "the client did not exit";
  EXPECT_EQ(ended->code, 0);
}

}  // namespace
