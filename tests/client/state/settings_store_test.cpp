/*
 * Tests SettingsStore, which keeps named JSON values in a single file, and the two commands that
 * wrap it. open hands back a store even when the file cannot be used; the problem then shows as
 * the error of later get and set calls. get returns a result around an optional, which keeps apart
 * a failure, a key that was not set and a stored null. A set that fails leaves both memory and
 * file as they were. Each test has its own StoreDir, so no file is shared between tests.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "common/files.hpp"
#include "src/state/settings_store.hpp"
#include "test_support.hpp"

using test_support::mode_of;
using test_support::slurp;
using test_support::spit;

namespace {

// "file" is built from "dir", and members are initialised in declaration order, so "dir" must stay
// first. The file itself is not created, which lets a test start without one.
struct StoreDir {
  zv::TempDir dir{"store"};
  std::filesystem::path file = dir.path() / "vesmark-settings.json";
};

}  // namespace

TEST(SettingsStore, NoFileStartsEmptyAndFirstSetCreatesIt) {
  StoreDir s;
  auto store = SettingsStore::open(s.file);
  auto value = store->get("notifications");
  ASSERT_TRUE(value.ok()) << value.error();
  EXPECT_FALSE(value->has_value());
  EXPECT_FALSE(std::filesystem::exists(s.file));  // opening creates nothing

  ASSERT_TRUE(store->set("preferences", zv::json{{"zeta", 1}, {"alpha", {{"b", 2}, {"a", 1}}}}).ok());
  ASSERT_TRUE(store->set("appPolicies", zv::json{{"/usr/bin/curl", "direct"}}).ok());
  ASSERT_TRUE(store->set("notifications", nullptr).ok());
  // Compact, members and nested members in byte order, null kept as a member.
  EXPECT_EQ(slurp(s.file),
            R"({"appPolicies":{"/usr/bin/curl":"direct"},"notifications":null,"preferences":{"alpha":{"a":1,"b":2},"zeta":1}})");
  EXPECT_EQ(mode_of(s.file), 0600u);
  auto null_value = store->get("notifications");
  ASSERT_TRUE(null_value.ok());
  // A stored null is a present value, unlike the empty optional returned before the key was set.
  ASSERT_TRUE(null_value->has_value());
  EXPECT_TRUE(null_value->value().is_null());

  // A second open sees the same data.
  auto reopened = SettingsStore::open(s.file);
  // The extra parentheses are needed because the preprocessor would split the macro arguments at
  // the comma inside the braces.
  EXPECT_EQ(reopened->get("appPolicies")->value(), (zv::json{{"/usr/bin/curl", "direct"}}));
}

TEST(SettingsStore, OnlyTheFifteenKeys) {
  StoreDir s;
  auto store = SettingsStore::open(s.file);
  // The value true is accepted for every key, so set checks the name and not the type of what is
  // stored.
  for (const char* key : {"session", "ipVisible", "mainWindow", "preferences", "appPolicies", "subscriptions",
                          "notifications", "ipAutoRefresh", "customRuleSets", "appUpdateResume", "networkSettings",
                          "networkSecurity", "appUpdateSettings", "activeSubscriptionId", "vesmark.prefs.migrated"}) {
    EXPECT_TRUE(store->get(key).ok()) << key;
    EXPECT_TRUE(store->set(key, true).ok()) << key;
  }
  // Near misses of accepted names: another capital, a mere prefix and a trailing blank. Only an
  // exact match passes.
  for (const char* key : {"Notifications", "vesmark.prefs", "theme", "", "session "}) {
    auto got = store->get(key);
    ASSERT_FALSE(got.ok()) << key;
    EXPECT_EQ(got.error(), "native.settingsKeyInvalid");
    auto set = store->set(key, 1);
    ASSERT_FALSE(set.ok()) << key;
    EXPECT_EQ(set.error(), "native.settingsKeyInvalid");
  }
}

TEST(SettingsStore, UnknownKeysInTheFileSurviveWrites) {
  StoreDir s;
  spit(s.file, R"(  {"theme":{"dark":true},"ipVisible":false}  )" "\n");
  ::chmod(s.file.c_str(), 0644);
  auto store = SettingsStore::open(s.file);
  // Opening rewrites the very bytes read, owner-only.
  EXPECT_EQ(slurp(s.file), R"(  {"theme":{"dark":true},"ipVisible":false}  )" "\n");
  EXPECT_EQ(mode_of(s.file), 0600u);
  // A key outside the list is kept in the file but cannot be read through get.
  EXPECT_EQ(store->get("theme").error(), "native.settingsKeyInvalid");
  EXPECT_EQ(store->get("ipVisible")->value(), false);
  ASSERT_TRUE(store->set("ipVisible", true).ok());
  // The first set encodes the whole store anew, so the padding goes and the members are sorted,
  // while the unknown "theme" survives.
  EXPECT_EQ(slurp(s.file), R"({"ipVisible":true,"theme":{"dark":true}})");
}

TEST(SettingsStore, BrokenFilesMakeAStoreThatNeverWrites) {
  struct Case {
    const char* name;
    std::string content;
  };
  // Each content is either not a single JSON document or not an object at the top; the "string"
  // case is an object's text inside quotes. An empty file is broken, whereas an absent one starts
  // an empty store. The byte \xff cannot occur in valid UTF-8.
  const Case cases[] = {
      {"array", "[]"},
      {"empty", ""},
      {"trailing text", R"({"ipVisible":true} x)"},
      {"two objects", R"({}{})"},
      {"not json", "ipVisible=true"},
      {"truncated", R"({"ipVisible":tr)"},
      {"string", R"("{}")"},
      {"invalid utf-8", "{\"session\":\"\xff\"}"},
  };
  for (const auto& c : cases) {
    StoreDir s;
    spit(s.file, c.content);
    auto store = SettingsStore::open(s.file);
    auto got = store->get("ipVisible");
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error(), "native.settingsStoreInvalid") << c.name;
    auto set = store->set("ipVisible", true);
    ASSERT_FALSE(set.ok()) << c.name;
    EXPECT_EQ(set.error(), "native.settingsStoreInvalid") << c.name;
    EXPECT_EQ(slurp(s.file), c.content) << c.name;
    // The key check still comes first.
    EXPECT_EQ(store->get("theme").error(), "native.settingsKeyInvalid") << c.name;
  }
}

TEST(SettingsStore, DeeplyNestedFileIsRefusedNotACrash) {
  // Copying or encoding such a document recursed once per level and overflowed the stack.
  StoreDir deep;
  // The 200000 opening brackets are all closed, so the text is well-formed JSON and the depth
  // alone is the reason to refuse it.
  const std::string content = R"({"session":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  spit(deep.file, content);
  auto store = SettingsStore::open(deep.file);
  EXPECT_EQ(store->set("ipVisible", true).error(), "native.settingsStoreInvalid");
  EXPECT_EQ(slurp(deep.file), content);

  // Brackets inside strings do not count; ordinary nesting opens.
  StoreDir fine;
  // The string holds unclosed brackets on both sides of an escaped quote. A depth count that took
  // \" for the end of the string would go on to count the brackets after it.
  spit(fine.file, R"({"preferences":{"note":"[[[[{{{{\"[[[","list":[[[[{"a":[1]}]]]]}})");
  auto ok = SettingsStore::open(fine.file);
  ASSERT_TRUE(ok->set("ipVisible", true).ok());
  EXPECT_EQ(ok->get("preferences")->value()["list"][0][0][0][0]["a"][0], 1);
}

TEST(SettingsStore, NotARegularFile) {
  StoreDir s;
  auto good = s.dir.path() / "good.json";
  spit(good, "{}");
  // The link leads to a valid "{}" file, so the refusal is due to the link itself, which must also
  // still be a link afterwards.
  std::filesystem::create_symlink(good, s.file);
  EXPECT_EQ(SettingsStore::open(s.file)->get("session").error(), "native.settingsStoreInvalid");
  EXPECT_TRUE(std::filesystem::is_symlink(s.file));

  StoreDir d;
  std::filesystem::create_directory(d.file);
  EXPECT_EQ(SettingsStore::open(d.file)->set("session", 1).error(), "native.settingsStoreInvalid");
}

TEST(SettingsStore, SizeLimitOnReadAndWrite) {
  StoreDir s;
  // Exactly 32 MiB: an object padded with the whitespace that may follow it.
  std::string body = R"({"session":"x"})";
  // The body has 15 bytes, so 33554432 - 15 = 33554417 blanks bring the file to the limit, which
  // is itself still allowed.
  std::string exact = body + std::string(SettingsStore::kSizeLimit - body.size(), ' ');
  spit(s.file, exact);
  auto store = SettingsStore::open(s.file);
  ASSERT_TRUE(store->get("session").ok()) << store->get("session").error();
  EXPECT_EQ(store->get("session")->value(), "x");

  StoreDir big;
  // One more blank takes the file a single byte over the limit.
  spit(big.file, exact + " ");
  auto too_large = SettingsStore::open(big.file);
  EXPECT_EQ(too_large->get("session").error(), "native.settingsStoreTooLarge");
  EXPECT_EQ(too_large->set("session", 1).error(), "native.settingsStoreTooLarge");

  // A value that would make the encoded store larger than the limit: refused, nothing changes.
  ASSERT_TRUE(store->set("ipVisible", true).ok());
  // The set just above has already replaced the padded file by its compact form, so this is a
  // short text to compare with.
  auto before = slurp(s.file);
  // The string alone is as long as the limit, so its quotes and the other members are bound to
  // push the encoded store over it.
  auto refused = store->set("preferences", std::string(SettingsStore::kSizeLimit, 'p'));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "native.settingsStoreTooLarge");
  EXPECT_EQ(slurp(s.file), before);
  // The result is ok but empty: the refused value did not stay in memory, and the store is still
  // usable.
  EXPECT_FALSE(store->get("preferences")->has_value());
}

TEST(SettingsStore, FailedWriteLeavesMemoryAndFileAlone) {
  StoreDir s;
  auto store = SettingsStore::open(s.file);
  ASSERT_TRUE(store->set("ipVisible", true).ok());
  // Replace the file by a directory: the rename of the next write fails.
  std::filesystem::remove(s.file);
  std::filesystem::create_directory(s.file);
  auto failed = store->set("session", "s");
  ASSERT_FALSE(failed.ok());
  // Only the start is compared, because the rest describes the particular failure.
  EXPECT_EQ(failed.error().rfind("failed to persist temporary file: ", 0), 0u) << failed.error();
  EXPECT_FALSE(store->get("session")->has_value());
  EXPECT_EQ(store->get("ipVisible")->value(), true);
}

TEST(SettingsStore, ConcurrentWritersLoseNothing) {
  StoreDir s;
  auto store = SettingsStore::open(s.file);
  const std::vector<std::string> keys = {"session", "ipVisible", "mainWindow", "preferences",
                                         "appPolicies", "notifications", "ipAutoRefresh", "customRuleSets"};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < keys.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    // Each thread has a key of its own, so the last value of every key is known.
    threads.emplace_back([&, i] {
      for (int round = 0; round < 20; ++round) EXPECT_TRUE(store->set(keys[i], round).ok());
    });
  }
  for (auto& t : threads) t.join();
  auto file = zv::parse_json(slurp(s.file));
  ASSERT_TRUE(file.ok());
  // The rounds run from 0 to 19, so each key must end at 19. A writer that saved an outdated copy
  // of the store could set another thread's key back.
  for (const auto& key : keys) EXPECT_EQ((*file)[key], 19) << key;
}

TEST(SettingsStore, ReadOnlyDirectoryMakesTheStoreInvalid) {
  StoreDir s;
  spit(s.file, R"({"ipVisible":true})");
  ::chmod(s.file.c_str(), 0644);
  ::chmod(s.dir.path().c_str(), 0555);
  // Opening rewrites the file, which fails in a directory without write permission. Root is not
  // held back by permission bits, so the check runs in a helper process as an unprivileged user.
  auto result = test_support::in_child(
      [&] {
        auto store = SettingsStore::open(s.file);
        auto got = store->get("ipVisible");
        return got.ok() ? std::string("opened") : got.error();
      },
      true);
  ::chmod(s.dir.path().c_str(), 0755);
  // The directory is writable again by now, so neither a skip nor a failed check leaves it locked.
  if (!result) GTEST_SKIP() << "cannot run a helper process as an unprivileged user";
  // Here the store reports the system's own error text instead of one of its keys.
  EXPECT_EQ(*result, zv::os_error_text(EACCES));
  EXPECT_EQ(slurp(s.file), R"({"ipVisible":true})");
}

TEST(SettingsStore, Commands) {
  StoreDir s;
  auto store = SettingsStore::open(s.file);
  auto missing = settings_commands::get_client_setting(*store, "mainWindow");
  ASSERT_TRUE(missing.ok());
  // The command turns an absent key into JSON null, so its callers cannot tell it from a stored
  // null. A successful set answers null as well.
  EXPECT_TRUE(missing->is_null());
  auto set = settings_commands::set_client_setting(*store, "mainWindow", zv::json{{"width", 960}, {"height", 670}});
  ASSERT_TRUE(set.ok());
  EXPECT_TRUE(set->is_null());
  EXPECT_EQ(settings_commands::get_client_setting(*store, "mainWindow")->dump(), R"({"height":670,"width":960})");
  // Errors of the store pass through the command unchanged.
  EXPECT_EQ(settings_commands::set_client_setting(*store, "window", 1).error(), "native.settingsKeyInvalid");
}
