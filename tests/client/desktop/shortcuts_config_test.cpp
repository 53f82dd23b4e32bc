// The shortcut settings without a display: the binding syntax, validation of whole configurations, the
// strict record reader and writer, and reading shortcuts.json at start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/files.hpp"
#include "src/desktop/shortcuts.hpp"

namespace {

namespace fs = std::filesystem;
using shortcuts::Config;

// Checks the shortcut settings as plain data, with no hotkey registered anywhere. A binding string
// is parsed to a hotkey, a whole Config is validated into a table of actions keyed by hotkey id,
// and JSON is read into and written from a Config; load_file joins that reader to a directory on
// disk. The larger tests are case tables run through one loop, which prints the input of a failing
// case. outcome folds a parse into one string, so accepted and refused bindings fit the same
// table.
std::string outcome(const std::string& binding) {
  auto hotkey = shortcuts::parse_binding(binding);
  if (!hotkey) return "unparsable";
  return hotkey->display();
}

// The display text is canonical, so the order and spelling of the input do not survive: Control
// and Shift come out as shift+control whichever was typed first, and Cmd+Super+Command collapses
// to a single super. The key must be the last token, and an empty token between or after plus
// signs refuses the whole binding.
TEST(ShortcutSyntax, BindingsParseToTheirHotkey) {
  struct Case {
    std::string binding;
    std::string hotkey;
  } cases[] = {
      {"CommandOrControl+Shift+X", "shift+control+KeyX"},
      {" shift + CONTROL +x ", "shift+control+KeyX"},  // tokens trimmed, case ignored
      {"Alt+Option+F24", "alt+F24"},                   // a repeated modifier is harmless
      {"Cmd+Super+Command+Up", "super+ArrowUp"},
      {"ctrl+numpadplus", "control+NumpadAdd"},
      {"CmdOrCtrl+MediaTrackPrev", "control+MediaTrackPrevious"},
      {"Control+Alt+;", "control+alt+Semicolon"},
      {"Control+Num7", "control+Numpad7"},
      {"F5", "F5"},
      {"Control+A+Shift", "unparsable"},  // a token after the key
      {"Control++A", "unparsable"},
      {"Control+A+", "unparsable"},
      {"Control+Shift", "unparsable"},
      {"Control+Hyper+A", "unparsable"},
      {"Control+F25", "unparsable"},
      {" ", "unparsable"},   // one untrimmed token names no key
      {" A", "unparsable"},  // likewise
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.binding), c.hotkey) << c.binding;
}

TEST(ShortcutSyntax, EqualCombinationsShareOneIdentifier) {
  auto a = shortcuts::parse_binding("CommandOrControl+Shift+A");
  auto b = shortcuts::parse_binding("shift+ctrl+a");
  auto c = shortcuts::parse_binding("Control+Alt+A");
  auto d = shortcuts::parse_binding("Control+Shift+B");
  // Must stop the test on failure, because the lines below dereference all four results. Against
  // a, b differs only in spelling and order, c in one modifier and d in the key.
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(a->id(), b->id());
  EXPECT_NE(a->id(), c->id());
  EXPECT_NE(a->id(), d->id());
}

TEST(ShortcutValidation, FirstBadBindingDecides) {
  // 8 bytes of "Control+", 91 spaces and the A make 100, the longest binding accepted. The limit
  // applies before trimming: one more trailing space is refused although the trimmed tokens would
  // be the same.
  const std::string hundred = "Control+" + std::string(91, ' ') + "A";  // exactly 100 bytes
  ASSERT_EQ(hundred.size(), 100u);
  struct Case {
    Config config;
    // An empty binding leaves its action without an entry, so the count covers non-empty bindings
    // of an enabled configuration. Shift alone does not satisfy the modifier rule, and duplicates
    // are found by combination rather than by text.
    std::string expected;  // error key, or "ok <entries>"
  } cases[] = {
      {Config{}, "ok 0"},  // the defaults are valid and, disabled, register nothing
      {Config{true, "", "", ""}, "ok 0"},
      {Config{true, "Control+Shift+A", "", ""}, "ok 1"},
      {Config{true, hundred, "", ""}, "ok 1"},
      {Config{true, hundred + " ", "", ""}, "native.shortcutInvalid"},
      {Config{true, "Shift+A", "", ""}, "native.shortcutNeedsModifier"},
      {Config{true, "F5", "", ""}, "native.shortcutNeedsModifier"},
      {Config{true, "Launch", "", ""}, "native.shortcutInvalid"},
      {Config{false, "Control+", "", ""}, "native.shortcutInvalid"},  // disabled is checked all the same
      {Config{true, "CommandOrControl+Shift+A", "", " a + control + SHIFT"}, "native.shortcutInvalid"},  // key before modifiers
      {Config{true, "CommandOrControl+Shift+A", "", "shift+control+a"}, "native.shortcutDuplicate"},
      {Config{true, "Control+Shift+A", "Alt+A", "Shift+B"}, "native.shortcutNeedsModifier"},
  };
  for (const auto& c : cases) {
    auto table = shortcuts::validate(c.config);
    std::string got = table ? "ok " + std::to_string(table->size()) : table.error();
    EXPECT_EQ(got, c.expected) << c.config.show_window << " | " << c.config.toggle_route;
  }
}

TEST(ShortcutValidation, ActionsFollowTheirBindings) {
  auto table = shortcuts::validate(Config{true, "Alt+1", "Alt+2", "Alt+3"});
  ASSERT_TRUE(table);
  std::map<std::string, std::string> by_action;
  // The table is keyed by hotkey id, so it is keyed again by action name to compare without
  // knowing any id. This shows that each action kept its own binding.
  for (const auto& [id, action] : *table) by_action[action.name] = action.hotkey.display();
  EXPECT_EQ(by_action, (std::map<std::string, std::string>{
                           {"show_window", "alt+Digit1"}, {"toggle_connection", "alt+Digit2"}, {"toggle_route", "alt+Digit3"}}));
}

TEST(ShortcutRecord, ReaderIsStrictAndWriterCompact) {
  // Compared as exact text, which fixes the key order and the absence of spaces. The defaults are
  // disabled yet still carry three bindings.
  EXPECT_EQ(shortcuts::write_config(Config{}),
            R"({"enabled":false,"showWindow":"CommandOrControl+Shift+A","toggleConnection":"CommandOrControl+Shift+X","toggleRoute":"CommandOrControl+Shift+M"})");
  struct Case {
    std::string text;
    // Whether read_config accepts the value; every text here is well-formed JSON. The object form
    // needs exactly its four keys and the array form exactly four values, with no conversion: 1 is
    // not a boolean and null is not an empty string.
    bool ok;
  } cases[] = {
      {R"({"enabled":true,"showWindow":"","toggleConnection":"","toggleRoute":""})", true},
      {R"([true,"Alt+K","",""])", true},
      {R"([true,"Alt+K",""])", false},
      {R"({"enabled":true,"showWindow":"","toggleConnection":"","toggleRoute":"","extra":1})", false},
      {R"({"enabled":true,"showWindow":"","toggleConnection":""})", false},
      {R"({"enabled":1,"showWindow":"","toggleConnection":"","toggleRoute":""})", false},
      {R"({"enabled":true,"showWindow":null,"toggleConnection":"","toggleRoute":""})", false},
      {R"("enabled")", false},
  };
  for (const auto& c : cases) {
    auto parsed = zv::parse_json(c.text);
    // Keeps a syntax error from passing as the refusal that a case expects of read_config.
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(static_cast<bool>(shortcuts::read_config(*parsed)), c.ok) << c.text;
  }
  // The table checks acceptance alone; this checks that array positions land in the right fields,
  // with "Alt+K" in second place becoming show_window.
  auto array = shortcuts::read_config(*zv::parse_json(R"([true,"Alt+K","",""])"));
  EXPECT_EQ(*array, (Config{true, "Alt+K", "", ""}));
}

TEST(ShortcutFile, StartReadsOrFallsBackToDefaults) {
  // The process id keeps concurrent runs apart, and the removal below clears what an earlier run
  // with the same id may have left.
  auto dir = fs::temp_directory_path() / ("zv-shortcuts-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto write = [&](const std::string& text) {
    fs::remove_all(dir / "shortcuts.json");
    // The temporary stream closes at the end of this statement, so the text is on file before
    // load_file reads it.
    std::ofstream(dir / "shortcuts.json", std::ios::binary) << text;
  };
  struct Case {
    // An absent file and an empty one differ: the first gives the defaults without an error, the
    // second gives the defaults with one. Trailing white space is accepted, but other trailing
    // text or a repeated key is not.
    std::optional<std::string> content;  // none: no file
    std::optional<std::string> error;
    Config config;
  } cases[] = {
      {std::nullopt, std::nullopt, Config{}},
      {R"({"enabled":true,"showWindow":"Alt+K","toggleConnection":"","toggleRoute":""})", std::nullopt,
       Config{true, "Alt+K", "", ""}},
      {"[true,\"Alt+K\",\"\",\"\"]\n  ", std::nullopt, Config{true, "Alt+K", "", ""}},
      // A bad binding reads well; validation reports it later.
      {R"({"enabled":true,"showWindow":"Nope","toggleConnection":"","toggleRoute":""})", std::nullopt,
       Config{true, "Nope", "", ""}},
      {"", "native.shortcutsConfigInvalid", Config{}},
      {R"({"enabled":true,"showWindow":"","toggleConnection":"","toggleRoute":""} x)", "native.shortcutsConfigInvalid", Config{}},
      {R"({"enabled":true,"enabled":false,"showWindow":"","toggleConnection":"","toggleRoute":""})",
       "native.shortcutsConfigInvalid", Config{}},
  };
  for (const auto& c : cases) {
    if (c.content) write(*c.content);
    else fs::remove_all(dir / "shortcuts.json");
    auto loaded = shortcuts::load_file(dir);
    EXPECT_EQ(loaded.error, c.error) << c.content.value_or("<none>");
    EXPECT_EQ(loaded.config, c.config) << c.content.value_or("<none>");
  }
  // Something that exists but cannot be read as a file.
  fs::remove_all(dir / "shortcuts.json");
  // A directory under the file's name cannot be read as text even by root, whereas root ignores
  // missing read permission on a file.
  fs::create_directories(dir / "shortcuts.json");
  auto loaded = shortcuts::load_file(dir);
  EXPECT_EQ(loaded.error, "native.shortcutsSettingsUnreadable");
  EXPECT_EQ(loaded.config, Config{});
  EXPECT_TRUE(fs::is_directory(dir / "shortcuts.json"));  // never repaired
  // Reached even after a failed check, since this test uses only EXPECT macros.
  fs::remove_all(dir);
}

}  // namespace
