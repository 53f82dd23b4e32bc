/*
 * Checks which window may use which command key, against the grants that ship with the client and
 * against small capability lists made up on the spot. Most tests go through verdict, which reduces
 * a check to one string, so a table can state a grant and a refusal in the same column. The shape
 * test looks past the check at the resolved table itself, counting keys and comparing grant lists.
 * The remaining tests cover resolve refusing names it does not know, and the glob matcher on its
 * own.
 */
#include "src/ipc/capabilities.hpp"

#include <gtest/gtest.h>

namespace zv::capabilities {
namespace {

// The label fills both name fields of Caller. `local` defaults to true, so a test has to pass
// false to speak for a remote page.
std::string verdict(std::string_view key, std::string_view window, bool local = true) {
  auto s = Authority::shipped().check(key, Caller{window, window, local});
  return s ? "allowed" : s.error();
}

TEST(Capabilities, WindowsGetTheirGrantsAndNothingElse) {
  struct Case {
    const char* key;
    const char* window;
    const char* want;  // "allowed" or the refusal
  };
  // An application command is keyed by its bare name, a plugin command as
  // `plugin:<plugin>|<command>`. The refusal repeats the key in full and reads the same for a
  // command that exists without a grant and for one that does not exist.
  const Case cases[] = {
      {"connection_traffic", "main", "allowed"},
      {"connection_traffic", "speed", "allowed"},
      {"connect", "main", "allowed"},
      {"connect", "speed", "Command connect not allowed by ACL"},
      {"read_logs", "speed", "Command read_logs not allowed by ACL"},
      {"lan_update_settings", "main", "allowed"},
      {"detect_other_proxies", "main", "Command detect_other_proxies not allowed by ACL"},
      {"no_such_command", "main", "Command no_such_command not allowed by ACL"},
      {"plugin:window|set_always_on_top", "speed", "allowed"},
      {"plugin:window|set_always_on_top", "main", "Command plugin:window|set_always_on_top not allowed by ACL"},
      {"plugin:window|start_dragging", "speed", "allowed"},
      {"plugin:window|show", "speed", "Command plugin:window|show not allowed by ACL"},
      {"plugin:deep-link|register", "main", "Command plugin:deep-link|register not allowed by ACL"},
      {"plugin:deep-link|get_current", "main", "allowed"},
      {"plugin:dialog|open", "main", "allowed"},
      {"plugin:dialog|save", "main", "Command plugin:dialog|save not allowed by ACL"},
      {"plugin:notification|notify", "main", "Command plugin:notification|notify not allowed by ACL"},
      {"plugin:process|exit", "main", "allowed"},  // the window's Quit
      {"plugin:process|restart", "main", "allowed"},
      {"plugin:fs|read_file", "main", "Command plugin:fs|read_file not allowed by ACL"},
      {"plugin:window|hide", "main", "Command plugin:window|hide not allowed by ACL"},
      {"plugin:window|set_title", "main", "Command plugin:window|set_title not allowed by ACL"},
      {"plugin:event|listen", "speed", "allowed"},
      {"plugin:updater|download_and_install", "main", "allowed"},
      {"plugin:updater|check", "speed", "Command plugin:updater|check not allowed by ACL"},
      // labels are matched whole; a window of another label gets nothing
      {"connect", "Main", "Command connect not allowed by ACL"},
      {"connect", "main2", "Command connect not allowed by ACL"},
      {"plugin:event|listen", "settings", "Command plugin:event|listen not allowed by ACL"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.key, c.window), c.want) << c.key << " from " << c.window;
}

// Each name is checked under its full `plugin:window|` key, and a failure prints the short name to
// show which one was refused.
TEST(Capabilities, TheUsersOwnWindowActionsPass) {
  // Title bar, drag regions, reveal after boot and size handling of the main window.
  for (const char* cmd : {"minimize", "toggle_maximize", "close", "start_dragging", "internal_toggle_maximize", "show",
                          "unminimize", "set_focus", "center", "set_size", "set_min_size", "unmaximize",
                          "is_maximized", "is_fullscreen", "inner_size", "set_resizable"})
    EXPECT_EQ(verdict(std::string("plugin:window|") + cmd, "main"), "allowed") << cmd;
}

// Both keys are granted to `main` in the table above. Here the caller differs only in `local`, and
// that alone turns the answer into a refusal.
TEST(Capabilities, RemotePagesAreGrantedNothing) {
  EXPECT_EQ(verdict("connection_traffic", "main", false), "Command connection_traffic not allowed by ACL");
  EXPECT_EQ(verdict("plugin:event|listen", "main", false), "Command plugin:event|listen not allowed by ACL");
}

TEST(Capabilities, ResolvedShape) {
  const auto& authority = Authority::shipped();
  EXPECT_EQ(authority.size(), 212u);
  std::size_t main_keys = 0, speed_keys = 0;
  for (const auto& [key, grants] : authority.all()) {
    // Flags are kept per key, so a key that lists the same window twice is still counted once.
    // Adding the grants themselves would count `plugin:event|emit` twice for `main`.
    bool main = false, speed = false;
    for (const auto& g : grants) {
      // No shipped grant is for remote pages, which is what the refusals in the previous test rest
      // on.
      EXPECT_TRUE(g.local);
      main |= g.window == "main";
      speed |= g.window == "speed";
    }
    main_keys += main;
    speed_keys += speed;
  }
  // One of the 212 keys is missing from `main`: `plugin:window|set_always_on_top`, which belongs
  // to `speed` alone. The other 94 keys of `speed` are shared with `main`.
  EXPECT_EQ(main_keys, 211u);
  EXPECT_EQ(speed_keys, 95u);
  // The event set is listed twice for `main`: two equal grants, and one for `speed`.
  EXPECT_EQ(*authority.grants("plugin:event|emit"),
            (std::vector<Grant>{{true, "main"}, {true, "main"}, {true, "speed"}}));
  EXPECT_EQ(*authority.grants("connection_traffic"), (std::vector<Grant>{{true, "main"}, {true, "speed"}}));
  // A key without grants gives a null pointer, not an empty list, so the result has to be tested
  // before it is dereferenced.
  EXPECT_EQ(authority.grants("detect_other_proxies"), nullptr);
}

TEST(Capabilities, UnknownPermissionsDoNotResolve) {
  // A made-up capability with its name, its windows and its permissions. The error names the
  // capability and the permission, so a typing mistake in a longer list can be found.
  EXPECT_EQ(Authority::resolve({{"c", {"main"}, {"allow-launch-rockets"}}}).error(),
            "capability c: unknown permission allow-launch-rockets");
  EXPECT_EQ(Authority::resolve({{"c", {"main"}, {"teleport:default"}}}).error(),
            "capability c: unknown permission teleport:default");
  // The dialog plugin does have granted commands, `plugin:dialog|open` among them, but its
  // `default` set is not a known name and is refused like an invented one.
  EXPECT_EQ(Authority::resolve({{"c", {"main"}, {"dialog:default"}}}).error(),
            "capability c: unknown permission dialog:default");
}

TEST(Capabilities, GlobPatterns) {
  // Without a wildcard the whole text has to match, so a mere beginning such as "mai" is not
  // enough.
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "mai"));
  EXPECT_TRUE(glob_match("pop-*", "pop-up"));
  EXPECT_TRUE(glob_match("*", ""));
  // `?` takes the b, c matches itself and `*` takes "def". In the line below `?` must use up the c
  // of "ac", which leaves nothing for the final c.
  EXPECT_TRUE(glob_match("a?c*", "abcdef"));
  EXPECT_FALSE(glob_match("a?c", "ac"));
}

}  // namespace
}  // namespace zv::capabilities
