// The settings page's shortcut and update cards in the real client under Xvfb: a combination recorded
// with the keyboard is saved and put into force natively; a manual update check against a loopback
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
  o.env = client_env(root, display->second, ZV_DESKTOP_FIXTURES "/settings_cards_checks.js", report);
  const fs::path config = root / "config" / "dev.vesmark.client";
  fs::create_directories(config);
  std::ofstream(config / "updater.json") << zv::json({{"endpoints", {base + "/latest.json"}}, {"pubkey", signer.public_key()}}).dump();
  std::ofstream(root / "outside.json") << zv::json({{"caFile", ca.ca_file().string()}}).dump();
  (*o.env)["VESMARK_TEST_OUTSIDE"] = (root / "outside.json").string();
  auto client = zv::spawn({"dbus-run-session", "--", VESMARK_CLIENT_BIN}, o);
  ASSERT_TRUE(client) << client.error();

  auto shortcuts = reported(report, "shortcuts-shown", 120s);
  ASSERT_TRUE(shortcuts) << "the page never reported";
  ASSERT_EQ(shortcuts->value("step", ""), "shortcuts-shown") << shortcuts->dump();
  EXPECT_EQ(shortcuts->value("recording", ""), "Press a key combination…");
  EXPECT_EQ(shortcuts->at("values"), zv::json({"Ctrl + Shift + A", "Ctrl + Shift + X", "Ctrl + Alt + J"}));
  EXPECT_EQ(shortcuts->value("statusText", ""), "Shortcuts are active");
  EXPECT_EQ(shortcuts->at("status").at("registered"), true);
  EXPECT_EQ(shortcuts->at("status").at("config").at("toggleRoute"), "Control+Alt+KeyJ");
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(screenshot(display->second, "settings-shortcuts.png"));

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
