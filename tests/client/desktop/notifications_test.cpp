// Desktop notifications through libnotify, observed on a notification server of the test's own on a
// private session bus. Debian's python3 runs the server: its dbus and gi modules are the packaged ones.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "common/process.hpp"
#include "src/desktop/notifier.hpp"
#include "tests/client/ui/xvfb_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The first line a child writes to its standard output.
std::optional<std::string> first_line(zv::Child& child) {
  std::string line;
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    pollfd p{child.stdout_fd(), POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char c = 0;
    if (::read(child.stdout_fd(), &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
  return std::nullopt;
}

TEST(DesktopNotifications, ReachTheSessionsNotificationServerAsSent) {
  if (!ui_client_test::tool_present("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
  auto probe = zv::run_command({"/usr/bin/python3", "-c", "import dbus, gi"}, 30s);
  if (!probe || !probe->status.success()) GTEST_SKIP() << "python3-dbus / python3-gi are not installed";

  zv::SpawnOptions capture;
  capture.capture_stdout = true;
  auto bus = zv::spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, capture);
  ASSERT_TRUE(bus) << bus.error();
  auto address = first_line(*bus);
  ASSERT_TRUE(address);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);

  notifications::DesktopNotifier notifier;
  // No server on the bus yet: the failure is libnotify's own text.
  auto nobody = notifier.show("title", "body");
  ASSERT_FALSE(nobody);
  EXPECT_FALSE(nobody.error().empty());

  fs::path out = fs::temp_directory_path() / ("zv-notifications-" + std::to_string(::getpid()));
  fs::remove(out);
  zv::SpawnOptions server_options = capture;
  server_options.env = std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", *address},
                                                          {"PATH", "/usr/bin:/bin"}};
  auto server = zv::spawn({"/usr/bin/python3", std::string(ZV_DESKTOP_FIXTURES) + "/notification_server.py", out.string()}, server_options);
  ASSERT_TRUE(server) << server.error();
  ASSERT_EQ(first_line(*server), "ready");

  const std::string body = "  Connected · 通知 <b>not markup</b>  ";
  ASSERT_TRUE(notifications::send(notifier, "Zorvantel", body));
  std::string line;
  for (auto until = std::chrono::steady_clock::now() + 20s; line.empty() && std::chrono::steady_clock::now() < until;) {
    std::ifstream in(out);
    std::getline(in, line);
    if (line.empty()) std::this_thread::sleep_for(50ms);
  }
  auto seen = zv::parse_json(line);
  ASSERT_TRUE(seen) << line;
  EXPECT_EQ((*seen)["summary"], "Zorvantel");
  EXPECT_EQ((*seen)["body"], body);  // untrimmed
  EXPECT_EQ((*seen)["icon"], "");
  EXPECT_EQ((*seen)["actions"], zv::json::array());
  EXPECT_EQ((*seen)["app"], "Zorvantel");
  fs::remove(out);
}

}  // namespace
