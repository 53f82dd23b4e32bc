// The logs page's export in the real client under Xvfb: Export opens the desktop's save dialog, which
// the test answers through the X server as a person would; the file then holds the shown lines and the
// page says it was exported.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "common/files.hpp"
#include "tests/client/private_network.hpp"
#include "tests/client/ui/xvfb_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace ui_client_test;

TEST(LogsExport, TheSaveDialogsChoiceHoldsTheShownLines) {
  if (std::string tool; tools_missing(tool)) GTEST_SKIP() << tool << " is not installed";
  if (!tool_present("xdotool")) GTEST_SKIP() << "xdotool is not installed (scripts/install-deps installs it)";
  auto display = start_display();
  ASSERT_TRUE(display) << display.error();
  zv::TempDir scratch("zv-logs-export");
  const fs::path root = scratch.path();
  client_test::isolate_client_network(root / "data");
  const fs::path report = root / "report.jsonl";
  zv::SpawnOptions o;
  o.env = client_env(root, display->second, std::string(ZV_DESKTOP_FIXTURES) + "/logs_export_checks.js", report);
  o.new_process_group = true;
  auto client = zv::spawn({"dbus-run-session", "--", VESMARK_CLIENT_BIN}, o);
  ASSERT_TRUE(client) << client.error();
  GroupReaper reaper{client->pid()};

  auto exporting = reported(report, "exporting", 120s);
  ASSERT_TRUE(exporting && exporting->value("step", "") == "exporting") << (exporting ? exporting->dump() : "no export");
  // The dialog is the client's window that stands transient for the main one; the path is typed over
  // its name. A dialog still mapping its entry can miss the keys: then they are typed again.
  const fs::path saved = root / "home" / "exported.log";
  bool answered = false;
  for (auto until = std::chrono::steady_clock::now() + 90s; !answered && std::chrono::steady_clock::now() < until;) {
    const std::string dialog = chooser_window(display->second, 10s);
    if (dialog.empty()) continue;
    auto typed = zv::run_command({"env", "DISPLAY=" + display->second, "xdotool", "windowfocus", "--sync", dialog, "key",
                                  "ctrl+a", "type", "--delay", "20", saved.string()},
                                 60s);
    ASSERT_TRUE(typed.ok() && typed->status.success()) << (typed ? typed->err : typed.error());
    auto enter = zv::run_command({"env", "DISPLAY=" + display->second, "xdotool", "key", "Return"}, 30s);
    ASSERT_TRUE(enter.ok() && enter->status.success()) << (enter ? enter->err : enter.error());
    for (auto settle = std::chrono::steady_clock::now() + 5s; !answered && std::chrono::steady_clock::now() < settle;) {
      answered = fs::exists(saved) || reported(report, "exported", 0s).has_value();
      if (!answered) std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_TRUE(answered) << "the save dialog never took the path";

  auto exported = reported(report, "exported", 120s);
  ASSERT_TRUE(exported && exported->value("step", "") == "exported") << (exported ? exported->dump() : "no feedback");
  EXPECT_EQ(exported->value("feedback", ""), "Logs exported");
  auto read = zv::read_file_limited(saved, 8 << 20);
  const std::string text = read ? *read : std::string();
  ASSERT_FALSE(text.empty()) << "nothing at " << saved;
  EXPECT_EQ(text.back(), '\n');
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_EQ(lines.size(), exported->value("count", 0u)) << text;
  // The rows on screen (the view follows the newest) are lines of the file, in the same order.
  std::size_t from = 0;
  for (const auto& row : exported->at("rows")) {
    auto at = std::find(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end(), row.get<std::string>());
    ASSERT_NE(at, lines.end()) << row << " not in\n" << text;
    from = static_cast<std::size_t>(at - lines.begin()) + 1;
  }

  auto ended = client->wait_for(60s);
  ASSERT_TRUE(ended) << "the client did not exit";
  EXPECT_EQ(ended->code, 0);
}

}  // namespace
