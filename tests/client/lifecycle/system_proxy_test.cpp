// The desktop system proxy against the real gsettings tool and the real org.gnome.system.proxy schemas,
// stored by the keyfile backend in a temporary home.
#include <gtest/gtest.h>

#include <chrono>

#include "lifecycle_support.hpp"
#include "src/lifecycle/unix_proxy.hpp"

namespace {

using namespace lifecycle_test;
using unix_proxy::command;

// The port the client claims in these tests. kPort + 1, 7891, serves as a port that is not the one
// set or recorded first.
constexpr std::uint16_t kPort = 7890;

// Gives each test its own settings store and a Core whose backup path lies in that store's home.
// Tests usually call user_settings() and then connect(), because prepare() records whatever values
// it finds at that moment.
class SystemProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also skips the test body, so desktop_ is never used while it is still
    // null.
    if (!DesktopSettings::available()) GTEST_SKIP() << "gsettings or gsettings-desktop-schemas not installed";
    desktop_ = std::make_unique<DesktopSettings>();
    core_.proxy_backup_path = desktop_->home() / "config" / "proxy-backup.json";
  }

  // The user's own settings before we connect.
  void user_settings() {
    // Values are in gsettings' own notation: strings carry their single quotes, numbers are bare.
    // The https pair and the socks port are left at their defaults, so the backup must also cope
    // with values the user never set. A failing ASSERT here leaves this helper, not the calling
    // test.
    ASSERT_TRUE(desktop_->set("org.gnome.system.proxy.http", "host", "'proxy.corp'"));
    ASSERT_TRUE(desktop_->set("org.gnome.system.proxy.http", "port", "3128"));
    ASSERT_TRUE(desktop_->set("org.gnome.system.proxy.socks", "host", "'socks.corp'"));
    ASSERT_TRUE(desktop_->set("org.gnome.system.proxy", "mode", "'auto'"));
  }

  std::string get(const char* schema, const char* key) { return desktop_->get(schema, key); }

  // prepare() only reads and plans; commit_enable() then stores the backup and runs the apply
  // commands. The backup is passed on as prepared, so it holds the values from before the first
  // write.
  void connect() {
    auto plan = unix_proxy::prepare(kPort);
    ASSERT_TRUE(plan) << plan.error();
    auto done = unix_proxy::commit_enable(*core_.proxy_backup_path, plan->backup, plan->apply);
    ASSERT_TRUE(done) << done.error();
  }

  std::unique_ptr<DesktopSettings> desktop_;
  Core core_;
};

TEST_F(SystemProxy, PrepareReadsTheSevenValuesAndChangesNothing) {
  user_settings();
  auto plan = unix_proxy::prepare(kPort);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->backup.owned_port, kPort);
  // Untouched settings are recorded as explicit writes of their defaults, '' and 0, so restoring
  // them needs no separate reset step. Vector comparison makes the order part of the expectation.
  const std::vector<unix_proxy::Command> restore{
      command({"gsettings", "set", "org.gnome.system.proxy.http", "host", "'proxy.corp'"}),
      command({"gsettings", "set", "org.gnome.system.proxy.http", "port", "3128"}),
      command({"gsettings", "set", "org.gnome.system.proxy.https", "host", "''"}),
      command({"gsettings", "set", "org.gnome.system.proxy.https", "port", "0"}),
      command({"gsettings", "set", "org.gnome.system.proxy.socks", "host", "'socks.corp'"}),
      command({"gsettings", "set", "org.gnome.system.proxy.socks", "port", "0"}),
      command({"gsettings", "set", "org.gnome.system.proxy", "mode", "'auto'"}),
  };
  EXPECT_EQ(plan->backup.restore, restore);
  const std::vector<unix_proxy::Command> apply{
      command({"gsettings", "set", "org.gnome.system.proxy.http", "host", "'127.0.0.1'"}),
      command({"gsettings", "set", "org.gnome.system.proxy.http", "port", "7890"}),
      command({"gsettings", "set", "org.gnome.system.proxy.https", "host", "'127.0.0.1'"}),
      command({"gsettings", "set", "org.gnome.system.proxy.https", "port", "7890"}),
      command({"gsettings", "set", "org.gnome.system.proxy.socks", "host", "'127.0.0.1'"}),
      command({"gsettings", "set", "org.gnome.system.proxy.socks", "port", "7890"}),
      command({"gsettings", "set", "org.gnome.system.proxy", "mode", "'manual'"}),
  };
  EXPECT_EQ(plan->apply, apply);
  // Still the user's values: planning must be free of side effects, since a caller may drop the
  // plan after an error.
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'auto'");
  EXPECT_EQ(get("org.gnome.system.proxy.http", "host"), "'proxy.corp'");
}

TEST_F(SystemProxy, DesktopNamesAcceptedAndRefused) {
  // Letter case does not matter, a match inside a colon-separated list is enough, and "unity7"
  // passes as Unity. The two escaped bytes in the sixth name are a dotless i, whose upper-case
  // form is a plain I, so it is accepted too. An unset variable, an empty one and a name that is
  // not valid UTF-8 are refused.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases{
      {"GNOME", true},        {"ubuntu:GNOME", true}, {"gnome-flashback:gnome", true}, {"Unity", true},
      {"unity7", true},       {"un\xc4\xb1ty", true},  {"KDE", false},                  {"", false},
      {std::nullopt, false},  {"X-Cinnamon", false},   {"GNOM\xff", false},
  };
  for (const auto& [name, accepted] : cases) {
    EnvVar desktop("XDG_CURRENT_DESKTOP", name);
    auto checked = unix_proxy::desktop_check();
    EXPECT_EQ(checked.ok(), accepted) << name.value_or("<unset>");
    // A refused desktop gives the same key from all three entry points, so a caller may start with
    // any of them and show the same message.
    if (!accepted) {
      EXPECT_EQ(checked.error(), "native.desktopNeedsManualProxy");
      auto plan = unix_proxy::prepare(kPort);
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error(), "native.desktopNeedsManualProxy");
      auto diagnosis = diagnose_system_proxy();
      ASSERT_FALSE(diagnosis);
      EXPECT_EQ(diagnosis.error(), "native.desktopNeedsManualProxy");
    }
  }
}

TEST_F(SystemProxy, CommitWritesTheBackupOnceAppliesAndVerifies) {
  user_settings();
  connect();
  const auto& path = *core_.proxy_backup_path;
  // The whole text is compared, so member order, compact spacing and one array of words per
  // command are all fixed. restore_saved_proxy() reads this same file back, possibly in a later
  // run of the client.
  EXPECT_EQ(slurp(path),
            R"({"owned_port":7890,"restore":[["gsettings","set","org.gnome.system.proxy.http","host","'proxy.corp'"],)"
            R"(["gsettings","set","org.gnome.system.proxy.http","port","3128"],)"
            R"(["gsettings","set","org.gnome.system.proxy.https","host","''"],)"
            R"(["gsettings","set","org.gnome.system.proxy.https","port","0"],)"
            R"(["gsettings","set","org.gnome.system.proxy.socks","host","'socks.corp'"],)"
            R"(["gsettings","set","org.gnome.system.proxy.socks","port","0"],)"
            R"(["gsettings","set","org.gnome.system.proxy","mode","'auto'"]]})");
  // Readable and writable by the owner alone.
  EXPECT_EQ(mode_of(path), 0600u);
  for (const char* schema : {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https", "org.gnome.system.proxy.socks"}) {
    EXPECT_EQ(get(schema, "host"), "'127.0.0.1'") << schema;
    EXPECT_EQ(get(schema, "port"), "7890") << schema;
  }
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");
  // Two levels again: the result says whether the settings could be read, the bool inside whether
  // they all point to the given port. With 7890 set everywhere, 7891 must read as false and not as
  // an error.
  auto matches = unix_proxy::matches_current(kPort);
  ASSERT_TRUE(matches) << matches.error();
  EXPECT_TRUE(*matches);
  auto other = unix_proxy::matches_current(kPort + 1);
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);

  // A second connect (a reconnection, another port) keeps the first backup byte for byte: it holds the
  // user's settings, not ours.
  const std::string first = slurp(path);
  // This plan's backup is made from our own values: its restore list would set the http port to
  // 7890, not 3128. Writing it over the first file would lose the user's settings for good.
  auto again = unix_proxy::prepare(kPort + 1);
  ASSERT_TRUE(again);
  ASSERT_TRUE(unix_proxy::commit_enable(path, again->backup, again->apply));
  EXPECT_EQ(slurp(path), first);
  EXPECT_EQ(get("org.gnome.system.proxy.http", "port"), "7891");

  // The port now differs from the one the backup owns, so restoring reads it as the user's own change
  // and writes nothing.
  ASSERT_TRUE(restore_saved_proxy(core_));
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(SystemProxy, RestorePutsBackTheUserSettingsAndRemovesTheBackup) {
  user_settings();
  connect();
  ASSERT_TRUE(restore_saved_proxy(core_));
  EXPECT_EQ(get("org.gnome.system.proxy.http", "host"), "'proxy.corp'");
  EXPECT_EQ(get("org.gnome.system.proxy.http", "port"), "3128");
  EXPECT_EQ(get("org.gnome.system.proxy.https", "host"), "''");
  EXPECT_EQ(get("org.gnome.system.proxy.https", "port"), "0");
  EXPECT_EQ(get("org.gnome.system.proxy.socks", "host"), "'socks.corp'");
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'auto'");
  EXPECT_FALSE(fs::exists(*core_.proxy_backup_path));
  EXPECT_EQ(ring_texts(*core_.logs), std::vector<std::string>{"log.systemProxyRestored"});
  // Nothing left to do: a second call succeeds and runs nothing.
  ASSERT_TRUE(restore_saved_proxy(core_));
  // Still one line: with the backup gone, the second call returns before it logs anything.
  EXPECT_EQ(core_.logs->lines().size(), 1u);
}

TEST_F(SystemProxy, ForeignValueMeansTheUserTookOverAndNothingIsWritten) {
  user_settings();
  connect();
  ASSERT_TRUE(desktop_->set("org.gnome.system.proxy.http", "host", "'other.server'"));
  ASSERT_TRUE(restore_saved_proxy(core_));
  EXPECT_EQ(get("org.gnome.system.proxy.http", "host"), "'other.server'");
  // One foreign value holds back the whole restore: the mode stays manual and the port 7890,
  // though the backup has 'auto' and 3128. The file is still removed and the restore still logged,
  // because the settings now belong to the user.
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");
  EXPECT_EQ(get("org.gnome.system.proxy.http", "port"), "7890");
  EXPECT_FALSE(fs::exists(*core_.proxy_backup_path));
  EXPECT_EQ(ring_texts(*core_.logs), std::vector<std::string>{"log.systemProxyRestored"});
}

TEST_F(SystemProxy, ValueSetBackToTheSavedOneStillRestoresEverything) {
  user_settings();
  connect();
  // A current value may be ours or the saved one without counting as foreign. Here the mode
  // already equals its saved 'auto' while the other values are still ours, so all seven are
  // restored and the socks port goes from 7890 to 0.
  ASSERT_TRUE(desktop_->set("org.gnome.system.proxy", "mode", "'auto'"));
  ASSERT_TRUE(restore_saved_proxy(core_));
  EXPECT_EQ(get("org.gnome.system.proxy.http", "host"), "'proxy.corp'");
  EXPECT_EQ(get("org.gnome.system.proxy.socks", "port"), "0");
  EXPECT_FALSE(fs::exists(*core_.proxy_backup_path));
}

// Backup files and what restoring them does. "written" lists the keys expected to hold the file's
// values afterwards; the settings start as ours (127.0.0.1:2080, manual).
TEST_F(SystemProxy, RestoreTable) {
  // Builds one restore command as JSON text. The value is inserted unescaped, which works because
  // the single quotes of gsettings strings need no escaping in JSON.
  auto entry = [](const std::string& schema, const std::string& key, const std::string& value) {
    return R"(["gsettings","set",")" + schema + R"(",")" + key + R"(",")" + value + R"("])";
  };
  const std::string good_host = entry("org.gnome.system.proxy.http", "host", "'saved.host'");
  const std::string good_mode = entry("org.gnome.system.proxy", "mode", "'none'");
  struct Case {
    std::string name;
    std::string file;
    std::string error;  // empty: success
    bool file_kept;
    bool host_restored;
  };
  // Two kinds of refusal: a file that cannot be parsed gives the bare proxyBackupInvalid key,
  // while a parsed file with an unacceptable command gives that key wrapped in
  // systemProxyRestoreFailed.
  const std::string failed_invalid = R"({"key":"native.systemProxyRestoreFailed","values":{"error":"native.proxyBackupInvalid"}})";
  // Every refused file is kept and writes nothing. The last row shows that the whole list is
  // checked before the first write: its valid host entry is not applied because the mode after it
  // is invalid. In the plus-sign row the restore succeeds but names only the port, so the host
  // stays ours. The array form gives the port and the list by position instead of by name.
  const std::vector<Case> cases{
      {"no owned_port means 2080", R"({"restore":[)" + good_host + "," + good_mode + "]}", "", false, true},
      {"array form", "[2080,[" + good_host + "]]", "", false, true},
      {"empty restore list", R"({"owned_port":2080,"restore":[]})", "", false, false},
      {"unknown members ignored", R"({"owned_port":2080,"restore":[)" + good_host + R"(],"note":1})", "", false, true},
      {"port with a plus", R"({"restore":[)" + entry("org.gnome.system.proxy.http", "port", "+8080") + "]}", "", false, false},
      {"not JSON", "garbage", "native.proxyBackupInvalid", true, false},
      {"restore missing", R"({"owned_port":2080})", "native.proxyBackupInvalid", true, false},
      {"member twice", R"({"owned_port":2080,"restore":[],"restore":[]})", "native.proxyBackupInvalid", true, false},
      {"trailing text", R"({"owned_port":2080,"restore":[]} x)", "native.proxyBackupInvalid", true, false},
      {"nested far beyond the format",
       R"({"owned_port":2080,"restore":[],"note":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "native.proxyBackupInvalid", true, false},
      {"port out of range", R"({"owned_port":70000,"restore":[]})", "native.proxyBackupInvalid", true, false},
      {"mode schema with host key", R"({"restore":[)" + entry("org.gnome.system.proxy", "host", "'x'") + "]}", failed_invalid, true, false},
      {"capital mode", R"({"restore":[)" + entry("org.gnome.system.proxy", "mode", "'Manual'") + "]}", failed_invalid, true, false},
      {"port -1", R"({"restore":[)" + entry("org.gnome.system.proxy.socks", "port", "-1") + "]}", failed_invalid, true, false},
      {"port 65536", R"({"restore":[)" + entry("org.gnome.system.proxy.socks", "port", "65536") + "]}", failed_invalid, true, false},
      {"empty port", R"({"restore":[)" + entry("org.gnome.system.proxy.socks", "port", "") + "]}", failed_invalid, true, false},
      {"other schema", R"({"restore":[)" + entry("org.gnome.desktop.background", "picture-uri", "'x'") + "]}", failed_invalid, true, false},
      {"other program", R"({"restore":[["sh","set","org.gnome.system.proxy.http","host","'x'"]]})", failed_invalid, true, false},
      {"four words", R"({"restore":[["gsettings","set","org.gnome.system.proxy.http","host"]]})", failed_invalid, true, false},
      {"good entry then a bad one", R"({"restore":[)" + good_host + "," + entry("org.gnome.system.proxy", "mode", "'MANUAL'") + "]}", failed_invalid, true, false},
  };
  const auto& path = *core_.proxy_backup_path;
  // The rows write their files directly instead of through commit_enable(), so the directory is
  // made here.
  fs::create_directories(path.parent_path());
  for (const auto& c : cases) {
    // Reset for every row, since a successful one changes these values. The https and socks
    // settings stay at their defaults, and rows still restore the host, so settings absent from a
    // file's list do not count as a takeover.
    ASSERT_TRUE(desktop_->set("org.gnome.system.proxy.http", "host", "'127.0.0.1'"));
    ASSERT_TRUE(desktop_->set("org.gnome.system.proxy.http", "port", "2080"));
    ASSERT_TRUE(desktop_->set("org.gnome.system.proxy", "mode", "'manual'"));
    // A new ring for each row, so the log checks below see the lines of this restore alone.
    core_.logs = std::make_shared<LogRing>();
    spit(path, c.file);
    auto restored = restore_saved_proxy(core_);
    if (c.error.empty()) {
      EXPECT_TRUE(restored) << c.name << ": " << restored.error();
      EXPECT_EQ(ring_texts(*core_.logs), std::vector<std::string>{"log.systemProxyRestored"}) << c.name;
    } else {
      ASSERT_FALSE(restored) << c.name;
      EXPECT_EQ(restored.error(), c.error) << c.name;
      EXPECT_TRUE(core_.logs->lines().empty()) << c.name;
    }
    EXPECT_EQ(fs::exists(path), c.file_kept) << c.name;
    EXPECT_EQ(get("org.gnome.system.proxy.http", "host"), c.host_restored ? "'saved.host'" : "'127.0.0.1'") << c.name;
    fs::remove(path);
  }
}

TEST_F(SystemProxy, NoPathOrNoFileRunsNothing) {
  FakeTools tools;
  tools.add("gsettings", "echo called >> \"" + (tools.dir() / "calls").string() + "\"; exit 1");
  Core without;
  EXPECT_TRUE(restore_saved_proxy(without));
  EXPECT_TRUE(restore_saved_proxy(core_));
  EXPECT_FALSE(fs::exists(tools.dir() / "calls"));
}

TEST_F(SystemProxy, DiagnosisReadsTheMode) {
  // 'auto' counts as enabled just like 'manual'; of the three modes, 'none' alone means disabled.
  for (const auto& [mode, answer] : std::vector<std::pair<std::string, std::string>>{
           {"'none'", "native.systemProxyDisabled"},
           {"'manual'", "native.systemProxyEnabled"},
           {"'auto'", "native.systemProxyEnabled"}}) {
    ASSERT_TRUE(desktop_->set("org.gnome.system.proxy", "mode", mode));
    auto diagnosis = diagnose_system_proxy();
    ASSERT_TRUE(diagnosis) << diagnosis.error();
    EXPECT_EQ(*diagnosis, answer) << mode;
  }
}

// ---- gsettings failing, hanging or mis-localised: a wrapper before the real tool on PATH ----------

class FailingSettings : public SystemProxy {
 protected:
  // Runs the real tool unless the arguments contain `match`; then fails `times` times (all when -1)
  // with `message` on standard error.
  void wrap(const std::string& match, int times, const std::string& message) {
    // The count lives in a file because every gsettings call is a new process and could not keep
    // it in memory.
    const auto count = tools_.dir() / "count";
    // "$*" joins the arguments with spaces, so match can span several of them. n is the count
    // before this call: with times 1, the first match sees 0 and fails, the second sees 1 and goes
    // on to the real tool. With -1 the first condition holds every time. The real tool is called
    // by its full path, since a search of PATH would find this wrapper again.
    tools_.add("gsettings",
               "case \"$*\" in *'" + match + "'*)\n"
               "  n=$(cat \"" + count.string() + "\" 2>/dev/null || echo 0); echo $((n+1)) > \"" + count.string() + "\"\n"
               "  if [ " + std::to_string(times) + " -lt 0 ] || [ $n -lt " + std::to_string(times) + " ]; then echo '" +
                   message + "' >&2; exit 1; fi;;\n"
               "esac\nexec /usr/bin/gsettings \"$@\"");
  }
  // No file means that no call has matched yet, which reads as 0.
  int matched() {
    auto text = slurp(tools_.dir() / "count");
    return text.empty() ? 0 : std::stoi(text);
  }
  FakeTools tools_;
};

TEST_F(FailingSettings, PrepareStopsAtTheFirstFailingRead) {
  // The https host is the third value read, after both http values, so the failure comes in the
  // middle of the reads. The tool's standard error becomes the error text without a wrapper.
  wrap("get org.gnome.system.proxy.https host", -1, "No such key");
  auto plan = unix_proxy::prepare(kPort);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(), "No such key");
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'none'");
}

TEST_F(FailingSettings, ASecondApplyAttemptThatSucceedsReportsNothing) {
  user_settings();
  wrap("set org.gnome.system.proxy.socks port", 1, "busy");
  connect();
  // One failed write and one repeat. connect() itself asserts success, so the first "busy" must
  // not reach the caller.
  EXPECT_EQ(matched(), 2);
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");
}

TEST_F(FailingSettings, TwoFailedApplyAttemptsKeepTheBackupAndReportTheSecond) {
  user_settings();
  // The match starts with "set", so prepare() can still read this key and only the writes fail.
  wrap("set org.gnome.system.proxy.socks port", -1, "denied");
  auto plan = unix_proxy::prepare(kPort);
  ASSERT_TRUE(plan);
  auto done = unix_proxy::commit_enable(*core_.proxy_backup_path, plan->backup, plan->apply);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), R"({"key":"native.systemProxyApplyFailed","values":{"error":"denied"}})");
  // The backup is written before the first setting changes, so a failed apply still leaves a way
  // back.
  EXPECT_TRUE(fs::exists(*core_.proxy_backup_path));
  // What was applied stays; the caller's restore puts the user's values back from the file.
  EXPECT_EQ(get("org.gnome.system.proxy.http", "host"), "'127.0.0.1'");
  // Puts a plain pass-through in place of the failing wrapper. The socks port still has its saved
  // 0 while the http host is ours; such a half-applied state holds no foreign value, so the
  // restore goes ahead.
  tools_.add("gsettings", "exec /usr/bin/gsettings \"$@\"");
  ASSERT_TRUE(restore_saved_proxy(core_));
  EXPECT_EQ(get("org.gnome.system.proxy.http", "host"), "'proxy.corp'");
}

TEST_F(FailingSettings, ARestoreWriteRetriedOnceRecordsNoError) {
  user_settings();
  connect();
  // Installed after connect(), so the writes made while connecting are neither counted nor failed.
  wrap("set org.gnome.system.proxy.http host", 1, "flaky");
  ASSERT_TRUE(restore_saved_proxy(core_));
  EXPECT_EQ(matched(), 2);
  EXPECT_EQ(get("org.gnome.system.proxy.http", "host"), "'proxy.corp'");
}

TEST_F(FailingSettings, RestoreWritesFailingInBothPassesKeepTheFile) {
  user_settings();
  connect();
  // Two writes fail on every attempt with different texts. The error below names each once, in the
  // order of the restore list, although both passes ran into it.
  tools_.add("gsettings",
             "case \"$*\" in\n"
             "  *'set org.gnome.system.proxy.http port'*) echo 'http port refused' >&2; exit 1;;\n"
             "  *'set org.gnome.system.proxy socks'*) exit 1;;\n"
             "  *'set org.gnome.system.proxy.socks host'*) echo 'socks host refused' >&2; exit 1;;\n"
             "esac\nexec /usr/bin/gsettings \"$@\"");
  auto restored = restore_saved_proxy(core_);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error(),
            R"({"key":"native.systemProxyRestoreFailed","values":{"error":"http port refused; socks host refused"}})");
  // Kept so that a later restore can try again; for the same reason no restore is logged.
  EXPECT_TRUE(fs::exists(*core_.proxy_backup_path));
  // The other entries were written in both passes.
  EXPECT_EQ(get("org.gnome.system.proxy.http", "host"), "'proxy.corp'");
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'auto'");
  EXPECT_TRUE(core_.logs->lines().empty());
}

// gsettings exits 0 when its backend drops the write (no session bus reaches dconf): the restore reads
// each value back, names what it could not put back, keeps the file and logs no restore.
TEST_F(FailingSettings, ADroppedWriteIsReadBackAndReportedAsFailed) {
  user_settings();
  connect();
  // Exits with 0 without calling the real tool, so these two writes look successful while the old
  // values stay. Reads do not match the patterns and return the true state.
  tools_.add("gsettings",
             "case \"$*\" in\n"
             "  *'set org.gnome.system.proxy mode'*|*'set org.gnome.system.proxy.http port'*) exit 0;;\n"
             "esac\nexec /usr/bin/gsettings \"$@\"");
  auto restored = restore_saved_proxy(core_);
  ASSERT_FALSE(restored);
  // Only the two dropped writes are named. The port still has our 7890 where 3128 was saved, and
  // the mode is still 'manual' instead of 'auto'.
  EXPECT_EQ(restored.error(),
            R"({"key":"native.systemProxyRestoreFailed","values":{"error":")"
            R"(org.gnome.system.proxy.http port reads 7890 instead of 3128; )"
            R"(org.gnome.system.proxy mode reads 'manual' instead of 'auto'"}})");
  EXPECT_TRUE(fs::exists(*core_.proxy_backup_path));
  EXPECT_EQ(get("org.gnome.system.proxy.http", "host"), "'proxy.corp'");
  EXPECT_TRUE(core_.logs->lines().empty());
  // Once writes reach the settings again, the next restore finishes the job.
  tools_.add("gsettings", "exec /usr/bin/gsettings \"$@\"");
  // The settings are mixed now: the http host is already the saved one, its port still ours. Both
  // are accepted, so the repeat is not mistaken for a takeover by the user.
  ASSERT_TRUE(restore_saved_proxy(core_));
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'auto'");
  EXPECT_FALSE(fs::exists(*core_.proxy_backup_path));
}

TEST_F(FailingSettings, EveryRunHasTheCLocale) {
  EnvVar locale("LC_ALL", "de_DE.UTF-8");
  // The script prints the locale it was given. Getting 'C' back although the parent has a German
  // one shows that run() overrides it, which matters because run() recognises some failures by
  // their English wording.
  tools_.add("gsettings", "echo \"'$LC_ALL'\"");
  auto out = unix_proxy::run(command({"gsettings", "get", "org.gnome.system.proxy", "mode"}));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, "'C'");
}

TEST_F(FailingSettings, OutputNamingAnErrorIsAFailure) {
  // echo exits with 0, so the wording alone makes this a failure. The blanks around the message
  // are trimmed from the error.
  tools_.add("gsettings", "echo '  Error: settings locked  '");
  auto out = unix_proxy::run(command({"gsettings", "get", "org.gnome.system.proxy", "mode"}));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Error: settings locked");
  // A second wording that counts as a failure, without the word "error" in it.
  tools_.add("gsettings", "echo 'this requires admin rights'");
  EXPECT_FALSE(unix_proxy::run(command({"gsettings", "get", "org.gnome.system.proxy", "mode"})));
}

TEST_F(FailingSettings, AHungSettingsToolIsCutOffAndReported) {
  // exec turns the shell into sleep itself, so ending the tool leaves no child behind that could
  // hold its output open.
  tools_.add("gsettings", "exec sleep 60");
  const auto start = std::chrono::steady_clock::now();
  auto out = unix_proxy::run(command({"gsettings", "get", "org.gnome.system.proxy", "mode"}));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "gsettings did not finish within 5 s");
  // Loose compared with the 5 second limit, to allow for a slow machine, yet well below the 60
  // seconds the tool would sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST_F(FailingSettings, AMissingToolIsTheSystemError) {
  EnvVar path("PATH", tools_.dir().string());
  auto out = unix_proxy::run(command({"gsettings", "get", "org.gnome.system.proxy", "mode"}));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "No such file or directory (os error 2)");
}

}  // namespace
