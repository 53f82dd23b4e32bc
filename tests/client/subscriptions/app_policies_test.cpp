// Application policies: names, expressions and the profile rewrite, and the command's whole road with a
// local HTTP server standing in for the core's controller (accepting, refusing, silent) to walk the
// roll-back table.
#include "src/subscriptions/app_policies.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "common/files.hpp"
#include "common/process.hpp"
#include "src/subscriptions/conversion.hpp"
#include "test_server.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using app_policies::PolicyMap;
using subs_test::Reply;
using subs_test::Seen;
using subs_test::TestServer;

// Counts pieces, not bytes: a two-byte UTF-8 piece repeated 256 times gives 256 characters in 512
// bytes.
std::string repeat(const std::string& piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(AppPolicyNames, ValidNamesAndMaps) {
  // The length limit is in characters: 256 two-byte letters pass although they take 512 bytes, and
  // 257 fail. Path separators of both kinds are refused, as are control characters, including 0x7F
  // and U+0085, which is written here as C2 85. A space inside the name is allowed.
  const std::pair<std::string, bool> names[] = {
      {"firefox", true},         {repeat("\xC3\xA9", 256), true}, {repeat("\xC3\xA9", 257), false},
      {std::string(256, 'a'), true}, {std::string(257, 'a'), false}, {"", false},
      {"a\tb", false},           {"bin/app", false},               {"C:\\app.exe", false},
      {"a\xC2\x85", false},      {"a\x7F", false},                 {"Telegram Desktop", true},
  };
  for (const auto& [name, ok] : names) EXPECT_EQ(app_policies::valid_name(name), ok) << name;
  PolicyMap map;
  // Exactly 1024 entries are still valid and the 1025th is refused. The last check shows that
  // "inherit" is not a value a map may hold; in the command it removes an entry.
  for (int i = 0; i < 1024; ++i) map["app" + std::to_string(i)] = "direct";
  EXPECT_TRUE(app_policies::validate(map));
  map["one-more"] = "block";
  EXPECT_EQ(app_policies::validate(map).error(), "native.appPolicyInvalid");
  EXPECT_EQ(app_policies::validate({{"a", "inherit"}}).error(), "native.appPolicyInvalid");
}

TEST(AppPolicyNames, ExpressionsMatchTheCores) {
  // An ordinary name matches as the last path component or as a bundle directory ending in .app/.
  // A name ending in .exe, in whatever case, is matched without regard to case, after either kind
  // of slash, and only at the end of the path.
  EXPECT_EQ(app_policies::app_regex("firefox"), "(?:^|/)firefox(?:\\.app/|$)");
  EXPECT_EQ(app_policies::app_regex("Chrome.EXE"), "(?i)(?:^|[\\\\/])Chrome\\.EXE$");
  // Characters with a meaning in regular expressions are escaped, so a name matches literally: the
  // dot in "a.b" does not match "axb".
  EXPECT_EQ(app_policies::app_regex("a.b*c+d?e^f$g{h}i(j)k|l[m]n\\o"),
            "(?:^|/)a\\.b\\*c\\+d\\?e\\^f\\$g\\{h\\}i\\(j\\)k\\|l\\[m\\]n\\\\o(?:\\.app/|$)");
}

TEST(AppPolicyProfile, SlotRulesGoFirstAndOldOnesAreRemoved) {
  // The first and last rules have one slot tag as their whole inbound list and are replaced. The
  // third lists a second tag next to the slot tag, so it counts as the user's own rule and must
  // survive, like the domain rule.
  const std::string profile = R"({"route":{"final":"select","rules":[
    {"inbound":["zorvantel-app-proxy"],"outbound":"select","process_path_regex":["old"]},
    {"domain":["a.example"],"outbound":"direct"},
    {"inbound":["zorvantel-app-block","mixed-in"],"action":"reject"},
    {"inbound":["zorvantel-app-direct"],"outbound":"direct"}]},"outbounds":[]})";
  auto got = app_policies::update_config(profile, {{"zoom", "block"}, {"steam", "direct"}, {"app.exe", "block"}});
  ASSERT_TRUE(got) << got.error();
  // Slots come in the order block, proxy, direct, and the names inside a slot are sorted. Each
  // list ends in "^$", which matches only an empty path, so the proxy slot has a pattern although
  // no application uses it. The j delimiter of some raw strings is needed because the patterns
  // contain a closing parenthesis followed by a quote, which would end a plain raw string.
  EXPECT_EQ(*got,
            R"({"outbounds":[],"route":{"final":"select","rules":[)"
            R"j({"action":"reject","inbound":["zorvantel-app-block"],"process_path_regex":["(?i)(?:^|[\\\\/])app\\.exe$","(?:^|/)zoom(?:\\.app/|$)","^$"]},)j"
            R"({"inbound":["zorvantel-app-proxy"],"outbound":"select","process_path_regex":["^$"]},)"
            R"j({"inbound":["zorvantel-app-direct"],"outbound":"direct","process_path_regex":["(?:^|/)steam(?:\\.app/|$)","^$"]},)j"
            R"({"domain":["a.example"],"outbound":"direct"},)"
            R"({"action":"reject","inbound":["zorvantel-app-block","mixed-in"]}]}})");

  // A route without rules gets the array created. A missing route, or one that is not an object,
  // is refused and not repaired.
  auto empty = app_policies::update_config(R"({"route":{}})", {});
  EXPECT_EQ(*empty, R"({"route":{"rules":[)"
                    R"({"action":"reject","inbound":["zorvantel-app-block"],"process_path_regex":["^$"]},)"
                    R"({"inbound":["zorvantel-app-proxy"],"outbound":"select","process_path_regex":["^$"]},)"
                    R"({"inbound":["zorvantel-app-direct"],"outbound":"direct","process_path_regex":["^$"]}]}})");
  EXPECT_EQ(app_policies::update_config(R"({"outbounds":[]})", {}).error(), "native.appPolicyInvalid");
  EXPECT_EQ(app_policies::update_config(R"({"route":[]})", {}).error(), "native.appPolicyInvalid");
  EXPECT_FALSE(app_policies::update_config("{oops", {}));
  // The input is 17 + 8388588 + 2 = 8388607 bytes, one below 8 MiB. The three slot rules added to
  // it carry the rewritten text over that size.
  const std::string big = R"({"route":{},"x":")" + std::string(8388608 - 20, 'a') + "\"}";
  EXPECT_EQ(app_policies::update_config(big, {}).error(), "native.appPolicyInvalid");
}

// Takes the place of stopping a real core: it counts the calls and drops the endpoint. The count
// tells a complete roll-back (0) from one that left the core or the profile in doubt (1).
struct RecordingStopper : app_policies::CoreStopper {
  std::atomic<int> stops{0};
  void stop_keeping_guard(Core& core) override {
    ++stops;
    core.endpoint.reset();
  }
};

// Runs the command against a temporary profile and settings store. The two files live in separate
// directories so that a test can make writes to one fail while the other still works.
class ApplicationPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(config_dir);
    fs::create_directories(store_dir);
    test_support::spit(profile, kProfile);
    core.lock()->profile_path = profile;
  }

  // Makes the command believe a core is running, without starting one. The lock is held until the
  // function returns, so a following set() can take it.
  void connect_to(std::uint16_t port) {
    auto c = core.lock();
    c->phase = connection::Phase::Connected;
    c->endpoint = tray_speed::Endpoint{std::string(64, 'f'), port};
  }
  // Folds success and failure into one string, so that a test compares the answer's exact JSON or
  // the error key in the same way.
  std::string set(const std::string& app, const std::string& policy) {
    auto got = app_policies::set_application_policy(core, *store, stopper, app, policy);
    return got ? got->dump() : got.error();
  }
  // Tells apart a setting that was never stored ("missing"), one stored as JSON null ("null") and
  // a failed read, which gives the error text.
  std::string stored() {
    auto value = store->get("appPolicies");
    return value ? (*value ? (*value)->dump() : "missing") : value.error();
  }
  // Replaces a directory by a regular file, so that writing into it fails even for root.
  static void break_dir(const fs::path& dir) {
    // The contents survive under the .moved name, while the old path now leads through a regular
    // file, so opening something below it fails.
    fs::rename(dir, dir.string() + ".moved");
    test_support::spit(dir, "not a directory");
  }

  static constexpr const char* kProfile = R"({"outbounds":[{"tag":"select","type":"selector"}],"route":{"rules":[]}})";
  // Members are initialised in the order they are declared, and the paths and the store below are
  // built from this directory, so it has to stay first. The store is opened before SetUp creates
  // its directory.
  zv::TempDir tmp{"subs-pol"};
  fs::path config_dir = tmp.path() / "config";
  fs::path store_dir = tmp.path() / "store";
  fs::path profile = config_dir / "config.json";
  std::shared_ptr<SettingsStore> store = SettingsStore::open(store_dir / "vesmark-settings.json");
  Guarded<Core> core;
  RecordingStopper stopper;
};

TEST_F(ApplicationPolicy, DisconnectedPhasesStoreAndRewriteOnly) {
  // No controller is reached in these phases, so the answer reports applied as false and closed as
  // 0 although the setting and the profile did change.
  EXPECT_EQ(set("zoom", "block"), R"({"policies":{"zoom":"block"},"applied":false,"closed":0})");
  EXPECT_EQ(stored(), R"({"zoom":"block"})");
  const std::string written = test_support::slurp(profile);
  EXPECT_NE(written.find(R"j("process_path_regex":["(?:^|/)zoom(?:\\.app/|$)","^$"])j"), std::string::npos) << written;
  EXPECT_EQ(test_support::mode_of(profile), 0600u);

  core.lock()->phase = connection::Phase::Failed;
  EXPECT_EQ(set("steam", "direct"), R"({"policies":{"steam":"direct","zoom":"block"},"applied":false,"closed":0})");
  // inherit for an application without a policy changes nothing but still rewrites the profile.
  test_support::spit(profile, kProfile);
  EXPECT_EQ(set("unknown", "inherit"), R"({"policies":{"steam":"direct","zoom":"block"},"applied":false,"closed":0})");
  // The profile was reset to kProfile just before the call, so a slot tag found in it proves that
  // this call rewrote it.
  EXPECT_NE(test_support::slurp(profile).find("zorvantel-app-block"), std::string::npos);
  EXPECT_EQ(set("zoom", "inherit"), R"({"policies":{"steam":"direct"},"applied":false,"closed":0})");

  // Without a profile only the setting changes.
  core.lock()->profile_path.reset();
  // "proxy" is stored as a policy of its own, unlike "inherit", which leaves no entry behind.
  EXPECT_EQ(set("zoom", "proxy"), R"({"policies":{"steam":"direct","zoom":"proxy"},"applied":false,"closed":0})");
}

// What a later run of the client starts from: the stored setting and a profile the core accepts.
TEST_F(ApplicationPolicy, PoliciesOutliveTheClient) {
  // The selector in kProfile has no outbounds. This profile gives it one, because with
  // ZV_TEST_CORE defined the rewritten file is also handed to the real core for validation.
  test_support::spit(profile, R"({"outbounds":[{"tag":"direct","type":"direct"},)"
                              R"({"tag":"select","type":"selector","outbounds":["direct"]}],"route":{"final":"select"}})");
  ASSERT_EQ(set("zoom", "block"), R"({"policies":{"zoom":"block"},"applied":false,"closed":0})");
  ASSERT_EQ(set("Game.exe", "direct"), R"({"policies":{"Game.exe":"direct","zoom":"block"},"applied":false,"closed":0})");
  auto reopened = SettingsStore::open(store->path());
  auto value = reopened->get("appPolicies");
  ASSERT_TRUE(value && *value);
  EXPECT_EQ((*value)->dump(), R"({"Game.exe":"direct","zoom":"block"})");
#ifdef ZV_TEST_CORE
  EXPECT_TRUE(subscription_validation::validate(ZV_TEST_CORE, test_support::slurp(profile)));
#endif
}

TEST_F(ApplicationPolicy, RefusalsChangeNothing) {
  // While a connection is being made or taken down, the command refuses at once, even with valid
  // arguments.
  for (auto phase : {connection::Phase::Preparing, connection::Phase::Connecting, connection::Phase::Reconnecting,
                     connection::Phase::Disconnecting}) {
    core.lock()->phase = phase;
    EXPECT_EQ(set("zoom", "block"), "native.connectionBusy");
  }
  core.lock()->phase = connection::Phase::Idle;
  // Covers a bad name, an unknown policy, an empty name and a policy in the wrong case: policies
  // are compared exactly, so "Block" is not "block".
  const std::pair<std::string, std::string> bad[] = {{"a/b", "block"}, {"zoom", "allow"}, {"", "block"},
                                                     {"zoom", "Block"}};
  for (const auto& [app, policy] : bad) EXPECT_EQ(set(app, policy), "native.appPolicyInvalid") << app << policy;
  core.lock()->phase = connection::Phase::Connected;
  // The phase says Connected but no endpoint was set, so there is nowhere to push the map and the
  // command refuses.
  EXPECT_EQ(set("zoom", "block"), "native.notConnected");
  core.lock()->phase = connection::Phase::Idle;

  // A stored value of the wrong shape is refused and not taken for an empty map, which would
  // overwrite it: a number, an object with a value that is not a policy, and an array.
  for (const char* value : {"5", R"({"a":1})", "[]"}) {
    ASSERT_TRUE(store->set("appPolicies", zv::json::parse(value)));
    EXPECT_EQ(set("zoom", "block"), "native.appPolicyInvalid") << value;
  }
  zv::json full = zv::json::object();
  for (int i = 0; i < 1024; ++i) full["app" + std::to_string(i)] = "block";
  ASSERT_TRUE(store->set("appPolicies", full));
  EXPECT_EQ(set("app-1025", "block"), "native.appPolicyInvalid");
  // A full map still lets an entry be removed. This calls set_policy directly with a Core that is
  // already locked; the temporary lock lasts until the end of the statement.
  EXPECT_TRUE(app_policies::set_policy(*core.lock(), *store, stopper, "app0", "inherit"));

  // One byte over 8 MiB. The next profile is small and valid JSON but has no route, and it must
  // stay on disk exactly as it was.
  test_support::spit(profile, std::string(8388609, ' '));
  EXPECT_EQ(set("zoom", "block"), "native.appPolicyInvalid");
  test_support::spit(profile, R"({"outbounds":[]})");
  EXPECT_EQ(set("zoom", "block"), "native.appPolicyInvalid");
  EXPECT_EQ(test_support::slurp(profile), R"({"outbounds":[]})");
  EXPECT_EQ(stopper.stops, 0);

  // A poisoned Core lock is refused.
  try {
    // The exception unwinds while the lock is held, and that poisons it. The set() below must then
    // report an error and not work on a Core that may be half changed.
    auto held = core.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(set("zoom", "block"), "native.connectionBusy");
}

TEST_F(ApplicationPolicy, ConnectedPushesToTheController) {
  TestServer controller;
  // The reply has an extra member to show that only applied and closed are passed on to the
  // caller.
  controller.route("/app-policies", [](const Seen&) { return Reply{200, {}, R"({"applied":true,"closed":3,"extra":1})"}; });
  connect_to(controller.port());
  EXPECT_EQ(set("zoom", "block"), R"({"policies":{"zoom":"block"},"applied":true,"closed":3})");
  ASSERT_EQ(controller.seen().size(), 1u);
  // The request carries the whole map, not just the changed entry, and authenticates with the
  // secret from the endpoint.
  auto put = controller.seen()[0];
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.headers["authorization"], "Bearer " + std::string(64, 'f'));
  EXPECT_EQ(put.headers["content-type"], "application/json");
  EXPECT_EQ(put.body, R"({"zoom":"block"})");
  // inherit for an unknown application still pushes the map.
  EXPECT_EQ(set("other", "inherit"), R"({"policies":{"zoom":"block"},"applied":true,"closed":3})");
  EXPECT_EQ(controller.seen().size(), 2u);
}

TEST_F(ApplicationPolicy, RefusedUpdateIsRolledBack) {
  // Stored while disconnected, so that there is an earlier map and an already rewritten profile to
  // return to.
  ASSERT_EQ(set("steam", "direct"), R"({"policies":{"steam":"direct"},"applied":false,"closed":0})");
  const std::string profile_before = test_support::slurp(profile);
  // Each reply fails for a reason of its own: an error status with a good body, applied false,
  // closed missing, a body that is not JSON, and a complete answer that is longer than 4096 bytes.
  const Reply refusals[] = {
      {503, {}, R"({"applied":true,"closed":1})"},
      {200, {}, R"({"applied":false,"closed":0})"},
      {200, {}, R"({"applied":true})"},
      {200, {}, "not json"},
      {200, {}, R"({"applied":true,"closed":1,"pad":")" + std::string(4096, 'x') + "\"}"},
  };
  for (const auto& refusal : refusals) {
    // A new server for each case keeps the request count at two. It is destroyed at the end of the
    // loop body, so the handler's reference to `refusal` stays valid for as long as the server
    // runs.
    TestServer controller;
    controller.route("/app-policies", [&refusal](const Seen& seen) {
      // The first PUT carries the new map and is refused; the restoring PUT is accepted.
      return seen.body.find("zoom") != std::string::npos ? refusal : Reply{200, {}, R"({"applied":true,"closed":0})"};
    });
    connect_to(controller.port());
    EXPECT_EQ(set("zoom", "block"), "native.appPolicyUnavailable") << refusal.body.substr(0, 40);
    EXPECT_EQ(stored(), R"({"steam":"direct"})");
    EXPECT_EQ(test_support::slurp(profile), profile_before);
    // The second request puts the old map back. Since it is accepted, the core again matches the
    // restored files and may keep running.
    ASSERT_EQ(controller.seen().size(), 2u);
    EXPECT_EQ(controller.seen()[1].body, R"({"steam":"direct"})");
    EXPECT_EQ(stopper.stops, 0);
  }
}

TEST_F(ApplicationPolicy, SilentControllerStopsTheCoreAfterRestoring) {
  test_support::Listener silent;  // takes connections into its backlog and never answers
  connect_to(silent.port);
  // The restoring push gets no answer either, so nobody knows which map the core uses, and it is
  // stopped. Both files were restored, so the error is still appPolicyUnavailable and not
  // appPolicyRestoreFailed.
  EXPECT_EQ(set("zoom", "block"), "native.appPolicyUnavailable");
  EXPECT_EQ(stored(), "null");  // the setting was missing before: restored as null, the empty map
  EXPECT_EQ(test_support::slurp(profile), kProfile);
  EXPECT_EQ(stopper.stops, 1);
}

TEST_F(ApplicationPolicy, FailedRestoreStopsTheCore) {
  TestServer controller;
  controller.route("/app-policies", [this](const Seen&) {
    // The handler runs in the middle of the command, after the profile and the setting were
    // written and before the roll-back starts.
    break_dir(config_dir);  // the profile can no longer be written back
    return Reply{500, {}, ""};
  });
  connect_to(controller.port());
  EXPECT_EQ(set("zoom", "block"), "native.appPolicyRestoreFailed");
  EXPECT_EQ(stopper.stops, 1);
  // The setting is restored even though the profile could not be: one failed restore does not
  // prevent the other.
  EXPECT_EQ(stored(), "null");
}

// The settings store refuses the new value after the profile was rewritten, and the old profile cannot
// be written back: a file size limit lets the small rewritten profile through but not the large old one.
TEST_F(ApplicationPolicy, SettingsFailureWithFailedProfileRestoreStopsTheCore) {
  // The single rule has just the block tag as its inbound, so the rewrite drops it together with
  // its 100000-byte pattern. The new profile therefore fits under the 10000-byte limit set below,
  // while the old one no longer does.
  const std::string old_profile = R"({"route":{"rules":[{"inbound":["zorvantel-app-block"],"process_path_regex":[")" +
                                  std::string(100000, 'x') + R"("]}]}})";
  test_support::spit(profile, old_profile);
  // The store holds just under its 32 MiB limit, so adding the policies makes it too large.
  ASSERT_TRUE(store->set("preferences", std::string(SettingsStore::kSizeLimit - 22, 'p')));
  // The limit applies to a whole process, hence the child. It works on a copy of the fixture, so
  // its stop count has to travel back in the text; the parent's counter stays at 0. The files on
  // disk are shared, and the parent checks them afterwards.
  auto outcome = test_support::in_child(
      [&] {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {10000, 10000};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed");
        std::string answer = set("zoom", "block");
        return answer + " stops=" + std::to_string(stopper.stops.load());
      },
      false);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, "native.appPolicyRestoreFailed stops=1");
  EXPECT_NE(test_support::slurp(profile), old_profile) << "the profile keeps the new policies";
  EXPECT_NE(test_support::slurp(profile).find("zoom"), std::string::npos);
}

TEST_F(ApplicationPolicy, SettingsWriteFailureRestoresTheProfile) {
  // Only the store's directory is broken. The profile is rewritten first and can still be written
  // back, so the core need not be stopped and the caller gets the system's error text.
  break_dir(store_dir);
  auto got = set("zoom", "block");
  EXPECT_NE(got.find("os error"), std::string::npos) << got;
  EXPECT_EQ(test_support::slurp(profile), kProfile);
  EXPECT_EQ(stopper.stops, 0);
}


#ifdef ZV_TEST_CORE
// The whole road against the real core: the profile the command writes runs in vesmark-core, whose
// front controller takes the pushed table and reports the connections it closed; a push the core
// refuses (a secret that is not its own) is rolled back and, since the restoring push is refused too,
// the core is stopped.
TEST_F(ApplicationPolicy, PushReachesTheRealCore) {
  const std::uint16_t controller = test_support::free_port();
  const std::string secret(64, 'f');
  // The controller port and the secret of 64 'f' characters must equal what connect_to puts into
  // the endpoint, or the core would refuse the pushes.
  test_support::spit(profile, R"({"inbounds":[{"type":"mixed","tag":"in","listen":"127.0.0.1","listen_port":)" +
                                  std::to_string(test_support::free_port()) +
                                  R"(}],"outbounds":[{"tag":"direct","type":"direct"},)"
                                  R"({"tag":"select","type":"selector","outbounds":["direct"]}],)"
                                  R"("route":{"final":"select","find_process":true},)"
                                  R"("experimental":{"clash_api":{"external_controller":"127.0.0.1:)" +
                                  std::to_string(controller) + R"(","secret":")" + secret + R"("}}})");
  // Runs before the core starts, so the core loads a profile that already has the slot rules.
  ASSERT_EQ(set("zoom", "block"), R"({"policies":{"zoom":"block"},"applied":false,"closed":0})");

  const fs::path marker = tmp.path() / "ready";
  zv::SpawnOptions options;
  options.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"ZORVANTEL_READY_FILE", marker.string()}};
  options.null_output = true;
  auto started = zv::spawn({ZV_TEST_CORE, "run", "-c", profile.string()}, options);
  ASSERT_TRUE(started) << started.error();
  zv::Child running = std::move(*started);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits for the marker file, but gives up when the core exits early or after 30 seconds. The
  // check below then fails in both of those cases.
  while (!fs::exists(marker) && !running.try_wait() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(marker)) << "the core did not start from the written profile";

  connect_to(controller);
  EXPECT_EQ(set("steam", "direct"), R"({"policies":{"steam":"direct","zoom":"block"},"applied":true,"closed":0})");
  EXPECT_EQ(set("zoom", "inherit"), R"({"policies":{"steam":"direct"},"applied":true,"closed":0})");
  EXPECT_EQ(stopper.stops, 0);

  // With the wrong secret the core refuses the new map and the restoring push alike. The stored
  // setting still returns to its earlier value, and the stopper is called once.
  core.lock()->endpoint = tray_speed::Endpoint{std::string(64, 'e'), controller};
  EXPECT_EQ(set("zoom", "proxy"), "native.appPolicyUnavailable");
  EXPECT_EQ(stored(), R"({"steam":"direct"})");
  EXPECT_EQ(stopper.stops, 1);
  // RecordingStopper leaves the process alone, so the real core is still running and has to be
  // ended here.
  running.terminate(std::chrono::seconds(15));
}
#endif

}  // namespace
