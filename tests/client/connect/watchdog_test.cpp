// The crash watchdog with a small client program that starts it the way vesmark-client does: a SIGKILL
// while a connection is wanted brings the client back with --vesmark-recovered and the intent handed
// over once; a clean quit does not. The budget, the marker rules and the argument checks run in-process.
#include <gtest/gtest.h>

#include "lifecycle_support.hpp"
#include "src/lifecycle/watchdog.hpp"

namespace {

using namespace lifecycle_test;

// Joins the files in directory order, which is unspecified, so callers search for a line instead
// of comparing positions. With the error code given, a missing crash-logs directory yields an
// empty string and not an exception, which lets tests assert that nothing was logged.
std::string crash_log_text(const fs::path& config) {
  std::string all;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(config / "crash-logs", ec)) all += slurp(entry.path());
  return all;
}

// rfind from position 0 is a starts-with test. Entries are matched by name alone, and the
// directory must exist, as the iterator throws here otherwise.
std::vector<fs::path> markers(const fs::path& config) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(config))
    if (entry.path().filename().string().rfind("watchdog-", 0) == 0) out.push_back(entry.path());
  return out;
}

class WatchedClient : public ::testing::Test {
 protected:
  // The client records the intent before it renames "running" into place, so once that file exists
  // the intent file is written too.
  zv::Child start() {
    auto spawned = zv::spawn({ZV_WATCHDOG_CLIENT});
    EXPECT_TRUE(spawned) << spawned.error();
    EXPECT_TRUE(eventually([&] { return fs::exists(config() / "running"); }));
    return std::move(*spawned);
  }
  [[nodiscard]] const fs::path& config() const { return dir_.path(); }

  // Must stay above config_var_: members are built in order of declaration, and the variable takes
  // its value from this path. The client and its relaunch both find their directory through it.
  zv::TempDir dir_{"zv-watchdog"};
  EnvVar config_var_{"ZV_WATCHDOG_CONFIG", dir_.path().string()};
};

TEST_F(WatchedClient, KilledWhileConnectedIsRelaunchedAndHandsTheIntentBackOnce) {
  zv::Child client = start();
  EXPECT_EQ(slurp(config() / "connection-intent.json"), "true");
  ASSERT_EQ(markers(config()).size(), 1u);
  client.signal(SIGKILL);
  // Reaps the killed client; until then its pid would still exist as a zombie.
  client.wait();

  // The report is renamed into place when complete, so its existence is enough to read it. The
  // wait has to cover the one-second restart delay as well as the start-up.
  ASSERT_TRUE(eventually([&] { return fs::exists(config() / "report"); }, std::chrono::seconds(15)));
  const std::string report = slurp(config() / "report");
  // The report reads like "first=1 second=0 pid=1234". The pid is cut off because the relaunched
  // client is not a child of this test and its pid is not known here.
  EXPECT_EQ(report.substr(0, report.find(" pid=")), "first=1 second=0");
  EXPECT_NE(crash_log_text(config()).find("Client process " + std::to_string(client.pid()) +
                                          " exited unexpectedly; restarting in 1 seconds."),
            std::string::npos);
  auto budget = watchdog::load_budget(config());
  ASSERT_TRUE(budget) << budget.error();
  EXPECT_EQ(budget->crashes.size(), 1u);  // the relaunched start keeps the list
  // The relaunched client quit cleanly: its watchdog removes its marker and does not relaunch again.
  EXPECT_TRUE(eventually([&] { return markers(config()).empty(); }));
  // Taking the intent sets the file to "false", and the relaunched run returns before it would
  // record a new one.
  EXPECT_EQ(slurp(config() / "connection-intent.json"), "false");
}

TEST_F(WatchedClient, CleanQuitIsNotRelaunched) {
  zv::Child client = start();
  // The client polls for this file every 50 ms; its existence counts, not its content.
  spit(config() / "quit", "");
  EXPECT_EQ(client.wait().code, 0);
  EXPECT_TRUE(eventually([&] { return markers(config()).empty(); }));
  // Outlasts the one-second restart delay, so a mistaken relaunch has time to leave its report
  // before the check below.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(fs::exists(config() / "report"));
  EXPECT_EQ(crash_log_text(config()), "");
}

TEST(Watchdog, ArgumentsAndMarkerDirectoriesAreChecked) {
  zv::TempDir dir("zv-watchdog");
  const auto config = dir.path();
  const auto marker = config / "watchdog-abc123";
  fs::create_directory(marker);
  fs::create_directory(dir.path() / "elsewhere");
  fs::create_directory(dir.path() / "elsewhere" / "watchdog-zzzzzz");
  fs::create_directory(config / "plain-dir");
  fs::create_directory(dir.path() / "watchdog-target");
  // The target is a valid marker by name and place, so the refusal of the link below shows that
  // symbolic links are not followed.
  fs::create_directory_symlink(dir.path() / "watchdog-target", config / "watchdog-link");

  // A marker must be a real directory directly inside the configuration directory, with a name
  // starting with "watchdog-". The refusals below break one of these rules at a time.
  EXPECT_TRUE(watchdog::valid_directory(marker, config));
  EXPECT_FALSE(watchdog::valid_directory(config / "watchdog-link", config));
  EXPECT_FALSE(watchdog::valid_directory(dir.path() / "elsewhere" / "watchdog-zzzzzz", config));
  EXPECT_FALSE(watchdog::valid_directory(config / "plain-dir", config));
  EXPECT_FALSE(watchdog::valid_directory(config / "watchdog-missing", config));

  using Args = std::vector<std::string>;
  // False lets the caller go on with a normal start. True means the call was meant for the
  // watchdog, even with bad arguments, so the client program exits and does not start a second
  // client.
  EXPECT_FALSE(watchdog::run_if_requested(Args{}));
  EXPECT_FALSE(watchdog::run_if_requested(Args{"--vesmark-recovered"}));
  EXPECT_TRUE(watchdog::run_if_requested(Args{"--vesmark-watchdog", "5", marker.string()}));
  EXPECT_TRUE(watchdog::run_if_requested(Args{"--vesmark-watchdog", "5", marker.string(), config.string(), "x"}));
  EXPECT_TRUE(watchdog::run_if_requested(Args{"--vesmark-watchdog", "-5", marker.string(), config.string()}));
  // 4294967296 is 2^32, one more than a 32-bit pid can hold. Like the wrong argument counts and
  // the negative pid, it is refused without a log line and leaves the marker alone.
  EXPECT_TRUE(watchdog::run_if_requested(Args{"--vesmark-watchdog", "4294967296", marker.string(), config.string()}));
  EXPECT_EQ(crash_log_text(config), "");
  EXPECT_TRUE(fs::exists(marker));
  // Process 1 is refused with a crash-log line.
  EXPECT_TRUE(watchdog::run_if_requested(Args{"--vesmark-watchdog", "+1", marker.string(), config.string()}));
  EXPECT_NE(crash_log_text(config).find("Client recovery failed: invalid watchdog arguments"), std::string::npos);
}

// A client that is already gone: the budget alone decides.
TEST(Watchdog, BudgetAllowsThreeRestartsInTenMinutes) {
  zv::TempDir dir("zv-watchdog");
  const auto config = dir.path();
  auto gone = zv::spawn({"/bin/true"});
  ASSERT_TRUE(gone);
  const auto pid = static_cast<std::uint64_t>(gone->pid());
  // Once reaped, the pid no longer belongs to this child, so supervise has no running client to
  // wait for.
  gone->wait();
  const std::uint64_t now = 1'800'000'000;
  struct Case {
    std::vector<std::uint64_t> before;
    bool relaunched;
    std::vector<std::uint64_t> after;
  };
  // A crash counts while it is less than 600 seconds old. With ages 599, 200 and 10 three count,
  // so there is no relaunch and the list stays as it was. With 600, 200 and 10 the oldest drops
  // out, two remain and the new crash is added. A time in the future is kept and counted.
  for (const auto& c : std::vector<Case>{
           {{now - 599, now - 200, now - 10}, false, {now - 599, now - 200, now - 10}},
           {{now - 600, now - 200, now - 10}, true, {now - 200, now - 10, now}},
           {{now + 50}, true, {now + 50, now}},
       }) {
    // The marker holds no "normal-exit" file, so the missing client is taken as crashed. The name
    // can be used again because supervise removes the directory in each case.
    const auto marker = config / "watchdog-budget";
    fs::create_directory(marker);
    ASSERT_TRUE(watchdog::save_budget(config, {c.before}));
    int relaunches = 0;
    // Counts the relaunch without starting a program; the second callback fixes the clock so that
    // the ages are exact.
    auto supervised = watchdog::supervise(pid, marker, config, [&]() -> zv::Status {
      ++relaunches;
      return {};
    }, [&] { return now; });
    ASSERT_TRUE(supervised) << supervised.error();
    EXPECT_EQ(relaunches, c.relaunched ? 1 : 0);
    auto budget = watchdog::load_budget(config);
    ASSERT_TRUE(budget);
    EXPECT_EQ(budget->crashes, c.after);
    EXPECT_FALSE(fs::exists(marker));
  }
  EXPECT_NE(crash_log_text(config).find("Client crash recovery stopped: three restarts within ten minutes."),
            std::string::npos);

  // Broken lists stop the recovery with their error; the one-element array form is read.
  spit(config / "crash-restarts.json", R"([[1,2]])");
  ASSERT_TRUE(watchdog::load_budget(config));
  EXPECT_EQ(watchdog::load_budget(config)->crashes, (std::vector<std::uint64_t>{1, 2}));
  // In turn a negative number, a fraction, a string, a missing field and text that is not JSON.
  // They must give an error, as reading them as an empty list would renew the budget.
  for (const char* bad : {R"({"crashes":[-1]})", R"({"crashes":[1.5]})", R"({"crashes":["1"]})", R"({})", "nope"}) {
    spit(config / "crash-restarts.json", bad);
    EXPECT_FALSE(watchdog::load_budget(config)) << bad;
  }
}

TEST(Watchdog, GuardReadsOnlyAnExactIntentAndMarksTheExitOnce) {
  zv::TempDir dir("zv-watchdog");
  const auto config = dir.path();
  for (const auto& [content, wanted] : std::vector<std::pair<std::string, bool>>{
           {"true", true}, {"true\n", false}, {" true", false}, {"false", false}}) {
    spit(config / "connection-intent.json", content);
    // /bin/true exits at once, so no watchdog is left to remove the marker while the test looks
    // into it.
    auto guard = watchdog::Guard::start(config, {"--vesmark-recovered"}, fs::path("/bin/true"));
    ASSERT_TRUE(guard) << guard.error();
    // The file must hold exactly the four bytes of "true"; a newline or a space around them counts
    // as no intent.
    EXPECT_EQ((*guard)->take_intent(), wanted) << content;
    EXPECT_FALSE((*guard)->take_intent());
    EXPECT_EQ(slurp(config / "connection-intent.json"), "false");
    ASSERT_TRUE((*guard)->marker_dir());
    const auto mark = *(*guard)->marker_dir() / "normal-exit";
    ASSERT_TRUE((*guard)->stop());
    EXPECT_EQ(slurp(mark), "true");
    // With the mark deleted, a second stop that wrote again would bring it back. It must succeed
    // and write nothing.
    fs::remove(mark);
    ASSERT_TRUE((*guard)->stop());
    EXPECT_FALSE(fs::exists(mark));
  }
  // A normal start empties the crash list; a relaunched one keeps it.
  ASSERT_TRUE(watchdog::save_budget(config, {{42}}));
  // If a relaunched start emptied the list, the limit of three restarts could not be reached.
  ASSERT_TRUE(watchdog::Guard::start(config, {"--vesmark-recovered"}, fs::path("/bin/true")));
  EXPECT_EQ(watchdog::load_budget(config)->crashes, std::vector<std::uint64_t>{42});
  ASSERT_TRUE(watchdog::Guard::start(config, {}, fs::path("/bin/true")));
  EXPECT_TRUE(watchdog::load_budget(config)->crashes.empty());
}

TEST(Watchdog, TakeCrashRecoveryRefusesWhileACoreRuns) {
  zv::TempDir dir("zv-watchdog");
  spit(dir.path() / "connection-intent.json", "true");
  auto guard = watchdog::Guard::start(dir.path(), {"--vesmark-recovered"}, fs::path("/bin/true"));
  ASSERT_TRUE(guard);
  Guarded<Core> core;
  core.lock()->process = child_core({"sleep", "30"});
  auto answer = watchdog::take_crash_recovery(**guard, core);
  ASSERT_TRUE(answer);
  // A running core gives a plain false and not an error, and the refused call still uses up the
  // intent.
  EXPECT_FALSE(*answer);
  core.lock()->process.reset();
  EXPECT_FALSE(*watchdog::take_crash_recovery(**guard, core));  // the intent was taken
}

}  // namespace
