// The shell's headless services: directories, device alias, deep links, autostart entry, log file and
// window-state file, each against real files in a temporary directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <algorithm>
#include <sstream>
#include <thread>

#include "common/files.hpp"
#include "src/shell/log_sink.hpp"
#include "src/shell/opener.hpp"
#include "src/shell/paths.hpp"
#include "src/shell/platform.hpp"
#include "src/shell/window_state.hpp"

namespace {

namespace fs = std::filesystem;

// Builds each service on a given environment map or on paths in a temporary directory, drives it,
// and reads back what it left on disk, mostly through slurp, which gives an empty string for a
// file it cannot open. The alias, quoting and deep-link tests touch no files. The log sink and the
// PATH variable belong to the whole process, so the tests that change them uninstall the sink or
// put the old value back at their end.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(AppPaths, DirectoriesFollowXdgThenHome) {
  shell::AppPaths xdg({{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/x/data"}, {"XDG_CONFIG_HOME", "/x/cfg"},
                       {"XDG_CACHE_HOME", "/x/cache"}, {"XDG_RUNTIME_DIR", "/run/user/1"}});
  EXPECT_EQ(*xdg.data_dir(), "/x/data/dev.vesmark.client");
  EXPECT_EQ(*xdg.config_dir(), "/x/cfg/dev.vesmark.client");
  EXPECT_EQ(*xdg.cache_dir(), "/x/cache/dev.vesmark.client");
  EXPECT_EQ(*xdg.log_dir(), "/x/data/dev.vesmark.client/logs");
  EXPECT_EQ(*xdg.autostart_dir(), "/x/cfg/autostart");
  EXPECT_EQ(*xdg.instance_socket(), "/run/user/1/dev.vesmark.client.sock");

  // Relative XDG values are ignored; HOME decides.
  shell::AppPaths home({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "relative"}});
  EXPECT_EQ(*home.data_dir(), "/home/u/.local/share/dev.vesmark.client");
  EXPECT_EQ(*home.config_dir(), "/home/u/.config/dev.vesmark.client");
  // Without XDG_RUNTIME_DIR the socket moves into the data directory, which already carries the
  // application's id, so the file name is a plain instance.sock.
  EXPECT_EQ(*home.instance_socket(), "/home/u/.local/share/dev.vesmark.client/instance.sock");

  // With neither HOME nor an XDG value there is no base to build on, and the answer is an error,
  // not a relative path.
  shell::AppPaths none({});
  EXPECT_FALSE(none.data_dir().ok());
  EXPECT_FALSE(none.config_dir().ok());
}

TEST(AppPaths, DownloadDirectoryFromUserDirs) {
  zv::TempDir dir("paths");
  auto cfg = dir.path() / "cfg";
  fs::create_directories(cfg);
  shell::AppPaths p({{"HOME", dir.path().string()}, {"XDG_CONFIG_HOME", cfg.string()}});
  EXPECT_FALSE(p.download_dir().has_value());  // no user-dirs.dirs: the desktop names none
  std::ofstream(cfg / "user-dirs.dirs") << "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n";
  // The same object answered "none" a moment ago, so the file has to be read at each call and not
  // once at construction.
  EXPECT_EQ(p.download_dir(), dir.path() / "Dl");
  std::ofstream(cfg / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/\"\n";
  EXPECT_FALSE(p.download_dir().has_value());  // $HOME itself means "none"
}

TEST(DeviceAlias, TrailingDotLocalAndBlankNames) {
  // Blanks at the ends go, then one lowercase ".local", and the fixed name stands in if nothing is
  // left: " box.local" gives "box", "a.local.local" loses only its last suffix, and ".local" ends
  // up empty and becomes "Zorvantel".
  const std::pair<std::string, std::string> cases[] = {
      {"studio.local", "studio"},   {"studio.LOCAL", "studio.LOCAL"}, {"   ", "Zorvantel"},
      {".local", "Zorvantel"},      {" box.local", "box"},            {"a.local.local", "a.local"},
      {"", "Zorvantel"},            {"desk \t", "desk"},
  };
  for (auto& [host, alias] : cases) EXPECT_EQ(shell::device_alias(host), alias) << "'" << host << "'";
}

TEST(DeepLinks, OnlyRegisteredSchemesBecomeCurrent) {
  shell::DeepLinks links;
  EXPECT_FALSE(links.current().has_value());
  EXPECT_TRUE(links.take({"vesmark-client", "--flag", "https://a.example", "/path:x"}).empty());
  EXPECT_FALSE(links.current().has_value());
  auto got = links.take({"vesmark-client", "zorvantel://install-config?url=a", "ClashMeta://x", "clashx://no"});
  // Links keep their order and spelling. "clashx" is refused although "clash" is accepted below,
  // so a scheme has to match as a whole and not by its beginning.
  EXPECT_EQ(got, (std::vector<std::string>{"zorvantel://install-config?url=a", "ClashMeta://x"}));
  EXPECT_EQ(links.current(), got);
  links.take({"clash://install-config?url=b"});
  // A new set of links replaces the earlier one; nothing accumulates.
  EXPECT_EQ(links.current(), (std::vector<std::string>{"clash://install-config?url=b"}));
}

TEST(Autostart, EntryIsWrittenAndRemoved) {
  zv::TempDir dir("autostart");
  // The autostart directory does not exist yet, so enable has to create it. The space in the
  // program's path forces the quotes expected in the Exec line.
  shell::Autostart a(dir.path() / "autostart" / "Zorvantel.desktop", "/opt/Zor vantel/vesmark-client");
  EXPECT_FALSE(a.is_enabled());
  ASSERT_TRUE(a.enable().ok());
  EXPECT_TRUE(a.is_enabled());
  std::string text = slurp(a.entry());
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=\"/opt/Zor vantel/vesmark-client\"\n"), std::string::npos) << text;
  ASSERT_TRUE(a.disable().ok());
  EXPECT_FALSE(a.is_enabled());
  EXPECT_TRUE(a.disable().ok());  // already off
}

TEST(Autostart, ExecArgumentsAreQuotedAndEscaped) {
  // A plain path stays bare, and an empty argument becomes a pair of quotes so that it still
  // counts as one. A percent sign is doubled because a single one starts a field code in an Exec
  // line.
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/bin/vesmark-client", "/usr/bin/vesmark-client"},
      {"/a b/c", "\"/a b/c\""},
      {"/a$b", "\"/a\\\\$b\""},          // \$ inside quotes, then the backslash doubled by string escaping
      {"/a\"b", "\"/a\\\\\"b\""},
      {"/50%", "/50%%"},
      {"", "\"\""},
  };
  for (auto& [arg, want] : cases) EXPECT_EQ(shell::desktop_exec_arg(arg), want) << arg;
}

TEST(LogSink, WritesInfoAndAboveWithQuietTargetsAtWarning) {
  zv::TempDir dir("log");
  auto file = dir.path() / "logs" / "Zorvantel.log";
  // Holds only while no earlier test in the same process has left a sink installed.
  EXPECT_FALSE(shell::log_sink::accepts(shell::log_sink::Level::Error));  // nothing installed yet
  ASSERT_TRUE(shell::log_sink::install({file}).ok());
  EXPECT_TRUE(shell::log_sink::accepts(shell::log_sink::Level::Info));
  EXPECT_FALSE(shell::log_sink::accepts(shell::log_sink::Level::Debug));
  shell::log_sink::write(shell::log_sink::Level::Debug, "vesmark", "hidden debug");
  shell::log_sink::info("vesmark", "log.logRetention");
  // The quiet rule covers a target and its "::" children, so both mdns lines are dropped, while
  // "mdnsx" merely shares the letters and is kept.
  shell::log_sink::info("mdns", "hidden mdns info");
  shell::log_sink::info("mdns::responder", "hidden responder info");
  shell::log_sink::warn("polling", "kept polling warning");
  shell::log_sink::info("mdnsx", "kept other target");
  shell::log_sink::uninstall();
  shell::log_sink::info("vesmark", "after uninstall");

  std::string text = slurp(file);
  EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
  EXPECT_EQ(text.find("after uninstall"), std::string::npos);
  EXPECT_NE(text.find("[vesmark][INFO] log.logRetention\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[polling][WARN] kept polling warning\n"), std::string::npos);
  EXPECT_NE(text.find("[mdnsx][INFO] kept other target\n"), std::string::npos);
  // "[YYYY-MM-DD][HH:MM:SS]" opens every line.
  EXPECT_EQ(text[0], '[');
  // The date fills positions 1 to 10 and the time 13 to 20, which puts the closing brackets at 11
  // and 21.
  EXPECT_EQ(text[11], ']');
  EXPECT_EQ(text[21], ']');
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask 077 covers the group's and others' bits: mode 0600 passes, 0640 leaves 040 and fails.
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST(LogSink, RotatesToOneOlderFile) {
  zv::TempDir dir("log");
  auto file = dir.path() / "Zorvantel.log";
  ASSERT_TRUE(shell::log_sink::install({file, shell::log_sink::Level::Info, 300}).ok());
  // With its time stamp a line comes to about 60 bytes, so twenty make about 1200 against a limit
  // of 300. One rotation is not enough, and the older file has to be replaced along the way.
  for (int i = 0; i < 20; ++i) shell::log_sink::info("t", "line " + std::to_string(i) + std::string(20, 'x'));
  shell::log_sink::uninstall();
  auto old = file;
  old += ".old";
  EXPECT_TRUE(fs::exists(old));
  EXPECT_LE(fs::file_size(file), 300u);
  // Both files stay within the limit, so the sink has to rotate before the write that would cross
  // it, not after.
  EXPECT_LE(fs::file_size(old), 300u);
  EXPECT_NE(slurp(file).find("line 19"), std::string::npos);
}

TEST(WindowState, PositionRoundTripAndDamagedFiles) {
  zv::TempDir dir("ws");
  auto file = dir.path() / ".window-state.json";
  {
    shell::WindowStateStore store(file);
    EXPECT_FALSE(store.position("main").has_value());
    // A negative coordinate is valid: a monitor can lie above or to the left of the origin.
    store.set_position("main", 120, -40);
    ASSERT_TRUE(store.save().ok());
  }
  shell::WindowStateStore again(file);
  EXPECT_EQ(again.position("main"), (std::pair<int, int>{120, -40}));
  EXPECT_EQ(slurp(file), R"({"main":{"x":120,"y":-40}})");

  // A damaged file counts as having no position and must not throw. 99999999 would fit an int and
  // is still refused, so the accepted range is narrower than the type.
  for (const char* damaged : {"{", "[]", R"({"main":{"x":"1","y":2}})", R"({"main":{"x":1e12,"y":2}})",
                              R"({"main":{"x":99999999,"y":2}})", R"({"main":5})"}) {
    std::ofstream(file, std::ios::trunc) << damaged;
    shell::WindowStateStore s(file);
    EXPECT_FALSE(s.position("main").has_value()) << damaged;
  }
}

// The opener is xdg-open with the target as one argument: a fake xdg-open on PATH records what it got.
TEST(Opener, TargetIsOneArgumentNeverAnOption) {
  zv::TempDir dir("opener");
  auto bin = dir.path() / "bin";
  fs::create_directories(bin);
  auto log = dir.path() / "calls";
  {
    // The inner scope writes the script out and closes it before it is run; Linux can refuse to
    // execute a file that is still open for writing.
    std::ofstream script(bin / "xdg-open");
    // Each argument gets its own brackets and each call its own line, so a target split at its
    // space would show as "[/tmp/a][dir/file;]" and fail the check.
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >> '" << log.string() << "'\necho >> '"
           << log.string() << "'\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // Copied into a string because setenv may invalidate the pointer getenv returned.
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  for (const char* target : {"/tmp/a dir/file; rm -rf ~", "--help", "https://example.com/?a=1&b=$(id)"})
    ASSERT_TRUE(shell::open_detached(target).ok()) << target;
  ::setenv("PATH", old_path.c_str(), 1);
  // Detached: wait for the three calls to land.
  auto lines = [&] {
    std::string t = slurp(log);
    return std::count(t.begin(), t.end(), '\n');
  };
  // Waits at most 100 times 50 ms, five seconds. The calls may land in any order, so each one is
  // searched for on its own.
  for (int i = 0; i < 100 && lines() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string calls = slurp(log);
  EXPECT_NE(calls.find("[/tmp/a dir/file; rm -rf ~]\n"), std::string::npos) << calls;
  // A target that starts with a dash arrives with "./" in front, so xdg-open reads it as a path.
  EXPECT_NE(calls.find("[./--help]\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("[https://example.com/?a=1&b=$(id)]\n"), std::string::npos) << calls;
}

}  // namespace
