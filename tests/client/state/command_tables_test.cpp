// The client-state commands as the page reaches them: through the dispatcher, with real state.
#include "src/ipc/command_tables.hpp"

#include <algorithm>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/files.hpp"
#include "src/ipc/capabilities.hpp"
#include "src/state/network_commands.hpp"
#include "src/state/settings_store.hpp"
#include "src/state/state_commands.hpp"
#include "reply_log.hpp"
#include "test_support.hpp"

namespace zv::command_tables {
namespace {

using namespace std::chrono_literals;
using dispatcher::Answer;
using dispatcher::Runs;
using Replies = dispatch_test::ReplyLog;

// Hands out the directory without creating it, so a test can tell whether a command created it.
struct TempDirs : AppDirs {
  std::filesystem::path dir;
  Result<std::filesystem::path> config_dir() const override { return dir; }
};

// Writes down the target instead of starting a program, and reports success. The command calls it
// from a pool thread while the test reads the list from its own, so both sides take the mutex.
struct RecordingOpener : Opener {
  std::mutex mutex;
  std::vector<std::string> opened;
  Status open_detached(const std::string& target) override {
    std::lock_guard lock(mutex);
    opened.push_back(target);
    return {};
  }
};

// Runs the commands through a real dispatcher with temporary files. The order of the members
// matters: `tmp` comes first because the store's path lies inside it, and the dispatcher comes
// last because it is built on `runtime` and `state`. Destruction goes the other way round, so the
// dispatcher is gone before what it refers to.
class ClientStateCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    dirs->dir = tmp.path() / "config";
    // Each object is registered under the type named in the brackets. For the fakes that is the
    // interface, AppDirs and not TempDirs, because the commands ask for the interface.
    state.manage<Guarded<Core>>(core);
    state.manage<AppDirs>(dirs);
    state.manage<Opener>(opener);
    state.manage<SettingsStore>(store);
    state.manage<TunGuard>(std::make_shared<UninstalledTunGuard>());
    ASSERT_TRUE(install_commands(dispatcher));
  }

  // Gives the outcome as one line of text: "ok " with the JSON result, "error " with the message,
  // or "not handled" when the dispatcher does not take the name. first() covers pooled commands
  // too, whose answer may come after dispatch has returned. `args` must be valid JSON, because it
  // is parsed here and not by the command.
  std::string call(const std::string& name, const std::string& args = "{}") {
    Replies replies;
    if (!dispatcher.dispatch({name, json::parse(args), replies.sink()})) return "not handled";
    return replies.first();
  }

  TempDir tmp{"cmdtables"};
  std::shared_ptr<Guarded<Core>> core = std::make_shared<Guarded<Core>>();
  std::shared_ptr<TempDirs> dirs = std::make_shared<TempDirs>();
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::shared_ptr<SettingsStore> store = SettingsStore::open(tmp.path() / "vesmark-settings.json");
  dispatcher::Runtime runtime{2, 4};
  dispatcher::ManagedState state;
  dispatcher::Dispatcher dispatcher{runtime, state};
};

TEST_F(ClientStateCommands, RegisteredWithTheirExecutionClassesAndGrantedToMain) {
  const std::pair<const char*, Runs> expected[] = {
      {"connection_state", Runs::TaskPool},    {"read_logs", Runs::TaskPool},
      {"log_directory", Runs::AtOnce},         {"open_log_directory", Runs::TaskPool},
      {"get_client_setting", Runs::TaskPool},  {"set_client_setting", Runs::TaskPool},
      {"load_network_settings", Runs::AtOnce}, {"save_network_settings", Runs::TaskPool},
  };
  // The loop below looks only at the names listed here. Comparing the sizes first catches a
  // command added to client_state() and not to this list.
  EXPECT_EQ(client_state().size(), std::size(expected));
  for (const auto& [name, runs] : expected) {
    EXPECT_EQ(dispatcher.runs(name), runs) << name;
    EXPECT_TRUE(capabilities::Authority::shipped().check(name, {"main", "main", true})) << name;
  }
  // Every command granted to the main window is served.
  std::vector<std::string> missing;
  // Goes from the permissions to the handlers, the opposite direction to the loop above. Names are
  // collected and compared with an empty list, so a failure shows all the missing commands at
  // once.
  for (auto name : capabilities::kAppCommands) {
    if (name == "detect_other_proxies") continue;  // has permissions, no grant and no handler
    if (!dispatcher.has(name)) missing.emplace_back(name);
  }
  EXPECT_EQ(missing, std::vector<std::string>{});
}

// Every command runs in its execution class: at once only for the short main-thread work, as a task
// when it never blocks the run time, on a pool when it reads files, waits for locks, runs programs or
// waits on remote hosts.
TEST_F(ClientStateCommands, EveryCommandRunsInItsExecutionClass) {
  // Lists the commands of all the tables, not just the client-state ones. A new command needs a
  // row here, and the count of 90 below has to be raised with it.
  const std::pair<const char*, Runs> expected[] = {
      {"connection_state", Runs::TaskPool},  {"log_directory", Runs::AtOnce},
      {"open_log_directory", Runs::TaskPool},  {"read_logs", Runs::TaskPool},
      {"get_client_setting", Runs::TaskPool},  {"set_client_setting", Runs::TaskPool},
      {"load_network_settings", Runs::AtOnce},  {"save_network_settings", Runs::TaskPool},
      {"connect", Runs::TaskPool},  {"disconnect", Runs::TaskPool},
      {"flush_dns_cache", Runs::TaskPool},  {"inspect_proxy_port", Runs::TaskPool},
      {"proxy_diagnostics", Runs::TaskPool},  {"release_proxy_port", Runs::TaskPool},
      {"set_connection_mode", Runs::TaskPool},  {"take_crash_recovery", Runs::TaskPool},
      {"clear_profile", Runs::TaskPool},  {"convert_subscription", Runs::TaskPool},
      {"fetch_provider", Runs::TaskPool},  {"fetch_subscription", Runs::TaskPool},
      {"fetch_subscription_details", Runs::TaskPool},  {"import_custom_rules", Runs::TaskPool},
      {"load_subscriptions", Runs::TaskPool},  {"mirror_profile", Runs::TaskPool},
      {"save_profile", Runs::TaskPool},  {"save_subscriptions", Runs::TaskPool},
      {"set_application_policy", Runs::TaskPool},  {"validate_subscription", Runs::TaskPool},
      {"install_tun_service", Runs::TaskPool},  {"tun_service_status", Runs::TaskPool},
      {"uninstall_tun_service", Runs::TaskPool},  {"application_icon", Runs::TaskPool},
      {"begin_probe", Runs::TaskPool},  {"close_connections", Runs::Task},
      {"connection_traffic", Runs::TaskPool},  {"end_probe", Runs::TaskPool},
      {"get_auto_selection", Runs::Task},  {"get_exit_info", Runs::Task},
      {"get_lan_addresses", Runs::TaskPool},  {"list_connections", Runs::TaskPool},
      {"network_check", Runs::TaskPool},  {"probe_delay", Runs::TaskPool},
      {"probe_node", Runs::TaskPool},  {"probe_speed", Runs::TaskPool},
      {"probe_speed_up", Runs::TaskPool},  {"probe_unlock", Runs::Task},
      {"save_quality_report", Runs::TaskPool},  {"select_node", Runs::Task},
      {"set_connection_watch", Runs::AtOnce},  {"unlock_cancel", Runs::AtOnce},
      {"unlock_check", Runs::Task},  {"check_app_update", Runs::Task},
      {"load_shortcuts", Runs::AtOnce},  {"open_external", Runs::TaskPool},
      {"save_shortcuts", Runs::AtOnce},  {"send_desktop_notification", Runs::Task},
      {"set_shortcut_recording", Runs::AtOnce},  {"sync_tray", Runs::AtOnce},
      {"lan_add_manual_device", Runs::Task},  {"lan_cancel_transfer", Runs::Task},
      {"lan_clear_history", Runs::Task},  {"lan_clipboard_files", Runs::TaskPool},
      {"lan_copy_file_to_clipboard", Runs::TaskPool},  {"lan_delete_file", Runs::Task},
      {"lan_get_conversation", Runs::Task},  {"lan_get_history", Runs::Task},
      {"lan_get_local_device", Runs::Task},  {"lan_get_settings", Runs::Task},
      {"lan_list_transfers", Runs::Task},  {"lan_list_trusted", Runs::Task},
      {"lan_open_path", Runs::TaskPool},  {"lan_pair", Runs::Task},
      {"lan_pause_transfer", Runs::Task},  {"lan_pick_files", Runs::Task},
      {"lan_pick_save_directory", Runs::TaskPool},  {"lan_refresh_devices", Runs::Task},
      {"lan_respond_incoming", Runs::Task},  {"lan_respond_pair", Runs::Task},
      {"lan_respond_sync", Runs::Task},  {"lan_resume_transfer", Runs::Task},
      {"lan_reveal_path", Runs::TaskPool},  {"lan_scan_subnet", Runs::Task},
      {"lan_send_files", Runs::Task},  {"lan_send_text", Runs::Task},
      {"lan_start", Runs::Task},  {"lan_stop", Runs::Task},
      {"lan_sync_pull", Runs::Task},  {"lan_unpair", Runs::Task},
      {"lan_update_settings", Runs::Task},
      // The logs page saves through the desktop's dialog, as the quality report does.
      {"save_logs", Runs::TaskPool},
  };
  EXPECT_EQ(std::size(expected), 90u);
  // The row check cannot see a command that has no row. With one more command served the sizes
  // would be 91 and 90, and this line fails although each listed row is still right.
  EXPECT_EQ(dispatcher.size(), std::size(expected)) << "a served command is missing from the table";
  for (const auto& [name, runs] : expected) EXPECT_EQ(dispatcher.runs(name), runs) << name;
}

TEST_F(ClientStateCommands, AtOnceCommandsAnswerBeforeDispatchReturns) {
  Replies dir, settings;
  ASSERT_TRUE(dispatcher.dispatch({"log_directory", json::object(), dir.sink()}));
  ASSERT_TRUE(dispatcher.dispatch({"load_network_settings", json::object(), settings.sink()}));
  // count() is read straight after dispatch, with no wait in between. A command moved to a pool
  // could still be running here, and the assertion would fail.
  ASSERT_EQ(dir.count(), 1u);
  ASSERT_EQ(settings.count(), 1u);
  // dump() quotes and escapes the path, so the comparison also holds for a directory whose name
  // needs escaping in JSON.
  EXPECT_EQ(dir.first(), "ok " + json(dirs->dir.string()).dump());
  // Nothing has been saved in this fixture yet, so the answer is the encoded defaults.
  EXPECT_EQ(settings.first(), "ok " + network_settings::encode(NetworkSettings{}));
}

TEST_F(ClientStateCommands, ConnectionStateWaitsForTheCoreLock) {
  Replies replies;
  {
    // Taken before the dispatch, so the command cannot get the lock first. The inner block ends
    // the hold, and the answer is awaited after it.
    auto held = core->lock();  // as a connect in progress does
    held->push_log("connecting");
    ASSERT_TRUE(dispatcher.dispatch({"connection_state", json::object(), replies.sink()}));
    // Gives the pooled command time to start and run into the lock. On a slow machine the check
    // below may pass without the command having begun, but the pause cannot make a correct run
    // fail.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(replies.count(), 0u) << "answered while the Core lock was held";
    // Changed after the dispatch and still under the lock. "manual" in the answer therefore proves
    // that the command read the Core after the release and did not take a copy when it was called.
    held->mode = "manual";
  }
  auto answer = replies.first();
  ASSERT_TRUE(answer.starts_with("ok {\"mode\":\"manual\",\"phase\":")) << answer;
  // The closing quote and bracket in the searched text require the pushed line to be the last
  // entry of the log. The two spaces in front separate the message from what the entry puts before
  // it.
  EXPECT_NE(answer.find("  connecting\"]"), std::string::npos) << answer;
  // Position 0 means that the answer starts with a list whose first entry is a string.
  EXPECT_EQ(call("read_logs").find("ok [\""), 0u);
}

TEST_F(ClientStateCommands, ClientSettingsRoundTripThroughTheStoreFile) {
  // The keys go in as b, a and come back as a, b. The order of object keys is not kept, so the
  // expected texts below have them sorted.
  EXPECT_EQ(call("set_client_setting", R"({"key":"preferences","value":{"b":1,"a":[true,null]}})"), "ok null");
  EXPECT_EQ(call("get_client_setting", R"({"key":"preferences"})"), R"(ok {"a":[true,null],"b":1})");
  EXPECT_NE(test_support::slurp(store->path()).find(R"("preferences":{"a":[true,null],"b":1})"), std::string::npos);
  // An explicit null is a valid value and is accepted. Leaving `value` out is an error, as the
  // calls below show.
  EXPECT_EQ(call("set_client_setting", R"({"key":"session","value":null})"), "ok null");
  EXPECT_EQ(call("get_client_setting", R"({"key":"session"})"), "ok null");

  // Snapshot of the file before the refused calls. Comparing it at the end shows that none of them
  // wrote anything.
  const std::string before = test_support::slurp(store->path());
  EXPECT_EQ(call("set_client_setting", R"({"key":"preferences"})"),
            "error invalid args `value` for command `set_client_setting`: command set_client_setting missing "
            "required key value");
  EXPECT_EQ(call("get_client_setting", R"({"key":7})"),
            "error invalid args `key` for command `get_client_setting`: invalid type: integer `7`, expected a string");
  // The store's own refusal passes through unchanged.
  EXPECT_EQ(call("set_client_setting", R"({"key":"notAKey","value":1})"),
            "error " + settings_commands::set_client_setting(*store, "notAKey", json(1)).error());
  EXPECT_EQ(test_support::slurp(store->path()), before);
}

TEST_F(ClientStateCommands, SaveNetworkSettingsDecodesTheRecordStrictly) {
  const auto file = dirs->dir / "network-settings.json";
  // Builds the argument as text so that it can also be wrong. `extra` goes in behind the last
  // field and has to start with a comma.
  auto with_port = [](std::uint16_t port, const std::string& extra = "") {
    return R"({"settings":{"proxyPort":)" + std::to_string(port) + R"(,"allowLan":false)" + extra + "}}";
  };
  auto refused = call("save_network_settings", with_port(test_support::free_port(), R"(,"bogus":1)"));
  EXPECT_TRUE(refused.starts_with("error invalid args `settings` for command `save_network_settings`: unknown field "
                                  "`bogus`"))
      << refused;
  // rfind with position 0 can match only at the start, so this is a prefix check. 70000 does not
  // fit a 16-bit port, whose largest value is 65535; the part of the message after the prefix is
  // left open.
  EXPECT_EQ(call("save_network_settings", R"({"settings":{"proxyPort":70000,"allowLan":false}})").rfind(
                "error invalid args `settings` for command `save_network_settings`: ", 0),
            0u);
  // The key is misspelled as `setting`. The error names the argument that was expected, not the
  // one that was sent.
  EXPECT_EQ(call("save_network_settings", R"({"setting":{}})"),
            "error invalid args `settings` for command `save_network_settings`: command save_network_settings "
            "missing required key settings");
  // Has to come before the first valid save below, while the file does not exist yet.
  EXPECT_FALSE(std::filesystem::exists(file)) << "a refused argument wrote nothing";

  // Only the port is set and the rest keeps its defaults. The call sends just `proxyPort` and
  // `allowLan`, so the equality also shows that fields left out are filled with defaults.
  NetworkSettings wanted;
  wanted.proxy_port = test_support::free_port();
  auto saved = call("save_network_settings", with_port(wanted.proxy_port));
  EXPECT_EQ(saved, "ok " + network_settings::encode(wanted));
  EXPECT_EQ(test_support::slurp(file), network_settings::encode(wanted));
  // The reply to the save, the file and a later load must all be the same text.
  EXPECT_EQ(call("load_network_settings"), saved);
}

// The interface marks every save as the user's IPv6 choice; the file it leaves must give the same
// choice to the next start, while an unmarked "ipv6" is still reset there.
TEST_F(ClientStateCommands, SavedIpv6ChoiceSurvivesTheNextStart) {
  const auto file = dirs->dir / "network-settings.json";
  const auto port = std::to_string(test_support::free_port());
  // `mark` is pasted between two fields of `tun`, so it must be empty or end with a comma.
  auto record = [&](const std::string& mark) {
    return R"({"settings":{"proxyPort":)" + port +
           R"(,"allowLan":false,"tun":{"stack":"system","mtu":1500,"strictRoute":true,"ipv6":true,)" + mark +
           R"("autoRedirect":false,"routeExclude":[],"killSwitch":false,"dnsMode":"fakeip","dnsRemote":"cloudflare","dnsDomestic":"local"}}})";
  };
  ASSERT_TRUE(call("save_network_settings", record(R"("ipv6Chosen":true,)")).starts_with("ok "));
  // Reads the file with load directly, as a new start would, so nothing held in memory by the
  // running commands can influence the result.
  auto restarted = network_settings::load(file);
  ASSERT_TRUE(restarted.ok()) << restarted.error();
  EXPECT_TRUE(restarted->tun.ipv6);
  EXPECT_TRUE(restarted->tun.ipv6_chosen);

  // The same record without the mark, saved over the first one. The save still succeeds although
  // the record asks for IPv6, and the setting is then off after loading.
  ASSERT_TRUE(call("save_network_settings", record("")).starts_with("ok "));
  auto unmarked = network_settings::load(file);
  ASSERT_TRUE(unmarked.ok()) << unmarked.error();
  EXPECT_FALSE(unmarked->tun.ipv6);
}

TEST_F(ClientStateCommands, OpenLogDirectoryRunsTheOpenerAndNeedsItsState) {
  EXPECT_EQ(call("open_log_directory"), "ok null");
  // SetUp sets this path without creating the directory, so its existence here shows that the
  // command made it before calling the opener.
  EXPECT_TRUE(std::filesystem::is_directory(dirs->dir));
  {
    std::lock_guard lock(opener->mutex);
    EXPECT_EQ(opener->opened, std::vector<std::string>{dirs->dir.string()});
  }
  // Without the opener registered the command cannot run and says why.
  dispatcher::ManagedState partial;
  // Registers AppDirs alone. Installing the commands still succeeds below, because a state is
  // looked up when a command runs and not when it is installed.
  partial.manage<AppDirs>(dirs);
  dispatcher::Dispatcher bare{runtime, partial};
  ASSERT_TRUE(install_commands(bare));
  Replies replies;
  // dispatch returns true because the name is known. The missing state is reported through the
  // reply, like any other failure of a command.
  ASSERT_TRUE(bare.dispatch({"open_log_directory", json::object(), replies.sink()}));
  EXPECT_EQ(replies.first(), "error state not managed for command `open_log_directory`: Opener must be registered "
                            "before the command can run");
}

TEST_F(ClientStateCommands, PageCallsPassThePermissionCheckFirst) {
  // `want` is a std::string, unlike the other texts, because the first row is put together at run
  // time from the temporary directory.
  struct Case {
    const char* name;
    const char* window;
    bool local;
    std::string want;
  };
  const Case cases[] = {
      {"log_directory", "main", true, "ok " + json(dirs->dir.string()).dump()},
      {"log_directory", "speed", true, "error Command log_directory not allowed by ACL"},
      {"log_directory", "main", false, "error Command log_directory not allowed by ACL"},
      {"no_such_command", "main", true, "error Command no_such_command not allowed by ACL"},
      {"plugin:deep-link|register", "main", true, "error Command plugin:deep-link|register not allowed by ACL"},
      {"detect_other_proxies", "main", true, "error Command detect_other_proxies not allowed by ACL"},
  };
  for (const auto& c : cases) {
    Replies replies;
    // The permission check comes before the lookup of the command. An unknown name is therefore
    // answered with the ACL refusal, where a direct dispatch would return false and send no reply.
    answer_page_call(dispatcher, capabilities::Authority::shipped(), {c.window, c.window, c.local},
                     {c.name, json::object(), replies.sink()});
    EXPECT_EQ(replies.first(), c.want) << c.name << " from " << c.window;
    // A refused call must stop at the refusal. If it went on to the dispatcher, `log_directory`
    // would answer a second time.
    EXPECT_EQ(replies.count(), 1u);
  }
}

}  // namespace
}  // namespace zv::command_tables
