// The subscription list file and its content-addressed source copies.
#include "src/subscriptions/subscription_list.hpp"

#include <gtest/gtest.h>

#include <set>

#include "common/files.hpp"
#include "src/state/digest.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

// Points the code under test at a directory of the test's choosing instead of the user's own.
struct Dirs : AppDirs {
  fs::path dir;
  zv::Result<fs::path> config_dir() const override { return dir; }
};

class SubscriptionList : public ::testing::Test {
 protected:
  // The error code overload turns a missing directory into an empty range, so "no copies yet"
  // reads as an empty set and doesn't throw.
  std::set<std::string> copies() const {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(sources, ec)) out.insert(e.path().filename().string());
    return out;
  }
  // A copy is named after its content: 64 hex digits of the SHA-256, then ".source".
  static std::string copy(const std::string& text) { return digest::sha256_hex(text) + ".source"; }

  zv::TempDir tmp{"subs-list"};
  // Dirs has a virtual function and so can't be brace-initialised by member, hence the lambda. The
  // config directory is only named here, not created; tests that need it beforehand make it
  // themselves.
  Dirs dirs = [this] {
    Dirs d;
    d.dir = tmp.path() / "config";
    return d;
  }();
  fs::path list = dirs.dir / "subscriptions.json";
  fs::path sources = dirs.dir / "subscription-sources";
};

TEST_F(SubscriptionList, LoadAnswersNullThenTheSavedTextVerbatim) {
  // A list that was never saved is no error: the answer is the JSON text null.
  EXPECT_EQ(*subscription_list::load_subscriptions(dirs), "null");
  EXPECT_FALSE(fs::exists(dirs.dir)) << "loading must not create the directory";
  ASSERT_TRUE(subscription_list::save_subscriptions(dirs, "[]"));
  EXPECT_EQ(*subscription_list::load_subscriptions(dirs), "[]");
  // Odd spacing, a line break and unsorted keys would all change if the text were parsed and
  // written again, so equality shows that the bytes are kept.
  const std::string spaced = "[ {\"z\": 1,   \"a\": \"x\"} ,\n {\"sourceRaw\":\"s\"} ]";
  ASSERT_TRUE(subscription_list::save_subscriptions(dirs, spaced));
  EXPECT_EQ(*subscription_list::load_subscriptions(dirs), spaced);
  EXPECT_EQ(test_support::mode_of(list), 0600u);
  EXPECT_EQ(test_support::mode_of(sources / copy("s")), 0600u);
}

TEST_F(SubscriptionList, LoadRefusals) {
  fs::create_directories(dirs.dir);
  const auto target = tmp.path() / "elsewhere.json";
  test_support::spit(target, "[]");
  // The link's target holds a valid list, so the refusal can only come from the link itself.
  fs::create_symlink(target, list);
  EXPECT_EQ(subscription_list::load_subscriptions(dirs).error(), "native.subscriptionListInvalid");
  // Removes the link and not its target, which frees the name for the directory case.
  fs::remove(list);
  fs::create_directory(list);
  EXPECT_EQ(subscription_list::load_subscriptions(dirs).error(), "native.subscriptionListInvalid");
  fs::remove(list);

  const std::size_t limit = subscription_list::kListLimit;
  // The punctuation takes 4 bytes, so the first file is exactly at the limit and the second one
  // byte over. The lone byte E9 isn't valid UTF-8. An empty file is refused, unlike a missing one.
  const std::pair<std::string, bool> files[] = {
      {"[\"" + std::string(limit - 4, 'a') + "\"]", true},
      {"[\"" + std::string(limit - 3, 'a') + "\"]", false},
      {"{}", false},
      {"[1,", false},
      {"[\"caf\xE9\"]", false},
      {"", false},
  };
  for (const auto& [content, ok] : files) {
    test_support::spit(list, content);
    auto got = subscription_list::load_subscriptions(dirs);
    EXPECT_EQ(got.ok(), ok) << content.size();
    if (ok) {
      EXPECT_EQ(got->size(), content.size());
    } else {
      EXPECT_EQ(got.error(), "native.subscriptionListInvalid");
    }
  }
}

TEST_F(SubscriptionList, SourceCopiesFollowTheSavedList) {
  // Equal sources share one copy, so the two entries with "a" leave one file. Entries without a
  // source, and entries that aren't objects, are accepted and simply add none.
  ASSERT_TRUE(subscription_list::save_subscriptions(
      dirs, R"([{"sourceRaw":"a"},{"sourceRaw":"b"},{"sourceRaw":"a"},{"name":"no source"},7,"text"])"));
  EXPECT_EQ(copies(), (std::set<std::string>{copy("a"), copy("b")}));
  EXPECT_EQ(test_support::slurp(sources / copy("a")), "a");
  // Files that are not copies survive pruning; copies in upper case are pruned like lower case ones.
  test_support::spit(sources / "notes.txt", "keep");
  std::string upper = copy("zzz");
  // Only the 64 digits change case; the suffix stays as it is. The cast to unsigned char is needed
  // because toupper is undefined for negative values.
  for (std::size_t i = 0; i < 64; ++i) upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  test_support::spit(sources / upper, "zzz");
  ASSERT_TRUE(subscription_list::save_subscriptions(dirs, R"([{"sourceRaw":"b"}])"));
  EXPECT_EQ(copies(), (std::set<std::string>{copy("b"), "notes.txt"}));
  ASSERT_TRUE(subscription_list::save_subscriptions(dirs, "[]"));
  EXPECT_EQ(copies(), (std::set<std::string>{"notes.txt"}));
}

TEST_F(SubscriptionList, SaveRefusalsLeaveTheListAlone) {
  ASSERT_TRUE(subscription_list::save_subscriptions(dirs, R"([{"sourceRaw":"kept"}])"));
  // A source may be absent, but when present it must be a string. One byte over 2 MiB in a single
  // source has its own error, while a text one byte over 16 MiB is refused as a list.
  const std::pair<std::string, std::string> refusals[] = {
      {R"([{"sourceRaw":null}])", "native.subscriptionListInvalid"},
      {R"([{"sourceRaw":1}])", "native.subscriptionListInvalid"},
      {R"([{"sourceRaw":{}}])", "native.subscriptionListInvalid"},
      {R"({"sourceRaw":"x"})", "native.subscriptionListInvalid"},
      {"[", "native.subscriptionListInvalid"},
      {"[{\"sourceRaw\":\"" + std::string(2097153, 'x') + "\"}]", "error.subscriptionTooLarge"},
      {std::string(16777217, ' '), "native.subscriptionListInvalid"},
  };
  for (const auto& [data, expected] : refusals) {
    EXPECT_EQ(subscription_list::save_subscriptions(dirs, data).error(), expected) << data.substr(0, 40);
    // Nothing may change on disk before the whole input has been accepted; otherwise a refused
    // save would already have added or pruned copies.
    EXPECT_EQ(test_support::slurp(list), R"([{"sourceRaw":"kept"}])");
    EXPECT_EQ(copies(), std::set<std::string>{copy("kept")});
  }
  // Exactly 2 MiB is still accepted, and the copy of "kept" is pruned by the same save.
  const std::string max(2097152, 'x');
  ASSERT_TRUE(subscription_list::save_subscriptions(dirs, "[{\"sourceRaw\":\"" + max + "\"}]"));
  EXPECT_EQ(copies(), std::set<std::string>{copy(max)});
}

TEST_F(SubscriptionList, FailedWriteIsReported) {
  fs::create_directories(dirs.dir);
  test_support::spit(sources, "a file where the directory belongs");
  auto got = subscription_list::save_subscriptions(dirs, R"([{"sourceRaw":"a"}])");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("os error"), std::string::npos) << got.error();
  // The list must not appear when its copies can't be stored, or it would refer to sources that
  // aren't on disk.
  EXPECT_FALSE(fs::exists(list));
}

}  // namespace
