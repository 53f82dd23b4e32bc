// The installed client under Xvfb, reached the way a browser reaches it: the staged tree's desktop entry
// sits in a temporary XDG data home, the desktop's handler cache is built from it, and xdg-open hands
// zorvantel:// and clash:// links to the entry's command. Those later launches pass their links to the
// running installed client and end; it opens the linked page, imports the subscription the clash link
// names through the installed converter, and connects through the installed core, both found beside it.
//
// Everything runs in a network and mount namespace made for the test, as the end-to-end interface test
// does: only loopback exists, and the system certificate bundle names the test's authority for this
// process tree only.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "install_support.hpp"
#include "tests/client/subscriptions/test_server.hpp"
#include "tests/client/ui/xvfb_support.hpp"

namespace {

using namespace ui_client_test;

std::string percent_encoded(const std::string& in) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : in) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The class part of WM_CLASS of the window with this title, from the window tree, whose rows read
// `0x... "title": ("name" "class")  geometry`.
std::optional<std::string> window_class(const std::string& display, const std::string& title) {
  auto tree = zv::run_command({"xwininfo", "-display", display, "-root", "-tree"}, 30s);
  if (!tree || !tree->status.success()) return std::nullopt;
  const std::string lead = "\"" + title + "\": (\"";
  auto at = tree->out.find(lead);
  if (at == std::string::npos) return std::nullopt;
  auto name_end = tree->out.find("\" \"", at + lead.size());
  if (name_end == std::string::npos) return std::nullopt;
  auto class_end = tree->out.find('"', name_end + 3);
  if (class_end == std::string::npos) return std::nullopt;
  return tree->out.substr(name_end + 3, class_end - name_end - 3);
}

// The executables of the running processes with this file name.
std::vector<fs::path> running(const std::string& name) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::error_code ec;
    fs::path exe = fs::read_symlink(e.path() / "exe", ec);
    if (!ec && exe.filename() == name) out.push_back(exe);
  }
  return out;
}

TEST(InstalledClient, DesktopLinksReachTheRunningClientWhichImportsTheLinkedSubscriptionAndConnects) {
  if (std::string tool; tools_missing(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
  for (const char* tool : {"xdg-open", "xdg-mime", "update-desktop-database", "xwininfo", "ss-server", "curl"}) {
    if (!tool_present(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
  }
  zv::TempDir dir("install-xvfb");
  const fs::path root = dir.path();
  subs_test::TestCa ca(root);
  {
    std::ofstream bundle(root / "bundle.pem");
    bundle << std::ifstream(kSystemBundle).rdbuf() << "\n" << std::ifstream(ca.ca_file()).rdbuf();
  }
  if (auto why = enter_namespaces(root / "bundle.pem")) GTEST_SKIP() << *why;

  auto tree = install_test::install_into(root / "staged");
  ASSERT_TRUE(tree.ok()) << tree.error();

  // The desktop as a person's session sees it: the installed command on PATH, the entry in the data
  // home with the handler cache a desktop builds from it, the installed icons among the data dirs.
  const fs::path report = root / "report.jsonl";
  auto env = client_env(root, "", "install_flow_checks.js", report);
  env["PATH"] = tree->bin().string() + ":" + env["PATH"];
  env["XDG_DATA_DIRS"] = tree->share().string() + ":/usr/share";
  env["GSETTINGS_BACKEND"] = "keyfile";
  const fs::path applications = fs::path(env["XDG_DATA_HOME"]) / "applications";
  fs::create_directories(applications);
  fs::copy_file(tree->desktop_entry(), applications / tree->desktop_entry().filename());
  auto cached = zv::run_command({"update-desktop-database", applications.string()}, 60s);
  ASSERT_TRUE(cached.ok() && cached->status.success()) << (cached ? cached->err : cached.error());
  zv::SpawnOptions tools;
  tools.env = env;
  for (const char* scheme : {"zorvantel", "clash", "clashmeta"}) {
    auto handler = zv::run_command({"xdg-mime", "query", "default", std::string("x-scheme-handler/") + scheme}, 30s,
                                   4 << 20, tools);
    ASSERT_TRUE(handler.ok()) << handler.error();
    EXPECT_EQ(handler->out, tree->desktop_entry().filename().string() + "\n") << scheme;
  }

  // The node and the subscription server.
  const std::uint16_t ss_port = free_port();
  const fs::path ss_log = root / "ss-server.log";
  auto ss = zv::spawn({"sh", "-c",
                       "exec ss-server -s 127.0.0.1 -p " + std::to_string(ss_port) +
                           " -k install-pass-word -m chacha20-ietf-poly1305 -v >'" + ss_log.string() + "' 2>&1"});
  ASSERT_TRUE(ss.ok()) << ss.error();
  for (auto until = std::chrono::steady_clock::now() + 30s; !accepts(ss_port) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(accepts(ss_port)) << "ss-server did not listen";
  subs_test::TestServer web;
  web.route("/page", [](const subs_test::Seen&) { return subs_test::Reply{200, {}, "through the installed core\n"}; });
  const std::string body = "ss://" + base64url("chacha20-ietf-poly1305:install-pass-word") + "@127.0.0.1:" +
                           std::to_string(ss_port) + "#Installed%20Node\n";
  subs_test::TestServer subscriptions(&ca);
  subscriptions.route("/sub", [&](const subs_test::Seen&) { return subs_test::Reply{200, {}, body}; });

  auto display = start_display();
  ASSERT_TRUE(display.ok()) << display.error();
  env["DISPLAY"] = display->second;
  tools.env = env;
  zv::SpawnOptions o;
  o.env = env;
  o.new_process_group = true;
  auto client = zv::spawn({"dbus-run-session", "--", "vesmark-client"}, o);
  ASSERT_TRUE(client.ok()) << client.error();
  GroupReaper reaper{client->pid()};

  auto revealed = reported(report, "revealed", 120s);
  ASSERT_TRUE(revealed && revealed->value("step", "") == "revealed") << (revealed ? revealed->dump() : "no report");
  EXPECT_EQ(revealed->value("title", ""), "Overview");

  // The entry's window class is the one the client's window carries, so docks group them together.
  auto keys = install_test::desktop_keys(tree->desktop_entry());
  EXPECT_EQ(window_class(display->second, "Zorvantel"), std::optional<std::string>(keys["StartupWMClass"]));

  // Each xdg-open runs the entry's command, which hands the link over and ends.
  auto open_link = [&](const std::string& link) {
    auto opened = zv::run_command({"xdg-open", link}, 120s, 4 << 20, tools);
    if (!opened) return std::string("xdg-open: ") + opened.error();
    return opened->status.success() ? std::string() : "xdg-open failed: " + opened->out + opened->err;
  };
  EXPECT_EQ(open_link("zorvantel://settings"), "");
  auto linked = reported(report, "linked-page", 120s);
  ASSERT_TRUE(linked && linked->value("step", "") == "linked-page") << (linked ? linked->dump() : "no linked page");

  const std::string sub_url = subscriptions.base("localhost") + "/sub?token=installed";
  EXPECT_EQ(open_link("clash://install-config?url=" + percent_encoded(sub_url) + "&name=Linked%20Install"), "");
  auto dialog = reported(report, "import-dialog", 120s);
  ASSERT_TRUE(dialog && dialog->value("step", "") == "import-dialog") << (dialog ? dialog->dump() : "no import dialog");
  const std::string text = dialog->value("body", "");
  EXPECT_NE(text.find("Linked Install"), std::string::npos) << text;
  EXPECT_NE(text.find("localhost"), std::string::npos) << text;
  auto shot = screenshot(display->second, "install-import-dialog.png");
  EXPECT_TRUE(shot.ok()) << shot.error();

  // The installed converter turned the download into the subscription's profile.
  auto imported = reported(report, "imported", 180s);
  ASSERT_TRUE(imported && imported->value("step", "") == "imported") << (imported ? imported->dump() : "no import");
  EXPECT_TRUE(imported->at("alerts").empty()) << imported->dump();
  ASSERT_EQ(imported->at("cards").size(), 1u) << imported->dump();
  EXPECT_NE(imported->at("cards")[0].get<std::string>().find("Linked Install"), std::string::npos) << imported->dump();
  EXPECT_EQ(subscriptions.seen().size(), 1u);

  // The installed core carries traffic through the node.
  auto connected = reported(report, "connected", 180s);
  ASSERT_TRUE(connected && connected->value("step", "") == "connected") << (connected ? connected->dump() : "no connect");
  ASSERT_EQ(connected->value("heading", ""), "Connected") << connected->dump();
  // The core that runs is the one installed beside the client.
  // (Other processes on the machine may run a core of their own; only ours lies in this test's tree.)
  const auto cores = running("vesmark-core");
  EXPECT_NE(std::find(cores.begin(), cores.end(), tree->programs() / "vesmark-core"), cores.end());
  std::uint16_t port = 0;
  for (const char* sub : {"config", "data"}) {
    for (const auto& entry : fs::recursive_directory_iterator(root / sub)) {
      if (entry.path().filename() != "config.json") continue;
      auto doc = zv::parse_json(install_test::read_text(entry.path()));
      if (doc && doc->is_object() && doc->contains("inbounds") && !(*doc)["inbounds"].empty())
        port = (*doc)["inbounds"][0].value("listen_port", 0);
    }
  }
  ASSERT_NE(port, 0) << "no profile with an inbound under " << root;
  auto fetched = zv::run_command({"curl", "-s", "--max-time", "20", "-x", "http://127.0.0.1:" + std::to_string(port),
                                  "http://127.0.0.1:" + std::to_string(web.port()) + "/page"},
                                 60s);
  ASSERT_TRUE(fetched.ok()) << fetched.error();
  EXPECT_EQ(fetched->out, "through the installed core\n") << fetched->err;
  EXPECT_NE(install_test::read_text(ss_log).find("127.0.0.1:" + std::to_string(web.port())), std::string::npos)
      << "ss-server never connected to the web server";

  // A last link tells the page the traffic is done; it disconnects and quits.
  EXPECT_EQ(open_link("zorvantel://nodes"), "");
  auto disconnected = reported(report, "disconnected", 120s);
  ASSERT_TRUE(disconnected && disconnected->value("step", "") == "disconnected")
      << (disconnected ? disconnected->dump() : "no disconnect");
  auto ended = client->wait_for(60s);
  ASSERT_TRUE(ended) << "the client did not exit";
  EXPECT_EQ(ended->code, 0);

}

}  // namespace
