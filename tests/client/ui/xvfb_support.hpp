// Running the real vesmark-client under Xvfb for the interface tests: a display the server picks itself,
// a private home per run with the page script and the report file, reading the script's reports, and
// screenshots of the display for a person to look at.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "tests/client/network_namespace.hpp"
#include "tests/client/state/test_support.hpp"
#include "tests/common/free_port.hpp"

namespace ui_client_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline bool tool_present(const std::string& tool) {
  auto r = zv::run_command({"sh", "-c", "command -v " + tool}, 10s);
  return r && r->status.success();
}

// Xvfb on a display number it chooses and writes to its standard output.
inline zv::Result<std::pair<zv::Child, std::string>> start_display() {
  zv::SpawnOptions o;
  o.capture_stdout = true;
  o.capture_stderr = true;
  auto server = zv::spawn(
      client_test::in_host_network({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x900x24", "-nolisten", "tcp"}), o);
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

inline std::optional<zv::json> reported(const fs::path& file, const std::string& step, std::chrono::seconds limit) {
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
inline std::optional<zv::json> reported_where(const fs::path& file, Match match, std::chrono::seconds limit) {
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
inline std::map<std::string, std::string> client_env(const fs::path& root, const std::string& display, const std::string& script,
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
  // The page gets the shared helpers first, then the test's own script, as one file.
  const fs::path own = script.find('/') == std::string::npos ? fs::path(UI_TEST_SOURCE_DIR) / script : fs::path(script);
  const fs::path injected = root / "page_checks.js";
  {
    std::ofstream out(injected, std::ios::trunc);
    out << std::ifstream(UI_CHECKS_PRELUDE).rdbuf() << "\n" << std::ifstream(own).rdbuf();
  }
  env["VESMARK_TEST_SCRIPT"] = injected.string();
  env["VESMARK_TEST_REPORT"] = report.string();
  return env;
}

// Ends every process of a group when the test ends early: a session bus left behind by a killed
// dbus-run-session would hold the test's output open.
struct GroupReaper {
  pid_t group = -1;
  GroupReaper() = default;
  explicit GroupReaper(pid_t g) : group(g) {}
  GroupReaper(GroupReaper&& other) noexcept : group(std::exchange(other.group, -1)) {}
  GroupReaper& operator=(GroupReaper&&) = delete;
  ~GroupReaper() {
    if (group > 0) ::kill(-group, SIGKILL);
  }
};

// `argv` (the client, or a program that starts it) in a D-Bus session and a process group of its own.
// What the session starts on demand outlives it (the accessibility bus launcher does, holding the
// test's output open so that the test never ends); the group ends all of it when the reaper goes.
struct SessionClient {
  zv::Child child;
  GroupReaper reaper;
};
inline zv::Result<SessionClient> spawn_in_session(std::vector<std::string> argv, zv::SpawnOptions o) {
  argv.insert(argv.begin(), {"dbus-run-session", "--"});
  o.new_process_group = true;
  auto child = zv::spawn(argv, o);
  if (!child) return std::move(child).take_error();
  const pid_t group = child->pid();
  return SessionClient{std::move(*child), GroupReaper{group}};
}

inline bool tools_missing(std::string& which) {
  for (const char* tool : {"Xvfb", "dbus-run-session", "import"}) {
    if (!tool_present(tool)) {
      which = tool;
      return true;
    }
  }
  return false;
}

inline zv::Status screenshot(const std::string& display, const std::string& name) {
  fs::path out = UI_TEST_OUTPUT_DIR;
  fs::create_directories(out);
  auto shot = zv::run_command({"import", "-display", display, "-window", "root", (out / name).string()}, 60s);
  if (!shot) return std::move(shot).take_error();
  if (!shot->status.success()) return zv::fail(shot->err);
  return {};
}

// A shell snippet that sets `w` to the first visible window of the client's class and prints each
// such window with its size, process and command line first, for a test to show when its keys went
// astray (seen on a loaded machine: a second client, relaunched with "--vesmark-recovered" while the
// first still ran, with a window of its own).
inline const char* const kClientWindow =
    "w=$(for c in $(xdotool search --onlyvisible --class vesmark-client); do "
    "eval $(xdotool getwindowgeometry --shell \"$c\"); p=$(xdotool getwindowpid \"$c\" 2>/dev/null); "
    "echo \"$c ${WIDTH}x${HEIGHT} pid $p: $(tr '\\0' ' ' < /proc/$p/cmdline 2>/dev/null | cut -c1-120)\"; "
    "done | tee /dev/stderr | head -n1 | cut -d' ' -f1)";

// The file chooser the client shows on `display`: the visible window that stands transient for another.
// Its own window list cannot tell it from the main window, which may map after the test first looks.
// Empty when none shows within `limit`.
inline std::string chooser_window(const std::string& display, std::chrono::seconds limit) {
  const std::string find =
      "for w in $(xdotool search --onlyvisible --name '.*'); do "
      "if xprop -id \"$w\" WM_TRANSIENT_FOR 2>/dev/null | grep -q 'window id'; then echo \"$w\"; fi; done";
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    auto found = zv::run_command({"env", "DISPLAY=" + display, "sh", "-c", find}, 30s);
    if (found && found->status.success() && !found->out.empty()) return found->out.substr(0, found->out.find('\n'));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  return {};
}

using test_ports::free_port;

inline constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// Why this test cannot make its namespaces here, or nothing when it now runs inside them with
// loopback up and the test authority trusted through the system bundle.
inline std::optional<std::string> enter_namespaces(const fs::path& bundle) {
  if (::geteuid() != 0) return "needs root for a network namespace";
  if (!tool_present("ip")) return "the ip tool (iproute2) is not installed";
  if (!fs::exists(kSystemBundle)) return std::string("no system certificate bundle at ") + kSystemBundle;
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return std::string("unshare failed: ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("cannot make mounts private: ") + std::strerror(errno);
  if (::mount(bundle.c_str(), kSystemBundle, nullptr, MS_BIND, nullptr) != 0)
    return std::string("cannot bind the bundle: ") + std::strerror(errno);
  auto up = zv::run_command({"ip", "link", "set", "lo", "up"}, 30s);
  if (!up || !up->status.success()) return "cannot bring loopback up in the namespace";
  return std::nullopt;
}

using test_support::accepts;

inline std::string base64url(const std::string& in) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned value = 0;
  int bits = -6;
  for (unsigned char c : in) {
    value = (value << 8) + c;
    bits += 8;
    for (; bits >= 0; bits -= 6) out += table[(value >> bits) & 0x3F];
  }
  if (bits > -6) out += table[((value << 8) >> (bits + 8)) & 0x3F];
  return out;
}

}  // namespace ui_client_test
