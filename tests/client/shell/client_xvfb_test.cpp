// The real vesmark-client under Xvfb with a session bus: the page loads from the embedded assets, a page
// script reaches the native side through the IPC transport, events reach the page, the permission check
// refuses, bad input is answered, later launches reach the first instance, and fatal start-up failures end
// with their text and status.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "tests/client/private_network.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool have(const char* tool) {
  auto r = zv::run_command({"sh", "-c", std::string("command -v ") + tool}, 10s);
  return r && r->status.success();
}

std::map<std::string, std::string> base_env(const fs::path& root) {
  std::map<std::string, std::string> env;
  for (const char* key : {"PATH", "LANG", "LC_ALL", "TZ"}) {
    if (const char* v = std::getenv(key)) env[key] = v;
  }
  env["HOME"] = (root / "home").string();
  env["XDG_DATA_HOME"] = (root / "data").string();
  env["XDG_CONFIG_HOME"] = (root / "config").string();
  env["XDG_CACHE_HOME"] = (root / "cache").string();
  env["XDG_RUNTIME_DIR"] = (root / "runtime").string();
  // System libraries under the web view keep some allocations to the end; our own leaks are covered
  // by the unit tests.
  env["ASAN_OPTIONS"] = "detect_leaks=0";
  env["NO_AT_BRIDGE"] = "1";
  env["GDK_BACKEND"] = "x11";
  env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
  fs::create_directories(root / "home");
  fs::create_directories(root / "runtime");
  ::chmod((root / "runtime").c_str(), 0700);
  return env;
}

// One Xvfb server on a display it picks itself.
class Xvfb {
 public:
  zv::Status start() {
    zv::SpawnOptions o;
    o.capture_stdout = true;
    o.capture_stderr = true;
    auto child = zv::spawn(
        client_test::in_host_network({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x900x24", "-nolisten", "tcp"}), o);
    if (!child) return std::move(child).take_error();
    server_ = std::move(*child);
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{server_.stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char c;
      if (::read(server_.stdout_fd(), &c, 1) != 1) break;
      if (c == '\n') {
        display_ = ":" + number;
        return {};
      }
      number += c;
    }
    return zv::fail("Xvfb did not report its display");
  }
  [[nodiscard]] const std::string& display() const { return display_; }

 private:
  zv::Child server_;
  std::string display_;
};

std::vector<zv::json> read_reports(const fs::path& file) {
  std::vector<zv::json> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (auto j = zv::parse_json(line)) out.push_back(std::move(*j));
  }
  return out;
}

std::optional<zv::json> wait_step(const fs::path& file, const std::string& step, std::chrono::seconds limit = 90s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    for (auto& r : read_reports(file)) {
      if (r.is_object() && r.value("step", "") == step) return r;
    }
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

class ClientUnderXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "dbus-run-session", "dbus-send", "import"}) {
      if (!have(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
    }
    auto modules = zv::run_command({"/usr/bin/python3", "-c", "import dbus, gi"}, std::chrono::seconds(30));
    if (!modules || !modules->status.success()) GTEST_SKIP() << "python3-dbus / python3-gi are not installed";
    client_test::isolate_client_network(dir_.path() / "data");
    ASSERT_TRUE(xvfb_.start().ok());
    env_ = base_env(dir_.path());
    env_["DISPLAY"] = xvfb_.display();
  }

  zv::Result<zv::Child> launch(std::vector<std::string> extra, const std::map<std::string, std::string>& env,
                               bool capture = false) {
    // A desktop with a tray: a watcher with a registered host owns its name before the client starts,
    // so that closing the window hides it.
    std::vector<std::string> argv{
        "dbus-run-session", "--", "sh", "-c",
        "/usr/bin/python3 '" + std::string(SHELL_TEST_SOURCE_DIR) + "/sni_host.py' & "
        "until dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner "
        "string:org.kde.StatusNotifierWatcher | grep -q true; do sleep 0.1; done; exec \"$0\" \"$@\"",
        VESMARK_CLIENT_BIN};
    argv.insert(argv.end(), extra.begin(), extra.end());
    zv::SpawnOptions o;
    o.env = env;
    o.capture_stderr = capture;
    return zv::spawn(argv, o);
  }

  zv::TempDir dir_{"client-xvfb"};
  Xvfb xvfb_;
  std::map<std::string, std::string> env_;
};

TEST_F(ClientUnderXvfb, PageReachesNativeSideAndLaterLaunchesReachFirstInstance) {
  fs::path report = dir_.path() / "report.jsonl";
  auto env = env_;
  env["VESMARK_TEST_SCRIPT"] = std::string(SHELL_TEST_SOURCE_DIR) + "/page_checks.js";
  env["VESMARK_TEST_REPORT"] = report.string();
  // A position saved by an earlier run is where the window appears again.
  fs::path config = dir_.path() / "config" / "dev.vesmark.client";
  fs::create_directories(config);
  std::ofstream(config / ".window-state.json") << R"({"main":{"x":37,"y":21}})";
  auto first = launch({}, env);
  ASSERT_TRUE(first.ok()) << first.error();

  auto loaded = wait_step(report, "loaded");
  ASSERT_TRUE(loaded) << "the page never reported";
  EXPECT_EQ(loaded->value("href", ""), "vesmark://localhost/index.html");
  EXPECT_EQ(loaded->value("transport", ""), "function");

  // connection_state answers the Snapshot: six members in order, the start-up line first in the ring.
  auto snap = wait_step(report, "snapshot");
  ASSERT_TRUE(snap);
  ASSERT_TRUE(snap->at("result").contains("ok")) << snap->dump();
  const zv::json& s = snap->at("result").at("ok");
  EXPECT_EQ(s.value("mode", ""), "system");
  EXPECT_EQ(s.value("phase", ""), "IDLE");
  EXPECT_EQ(s.value("message", ""), "native.noSubscriptionImported");
  ASSERT_TRUE(s.at("logs").is_array() && !s.at("logs").empty());
  std::string first_line = s.at("logs")[0].get<std::string>();
  EXPECT_EQ(first_line.substr(first_line.size() - std::string("  log.logRetention").size()), "  log.logRetention");
  EXPECT_EQ(s.value("blocked", true), false);
  EXPECT_EQ(s.value("guarded", true), false);

  // The permission check refuses with its exact text, for shell operations and application commands.
  auto acl_plugin = wait_step(report, "acl-plugin");
  ASSERT_TRUE(acl_plugin);
  EXPECT_EQ(acl_plugin->at("result").value("err", ""), "Command plugin:window|set_always_on_top not allowed by ACL");
  auto acl_app = wait_step(report, "acl-app");
  ASSERT_TRUE(acl_app);
  EXPECT_EQ(acl_app->at("result").value("err", ""), "Command detect_other_proxies not allowed by ACL");

  // Malformed messages are answered with an error, and the client keeps serving.
  const std::pair<const char*, const char*> bad[] = {
      {"raw-not-json", "invalid IPC message: [json.exception.parse_error"},
      {"raw-no-name", "invalid IPC message: missing command name"},
      {"raw-object", "invalid IPC message: expected a JSON text"},
      {"raw-huge", "invalid IPC message: larger than 67108864 bytes"},
  };
  for (auto& [step, text] : bad) {
    auto r = wait_step(report, step);
    ASSERT_TRUE(r) << step;
    EXPECT_EQ(r->at("result").value("err", "").rfind(text, 0), 0u) << step << ": " << r->dump();
  }
  auto after = wait_step(report, "after-bad-input");
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->at("result").contains("ok")) << after->dump();

  // The page reveals the hidden window; a pushed connection://state reaches its listener.
  auto visible = wait_step(report, "visible");
  ASSERT_TRUE(visible);
  EXPECT_EQ(visible->at("result").value("ok", false), true);
  auto position = wait_step(report, "position");
  ASSERT_TRUE(position);
  EXPECT_EQ(position->at("result").value("ok", zv::json()), zv::json({{"x", 37}, {"y", 21}})) << position->dump();
  auto current = wait_step(report, "current-links");
  ASSERT_TRUE(current);
  EXPECT_TRUE(current->at("result").contains("ok") && current->at("result").at("ok").is_null()) << current->dump();
  auto event = wait_step(report, "state-event");
  ASSERT_TRUE(event) << "connection://state never reached the page";
  EXPECT_EQ(event->at("snapshot").value("phase", ""), "IDLE");

  // A screenshot of the window for a person to look at.
  fs::path out = SHELL_TEST_OUTPUT_DIR;
  fs::create_directories(out);
  std::this_thread::sleep_for(1s);  // let the revealed window paint
  auto shot = zv::run_command({"import", "-display", xvfb_.display(), "-window", "root", (out / "client.png").string()}, 60s);
  ASSERT_TRUE(shot && shot->status.success()) << (shot ? shot->err : shot.error());
  EXPECT_GT(fs::file_size(out / "client.png"), 1000u);

  // Later launches with a deep link hand it to the running client and end with status 0. The page
  // hides the window after the first; the second brings it back.
  const std::string links[] = {"zorvantel://install-config?url=https%3A%2F%2Fsub.example%2Fa&name=x",
                               "clash://install-config?url=https%3A%2F%2Fsub.example%2Fb"};
  for (int i = 0; i < 2; ++i) {
    auto later = launch({links[i]}, env_);
    ASSERT_TRUE(later.ok());
    auto later_status = later->wait_for(60s);
    ASSERT_TRUE(later_status) << "the later launch did not end";
    EXPECT_EQ(later_status->code, 0);
    auto deep = wait_step(report, "deep-link-" + std::to_string(i + 1));
    ASSERT_TRUE(deep) << "the deep link never reached the page";
    EXPECT_EQ(deep->at("links"), zv::json::array({links[i]}));
    EXPECT_EQ(deep->at("visible").value("ok", false), true) << deep->dump();
    if (i == 0) {
      auto closed = wait_step(report, "closed");
      ASSERT_TRUE(closed);
      EXPECT_EQ(closed->at("visible").value("ok", true), false) << closed->dump();
      EXPECT_FALSE(first->try_wait().has_value());  // closing never ends the client
    }
  }

  // The page asks for a relaunch: this process ends normally and a new one starts that finds the
  // socket free and the page's storage kept.
  auto ended = first->wait_for(60s);
  ASSERT_TRUE(ended) << "the client did not exit";
  EXPECT_EQ(ended->code, 0);
  auto relaunched = wait_step(report, "relaunched");
  auto pid = wait_step(report, "pid");
  ASSERT_TRUE(relaunched && pid) << "the relaunched client never reported";
  EXPECT_EQ(relaunched->value("runs", 0), 1);
  pid_t again = pid->value("pid", 0);
  ASSERT_GT(again, 0);
  auto alive = [&] {
    std::ifstream stat("/proc/" + std::to_string(again) + "/stat");
    std::string pid_field, comm, state;
    return stat >> pid_field >> comm >> state && state != "Z";
  };
  for (int i = 0; i < 600 && alive(); ++i) std::this_thread::sleep_for(100ms);
  if (alive()) ::kill(again, SIGKILL);
  EXPECT_FALSE(alive()) << "the relaunched client did not exit";

  // Each run had its crash watchdog; both runs ended normally, so the watchdogs removed their markers and
  // wrote no crash log.
  auto markers_left = [&] {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(config))
      n += entry.path().filename().string().rfind("watchdog-", 0) == 0;
    return n;
  };
  for (int i = 0; i < 50 && markers_left() > 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(markers_left(), 0);
  EXPECT_FALSE(fs::exists(config / "crash-logs"));
  EXPECT_TRUE(fs::exists(config / "crash-restarts.json"));

  // The platform log holds the ring's lines at level info.
  std::ifstream log(dir_.path() / "data" / "dev.vesmark.client" / "logs" / "Zorvantel.log");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find("[vesmark_client][INFO] log.logRetention\n"), std::string::npos) << text.str();
}

TEST_F(ClientUnderXvfb, FileInPlaceOfConfigurationDirectoryIsFatal) {
  fs::create_directories(dir_.path() / "config");
  std::ofstream(dir_.path() / "config" / "dev.vesmark.client") << "not a directory";
  auto child = launch({}, env_, true);
  ASSERT_TRUE(child.ok());
  std::string err;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(child->stderr_fd(), buf, sizeof buf);
    if (n <= 0) break;
    err.append(buf, static_cast<size_t>(n));
  }
  auto status = child->wait_for(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 101);
  EXPECT_NE(err.find("desktop client failed to start: File exists (os error 17)\n"), std::string::npos) << err;
  // The data directory's steps ran before (the LAN directory exists); nothing is undone.
  EXPECT_TRUE(fs::is_directory(dir_.path() / "data" / "dev.vesmark.client" / "lan"));
}

// The watchdog mode of the real program ends at once with status 0 and builds no client (no display is
// needed); arguments it refuses leave no trace, a process id of 1 is reported in the crash log.
TEST(ClientCommandLine, WatchdogModeEndsAtOnceWithoutAnApplication) {
  zv::TempDir config("client-watchdog");
  const fs::path marker = config.path() / "watchdog-a1b2c3";
  fs::create_directory(marker);
  zv::SpawnOptions no_display;
  no_display.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}};
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--vesmark-watchdog", "1", "/tmp"},
           {"--vesmark-watchdog", "12", "/tmp", "/tmp"},
           {"--vesmark-watchdog", "x", marker.string(), config.path().string()},
           {"--vesmark-watchdog", "1", marker.string(), config.path().string(), "extra"}}) {
    std::vector<std::string> argv{VESMARK_CLIENT_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = zv::run_command(argv, 30s, 1 << 20, no_display);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status.code, 0) << args.size();
    EXPECT_EQ(r->err, "");
  }
  EXPECT_FALSE(fs::exists(config.path() / "crash-logs"));
  auto r = zv::run_command({VESMARK_CLIENT_BIN, "--vesmark-watchdog", "1", marker.string(), config.path().string()},
                           30s, 1 << 20, no_display);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status.code, 0);
  std::string log;
  for (const auto& entry : fs::directory_iterator(config.path() / "crash-logs")) {
    std::ifstream in(entry.path());
    log.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_NE(log.find("Client recovery failed: invalid watchdog arguments"), std::string::npos) << log;
}

}  // namespace
