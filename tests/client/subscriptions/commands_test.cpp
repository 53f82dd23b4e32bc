// The subscription commands as the page reaches them: registered with the dispatcher, run on the
// blocking pool, arguments decoded from the page's camel-case keys.
#include "src/ipc/command_tables.hpp"

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "reply_log.hpp"
#include "src/ipc/file_dialog.hpp"
#include "src/state/network_commands.hpp"
#include "src/state/settings_store.hpp"
#include "src/state/state_commands.hpp"

namespace zv::command_tables {
namespace {

namespace fs = std::filesystem;

// SetUp fills in dir before the commands are installed; the path is read anew at each call.
struct Dirs : AppDirs {
  fs::path dir;
  Result<fs::path> config_dir() const override { return dir; }
};
struct NoOpener : Opener {
  Status open_detached(const std::string&) override { return {}; }
};
// Answers at once on the calling thread with an empty optional, which is how a dialog closed
// without a choice is reported.
struct CancelDialog : FileDialog {
  void pick_file(const Filter&, std::function<void(Answer)> done) override { done(Answer(std::optional<fs::path>())); }
};

// Gives a real dispatcher the objects the commands need. The desktop parts, such as the file
// dialog and the opener, are replaced so that no window or program opens.
class SubscriptionCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    dirs->dir = tmp.path() / "config";
    state.manage<Guarded<Core>>(std::make_shared<Guarded<Core>>());
    // The template argument names the interface, not the test's own class behind it.
    state.manage<AppDirs>(dirs);
    state.manage<Opener>(std::make_shared<NoOpener>());
    state.manage<SettingsStore>(SettingsStore::open(tmp.path() / "vesmark-settings.json"));
    state.manage<TunGuard>(std::make_shared<UninstalledTunGuard>());
    state.manage<FileDialog>(std::make_shared<CancelDialog>());
    ASSERT_TRUE(install_commands(dispatcher));
  }
  // Returns "not handled" if the dispatcher does not take the name, otherwise the first reply as
  // "ok" with its JSON or "error" with its text.
  std::string call(const std::string& name, const std::string& args) {
    dispatch_test::ReplyLog replies;
    if (!dispatcher.dispatch({name, json::parse(args), replies.sink()})) return "not handled";
    return replies.first();
  }

  TempDir tmp{"subs-cmd"};
  std::shared_ptr<Dirs> dirs = std::make_shared<Dirs>();
  // The runtime and the state come before the dispatcher because it is built on both; they are
  // also destroyed after it.
  dispatcher::Runtime runtime{2, 4};
  dispatcher::ManagedState state;
  dispatcher::Dispatcher dispatcher{runtime, state};
};

TEST_F(SubscriptionCommands, RegisteredOnTheBlockingPool) {
  for (const char* name : {"fetch_subscription_details", "fetch_subscription", "fetch_provider", "convert_subscription",
                           "validate_subscription", "load_subscriptions", "save_subscriptions", "import_custom_rules",
                           "set_application_policy"})
    EXPECT_EQ(dispatcher.runs(name), dispatcher::Runs::TaskPool) << name;
}

TEST_F(SubscriptionCommands, ArgumentsAndAnswers) {
  // Before anything is saved, the answer is a string holding the text null, while saving answers
  // with a bare JSON null. The saved data is a string as well and comes back unchanged.
  EXPECT_EQ(call("load_subscriptions", "{}"), "ok \"null\"");
  EXPECT_EQ(call("save_subscriptions", R"({"data":"[{\"sourceRaw\":\"x\"}]"})"), "ok null");
  EXPECT_EQ(call("load_subscriptions", "{}"), R"(ok "[{\"sourceRaw\":\"x\"}]")");
  EXPECT_EQ(call("fetch_subscription", R"({"url":"http://example.com/s"})"), "error native.subscriptionUrlNeedsHttps");
  EXPECT_EQ(call("fetch_subscription_details", R"({"url":"ftp://x/"})"), "error native.subscriptionUrlNeedsHttps");
  // Optional members may be missing or null; required ones may not.
  EXPECT_EQ(call("fetch_provider", R"({"url":"ftp://x/","headers":{},"maxAge":0,"force":false})"),
            "error native.subscriptionUrlInvalid");
  // An error about the URL, and not about decoding, shows that null was accepted for format and
  // sizeLimit.
  EXPECT_EQ(call("fetch_provider",
                 R"({"url":"https://x/","headers":{},"maxAge":604801,"force":false,"format":null,"sizeLimit":null})"),
            "error native.subscriptionUrlInvalid");
  // maxAge is required, so the error has to name it.
  EXPECT_NE(call("fetch_provider", R"({"url":"https://x/","headers":{},"force":false})").find("maxAge"),
            std::string::npos);
  // One byte more than 2 MiB.
  EXPECT_EQ(call("convert_subscription", "{\"raw\":\"" + std::string(2097153, 'a') + "\"}"),
            "error error.subscriptionTooLarge");
  // A null url leads to the file dialog, and the cancelled dialog gives null.
  EXPECT_EQ(call("import_custom_rules", R"({"url":null,"viaProxy":false})"), "ok null");
  // The Core is new and has no profile path, so only the setting is stored.
  EXPECT_EQ(call("set_application_policy", R"({"app":"zoom","policy":"direct"})"),
            R"(ok {"policies":{"zoom":"direct"},"applied":false,"closed":0})");
  // Checks just the start of the reply, since the rest of the error text is not fixed here.
  EXPECT_EQ(call("validate_subscription", R"({"config":"[]"})").rfind("error ", 0), 0u);
}

}  // namespace
}  // namespace zv::command_tables
