// The installed client updating itself under Xvfb. This build is installed as `make install` does, into
// a prefix of the test's own; a loopback HTTPS release server (the test's certificate authority and
// signing key, named in the client's updater.json) offers a package of the installation tree whose
// client carries a mark of its own. Connected through a shadowsocks node, with checks through the proxy
// on, the client fetches the offer and the package through its local proxy, shows the download, installs
// over the installation, relaunches the new program and reconnects by itself; closing its window then
// ends it, since no tray host could show the icon. An installation under a prefix the user cannot write
// (read-only for the client) is updated the same way through the privilege prompt (a fake pkexec that
// runs the installation's helper as root would) once the user agreed; declined, or with the prompt
// dismissed, it stays as it was with a message saying so. Without a prompt the offer is refused before
// the download with a message that names the prefix, and Ctrl+Q ends the client.
//
// Everything runs in a network and mount namespace made for the test: only loopback exists, and the
// system certificate bundle names the test's authority for this process tree only.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "install_support.hpp"
#include "tests/client/desktop/update_signer.hpp"
#include "tests/client/subscriptions/test_server.hpp"
#include "tests/client/ui/xvfb_support.hpp"

namespace {

using namespace ui_client_test;

constexpr const char* kMark = "\nzorvantel update 99.0.0\n";

// `path` with size and content digest of every file below it, for "left as it was".
std::string listing(const fs::path& root) {
  std::vector<std::string> rows;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) rows.push_back(rel + " -> " + fs::read_symlink(it->path()).string());
    else if (it->is_regular_file()) rows.push_back(rel + " " + std::to_string(it->file_size()));
    else rows.push_back(rel + "/");
  }
  std::sort(rows.begin(), rows.end());
  std::string out;
  for (const auto& r : rows) out += r + "\n";
  return out;
}

bool ends_with_mark(const fs::path& file) {
  const std::string mark = kMark;
  std::ifstream in(file, std::ios::binary);
  in.seekg(-static_cast<std::streamoff>(mark.size()), std::ios::end);
  std::string tail(mark.size(), '\0');
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  return in && tail == mark;
}

// A session bus without a StatusNotifier watcher, as on a desktop without a tray: it outlives the
// client's relaunch, which a dbus-run-session around the first process would not.
struct SessionBus {
  zv::Child daemon;
  std::string address;
};
zv::Result<SessionBus> start_bus(const fs::path& dir) {
  const fs::path socket = dir / "bus";
  auto daemon = zv::spawn({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + socket.string()});
  if (!daemon) return std::move(daemon).take_error();
  for (auto until = std::chrono::steady_clock::now() + 30s; !fs::exists(socket);) {
    if (std::chrono::steady_clock::now() > until) return zv::fail("the session bus did not start");
    std::this_thread::sleep_for(50ms);
  }
  return SessionBus{std::move(*daemon), "unix:path=" + socket.string()};
}

// The relaunched client is not our child but our orphan grandchild (the test is the subreaper):
// waits for it to end and gives its exit code.
std::optional<int> reap(pid_t pid, std::chrono::seconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    int status = 0;
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (got < 0 && errno == ECHILD && ::kill(pid, 0) != 0) return std::nullopt;
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

class InstalledUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string tool; tools_missing(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
    for (const char* tool : {"dbus-daemon", "ss-server", "xdotool", "tar", "gzip"})
      if (!install_test::tool_present(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
    root_ = dir_.path();
    ca_ = std::make_unique<subs_test::TestCa>(root_);
    {
      std::ofstream bundle(root_ / "bundle.pem");
      bundle << std::ifstream(kSystemBundle).rdbuf() << "\n" << std::ifstream(ca_->ca_file()).rdbuf();
    }
    if (auto why = enter_namespaces(root_ / "bundle.pem")) GTEST_SKIP() << *why;
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    release_ = std::make_unique<subs_test::TestServer>(ca_.get());
    report_ = root_ / "report.jsonl";
  }

  // What the test mounted goes before its folder does (a read-only prefix could not be removed, and the
  // installation is large): the client's group first, then the mounts, newest first.
  void TearDown() override {
    reaper_.reset();
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }

  // The card's first refusal says the user cannot change `prefix`, and no package was fetched.
  void expect_refused_unfetched(const fs::path& prefix) {
    auto refused = reported(report_, "refused", 240s);
    ASSERT_TRUE(refused && refused->value("step", "") == "refused") << (refused ? refused->dump() : "no report");
    EXPECT_EQ(refused->value("status", ""),
              "Your user cannot change the installation in " + prefix.string() +
                  ". Install this update with the system's package manager, or as an administrator.");
    EXPECT_EQ(release_targets(), (std::vector<std::string>{"/latest.json", "/latest.json.minisig"}));
  }

  // Ctrl+Q typed into the client's window; it must end the first client with success.
  void quit_with_ctrl_q() {
    auto typed = zv::run_command({"sh", "-c", "w=$(xdotool search --onlyvisible --class vesmark-client | head -n1) && "
                                              "xdotool windowfocus --sync \"$w\" key --clearmodifiers ctrl+q"},
                                 60s, 1 << 20, [&] {
                                   zv::SpawnOptions x;
                                   x.env = install_test::current_env();
                                   (*x.env)["DISPLAY"] = display_->second;
                                   return x;
                                 }());
    ASSERT_TRUE(typed.ok() && typed->status.success()) << (typed ? typed->out + typed->err : typed.error());
    auto ended = client_->wait_for(60s);
    ASSERT_TRUE(ended) << "Ctrl+Q did not end the client";
    EXPECT_EQ(ended->code, 0);
  }

  // `make install PREFIX=<prefix>` of this build.
  void install(const fs::path& prefix) {
    install_test::ManifestLock lock;
    auto done = zv::run_command({"cmake", "--install", ZV_BUILD_DIR, "--prefix", prefix.string()}, 300s);
    ASSERT_TRUE(done.ok()) << done.error();
    ASSERT_TRUE(done->status.success()) << done->out << done->err;
  }

  // The release: the installed client with the mark appended and a release note file, packed as an
  // update of the installation tree, signed, and offered as version 99.0.0.
  void publish(const fs::path& prefix) {
    const fs::path tree = root_ / "release";
    const fs::path client = fs::path(ZV_INSTALL_PROGRAM_DIR) / "vesmark-client";
    fs::create_directories((tree / client).parent_path());
    fs::create_directories(tree / "share/zorvantel");
    fs::copy_file(prefix / client, tree / client);
    std::ofstream(tree / client, std::ios::app | std::ios::binary) << kMark;
    std::ofstream(tree / "share/zorvantel/RELEASE") << "99.0.0\n";
    const fs::path packed = root_ / "zorvantel_99.0.0.tar.gz";
    auto tar = zv::run_command({"sh", "-c", "tar -C '" + tree.string() + "' -cf - " + fs::path(ZV_INSTALL_PROGRAM_DIR).begin()->string() +
                                                " share | gzip -1 > '" + packed.string() + "'"},
                               300s);
    ASSERT_TRUE(tar.ok() && tar->status.success()) << (tar ? tar->err : tar.error());
    artifact_ = install_test::read_text(packed);
    const std::string url = release_->base() + "/dl/zorvantel_99.0.0.tar.gz";
    zv::json entry = {{"url", url}, {"signature", zv::base64_encode(signer_.sign(artifact_))}};
    const std::string manifest =
        zv::json({{"version", "99.0.0"}, {"notes", "The marked build"}, {"platforms", {{"linux-x86_64", entry}, {"linux-aarch64", entry}}}})
            .dump();
    release_->route("/latest.json", subs_test::Reply{200, {}, manifest});
    release_->route("/latest.json.minisig", subs_test::Reply{200, {}, signer_.sign(manifest)});
    release_->route("/dl/zorvantel_99.0.0.tar.gz", subs_test::Reply{200, {}, artifact_});
  }

  // Starts the installed client under a display of its own and a tray-less session bus; the script
  // gets `params` in front of it.
  void launch(const fs::path& prefix, const zv::json& params) {
    auto display = start_display();
    ASSERT_TRUE(display.ok()) << display.error();
    display_ = std::move(*display);
    auto bus = start_bus(root_);
    ASSERT_TRUE(bus.ok()) << bus.error();
    bus_ = std::move(*bus);
    zv::SpawnOptions o;
    o.env = client_environment(display_->second, params);
    (*o.env)["DBUS_SESSION_BUS_ADDRESS"] = bus_->address;
    o.new_process_group = true;
    auto client = zv::spawn({(prefix / "bin/vesmark-client").string()}, o);
    ASSERT_TRUE(client.ok()) << client.error();
    client_ = std::move(*client);
    reaper_ = std::make_unique<GroupReaper>();  // not a copy: a reaper ends the group as it goes
    reaper_->group = client_->pid();
  }

  void update_through_the_proxy(const fs::path& prefix, bool system);

  std::map<std::string, std::string> client_environment(const std::string& display, const zv::json& params) {
    const fs::path script = root_ / "update_flow.js";
    {
      std::ofstream out(script);
      out << "const params = " << params.dump() << ";\n" << std::ifstream(std::string(UI_TEST_SOURCE_DIR) + "/update_flow_checks.js").rdbuf();
    }
    auto env = client_env(root_, display, script.string(), report_);
    const fs::path config = root_ / "config" / "dev.vesmark.client";
    fs::create_directories(config);
    std::ofstream(config / "updater.json") << zv::json({{"endpoints", {release_->base() + "/latest.json"}}, {"pubkey", signer_.public_key()}}).dump();
    std::ofstream(root_ / "outside.json") << zv::json({{"caFile", ca_->ca_file().string()}}).dump();
    env["VESMARK_TEST_OUTSIDE"] = (root_ / "outside.json").string();
    env["GSETTINGS_BACKEND"] = "keyfile";
    // No checks on the schedule: the release server sees only the ones the page asks for.
    const fs::path data = root_ / "data" / "dev.vesmark.client";
    fs::create_directories(data);
    std::ofstream(data / "vesmark-settings.json")
        << zv::json({{"appUpdateSettings",
                      {{"automatic", false}, {"intervalHours", 6}, {"viaProxy", false}, {"endpoint", ""}, {"downloadBase", ""}}}})
               .dump();
    return env;
  }

  // This build installed under `prefix`, its update published, and the prefix made a system one.
  void prepare(const fs::path& prefix, bool system) {
    install(prefix);
    if (HasFatalFailure()) return;
    publish(prefix);
    if (HasFatalFailure() || !system) return;
    make_system(prefix);
  }

  // What the release server was asked for, in order.
  std::vector<std::string> release_targets() const {
    std::vector<std::string> out;
    for (const auto& seen : release_->seen()) out.push_back(seen.target);
    return out;
  }

  // Makes `prefix` what a system-wide installation is for a user: read-only to the client (the test runs
  // as root, whom permissions do not stop).
  void make_system(const fs::path& prefix) {
    ASSERT_EQ(::mount(prefix.c_str(), prefix.c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0) << std::strerror(errno);
    mounts_.push_back(prefix);
    ASSERT_EQ(::mount(nullptr, prefix.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0) << std::strerror(errno);
  }

  // The privilege prompt at /usr/bin/pkexec, laid over the system's folder for this namespace: it logs
  // what it is asked to run and, granted, runs it as root may, with the system prefix writable (in a
  // mount namespace of its own); dismissed, it answers as pkexec does for a closed dialog.
  void fake_prompt(const fs::path& prefix, bool granted) {
    const fs::path layers = root_ / "prompt";
    fs::create_directories(layers);
    ASSERT_EQ(::mount("tmpfs", layers.c_str(), "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
    mounts_.push_back(layers);
    fs::create_directories(layers / "upper");
    fs::create_directories(layers / "work");
    prompt_calls_ = root_ / "pkexec-calls";
    std::ofstream(layers / "upper/pkexec")
        << "#!/bin/sh\nprintf 'pkexec %s\\n' \"$*\" >> '" << prompt_calls_.string() << "'\n"
        << (granted ? "exec unshare -m sh -c 'mount -o remount,bind,rw \"$0\" && exec \"$@\"' '" + prefix.string() + "' \"$@\"\n"
                    : std::string("exit 126\n"));
    fs::permissions(layers / "upper/pkexec", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const std::string options = "lowerdir=/usr/bin,upperdir=" + (layers / "upper").string() + ",workdir=" + (layers / "work").string();
    ASSERT_EQ(::mount("overlay", "/usr/bin", "overlay", 0, options.c_str()), 0) << std::strerror(errno);
    mounts_.push_back("/usr/bin");
  }

  zv::TempDir dir_{"install-update"};
  fs::path root_;
  std::unique_ptr<subs_test::TestCa> ca_;
  update_test::Signer signer_{"\x21\x22\x23\x24\x25\x26\x27\x28"};
  std::unique_ptr<subs_test::TestServer> release_;  // made inside the namespace
  fs::path report_;
  fs::path prompt_calls_;
  std::vector<fs::path> mounts_;
  std::string artifact_;
  // Ended in reverse: the client's process group first, then the bus and the display.
  std::optional<std::pair<zv::Child, std::string>> display_;
  std::optional<SessionBus> bus_;
  std::optional<zv::Child> client_;
  std::unique_ptr<GroupReaper> reaper_;
};

// Connected through a node with checks through the proxy, the installed client takes the offer: it
// downloads with progress, installs over the installation (a system one through the privilege prompt
// once the user agreed), relaunches the new program and reconnects by itself.
void InstalledUpdate::update_through_the_proxy(const fs::path& prefix, bool system) {
  prepare(prefix, system);
  if (HasFatalFailure()) return;
  // What the lib folder will hold: the same, the client grown by the mark.
  const fs::path client_file = prefix / ZV_INSTALL_PROGRAM_DIR / "vesmark-client";
  std::string expected_lib = listing(prefix / "lib");
  {
    const std::string row = fs::relative(client_file, prefix / "lib").string() + " ";
    const auto at = expected_lib.find(row);
    ASSERT_NE(at, std::string::npos) << expected_lib;
    const auto end = expected_lib.find('\n', at);
    expected_lib.replace(at, end - at, row + std::to_string(fs::file_size(client_file) + std::strlen(kMark)));
  }

  // The node the client connects through, and the subscription that names it.
  const std::uint16_t ss_port = free_port();
  const fs::path ss_log = root_ / "ss-server.log";
  auto ss = zv::spawn({"sh", "-c",
                       "exec ss-server -s 127.0.0.1 -p " + std::to_string(ss_port) +
                           " -k update-pass-word -m chacha20-ietf-poly1305 -v >'" + ss_log.string() + "' 2>&1"});
  ASSERT_TRUE(ss.ok()) << ss.error();
  for (auto until = std::chrono::steady_clock::now() + 30s; !accepts(ss_port) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(accepts(ss_port)) << "ss-server did not listen";
  subs_test::TestServer subscriptions(ca_.get());
  const std::string body = "ss://" + base64url("chacha20-ietf-poly1305:update-pass-word") + "@127.0.0.1:" +
                           std::to_string(ss_port) + "#Release%20Node\n";
  subscriptions.route("/sub", [&](const subs_test::Seen&) { return subs_test::Reply{200, {}, body}; });

  if (system) {
    fake_prompt(prefix, true);
    if (HasFatalFailure()) return;
  }
  zv::json params = {{"subUrl", subscriptions.base() + "/sub"}};
  if (system) params["admin"] = {"agree"};
  launch(prefix, params);
  if (HasFatalFailure()) return;
  zv::Child* client = &*client_;

  auto connected = reported(report_, "connected", 240s);
  ASSERT_TRUE(connected && connected->value("step", "") == "connected") << (connected ? connected->dump() : "no report");
  ASSERT_EQ(connected->value("heading", ""), "Connected") << connected->dump();
  auto offered = reported(report_, "offered", 120s);
  ASSERT_TRUE(offered && offered->value("step", "") == "offered") << (offered ? offered->dump() : "no offer");
  EXPECT_EQ(offered->value("offer", ""), "Version 99.0.0 is available");
  if (system) {
    auto asked = reported(report_, "asked", 120s);
    ASSERT_TRUE(asked && asked->value("step", "") == "asked") << (asked ? asked->dump() : "no question");
    EXPECT_EQ(asked->value("body", ""), "Zorvantel is installed for all users in " + prefix.string() +
                                            ", which your user cannot change. Install this update as an administrator? "
                                            "The system will ask for an administrator's password.");
  }

  // The old process ends after the installation and its replacement reports its own pid.
  auto ended = client->wait_for(300s);
  ASSERT_TRUE(ended) << "the first client did not end";
  EXPECT_EQ(ended->code, 0);
  auto relaunched = reported_where(report_, [&](const zv::json& r) {
    return (r.value("step", "") == "pid" && r.value("pid", 0) != client->pid()) || r.value("step", "") == "script-failed";
  }, 180s);
  ASSERT_TRUE(relaunched && relaunched->value("step", "") == "pid") << (relaunched ? relaunched->dump() : "no relaunch");
  const pid_t again = relaunched->value("pid", 0);

  // The download showed its progress to the announced size.
  std::vector<std::string> lines;
  {
    std::ifstream in(report_);
    for (std::string line; std::getline(in, line);) {
      auto r = zv::parse_json(line);
      if (r && r->is_object() && r->value("step", "") == "progress") lines.push_back(r->value("line", ""));
    }
  }
  char size[32];
  std::snprintf(size, sizeof size, "%.1f MiB", static_cast<double>(artifact_.size()) / 1048576.0);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), std::string("Downloading the update · ") + size + " / " + size);

  // Offer, signature and package came through the local proxy: the node carried each to the server.
  EXPECT_EQ(release_targets(), (std::vector<std::string>{"/latest.json", "/latest.json.minisig", "/dl/zorvantel_99.0.0.tar.gz"}));
  const std::string ss_text = install_test::read_text(ss_log);
  std::size_t carried = 0;
  const std::string target = "127.0.0.1:" + std::to_string(release_->port());
  for (auto at = ss_text.find(target); at != std::string::npos; at = ss_text.find(target, at + 1)) ++carried;
  EXPECT_GE(carried, 3u) << ss_text;

  // Installed over the installation: the new client in place and running, nothing beside the prefix.
  EXPECT_TRUE(ends_with_mark(client_file));
  EXPECT_EQ(install_test::read_text(prefix / "share/zorvantel/RELEASE"), "99.0.0\n");
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(again) + "/exe", ec), client_file);
  EXPECT_EQ(listing(prefix / "lib"), expected_lib);
  for (const auto& e : fs::directory_iterator(prefix)) EXPECT_NE(e.path().filename().string().rfind(".zorvantel-update", 0), 0u) << e.path();
  if (!system) {
    for (const auto& e : fs::directory_iterator(prefix.parent_path())) EXPECT_EQ(e.path().filename(), ".local") << e.path();
  } else {
    // The prompt ran the installation's own helper on the staged package, for this prefix and no other.
    const std::string calls = install_test::read_text(prompt_calls_);
    const std::string helper = (prefix / ZV_INSTALL_PROGRAM_DIR / "vesmark-update-helper").string();
    EXPECT_EQ(calls.rfind("pkexec " + helper + " --install ", 0), 0u) << calls;
    EXPECT_NE(calls.find(" " + prefix.string() + " "), std::string::npos) << calls;
    EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 1) << calls;
    // Still read-only for the user: the new files came through the prompt alone.
    EXPECT_NE(::access(prefix.c_str(), W_OK), 0);
  }

  // The relaunched client reconnected by itself and used up the resume record; closing its window
  // without a tray host ends it.
  auto reconnected = reported(report_, "reconnected", 240s);
  ASSERT_TRUE(reconnected && reconnected->value("step", "") == "reconnected") << (reconnected ? reconnected->dump() : "no reconnect");
  EXPECT_EQ(reconnected->value("heading", ""), "Connected");
  EXPECT_TRUE(reconnected->at("resume").is_null()) << reconnected->dump();
  auto closing = reported(report_, "closing", 120s);
  ASSERT_TRUE(closing && closing->value("step", "") == "closing") << (closing ? closing->dump() : "no close");
  EXPECT_EQ(reap(again, 120s), std::optional<int>(0));
}

TEST_F(InstalledUpdate, ThroughTheProxyItDownloadsInstallsOverTheInstallationRelaunchesAndReconnects) {
  update_through_the_proxy(root_ / "user/.local", false);
}

TEST_F(InstalledUpdate, ASystemInstallationIsUpdatedThroughThePrivilegePromptOnceTheUserAgrees) {
  update_through_the_proxy(root_ / "system", true);
}

// Declined, then agreed with the prompt dismissed: each ends with its own message, the package is
// fetched only after the yes, and the installation stays as it was.
TEST_F(InstalledUpdate, ASystemInstallationDeclinedOrWithThePromptDismissedStaysAsItWas) {
  const fs::path prefix = root_ / "system";
  prepare(prefix, true);
  if (HasFatalFailure()) return;
  fake_prompt(prefix, false);
  if (HasFatalFailure()) return;
  const std::string before = listing(prefix);

  launch(prefix, {{"admin", {"decline", "agree"}}});
  if (HasFatalFailure()) return;
  expect_refused_unfetched(prefix);
  if (HasFatalFailure()) return;
  EXPECT_FALSE(fs::exists(prompt_calls_));

  auto dismissed = reported(report_, "refused-again", 240s);
  ASSERT_TRUE(dismissed && dismissed->value("step", "") == "refused-again") << (dismissed ? dismissed->dump() : "no report");
  EXPECT_EQ(dismissed->value("status", ""),
            "The administrator's authorisation was not given, so the update was not installed. The installation is unchanged.");
  EXPECT_EQ(release_targets(), (std::vector<std::string>{"/latest.json", "/latest.json.minisig", "/dl/zorvantel_99.0.0.tar.gz"}));
  const std::string calls = install_test::read_text(prompt_calls_);
  const std::string asked = "pkexec " + (prefix / ZV_INSTALL_PROGRAM_DIR / "vesmark-update-helper").string() + " --install ";
  ASSERT_EQ(calls.rfind(asked, 0), 0u) << calls;
  EXPECT_EQ(listing(prefix), before);
  // The package's private copy went with the refusal.
  const std::string staged = calls.substr(asked.size(), calls.find(' ', asked.size()) - asked.size());
  EXPECT_FALSE(fs::exists(staged)) << staged;
  auto shot = screenshot(display_->second, "update-prompt-dismissed.png");
  EXPECT_TRUE(shot.ok()) << shot.error();
  quit_with_ctrl_q();
}

// Without a privilege prompt on the system the same offer is refused before the download.
TEST_F(InstalledUpdate, APrefixTheUserCannotWriteIsRefusedBeforeTheDownloadAndCtrlQEndsTheClient) {
  const fs::path prefix = root_ / "system";
  prepare(prefix, true);
  if (HasFatalFailure()) return;
  // A prompt this machine has is hidden from the client in this namespace.
  if (fs::exists("/usr/bin/pkexec")) {
    ASSERT_EQ(::mount("/dev/null", "/usr/bin/pkexec", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    mounts_.push_back("/usr/bin/pkexec");
  }
  const std::string before = listing(prefix);

  launch(prefix, zv::json::object());
  if (HasFatalFailure()) return;

  expect_refused_unfetched(prefix);
  if (HasFatalFailure()) return;
  EXPECT_EQ(listing(prefix), before);
  auto shot = screenshot(display_->second, "update-refused.png");
  EXPECT_TRUE(shot.ok()) << shot.error();

  // Ctrl+Q in the window ends the client, as the tray's Quit would.
  quit_with_ctrl_q();
}

}  // namespace
