/*
 * Reads, checks and applies the global shortcuts, and turns their presses into actions. At start,
 * setup loads the file and passes its config to Controls::apply; the save command enters the same
 * method with writing turned on. There validate turns the bindings into a table keyed by hotkey
 * identifier, and the difference from the current table decides what is registered and released.
 * Controls shares that table with on_press and the status with the load command, each behind its
 * own lock, while a third lock lets one apply run at a time.
 */
#include "src/desktop/shortcuts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cctype>
#include <set>
#include <vector>

#include "src/desktop/messages.hpp"
#include "src/state/app_dirs.hpp"
#include "src/state/core.hpp"
#include "src/state/storage.hpp"

namespace shortcuts {

namespace fs = std::filesystem;
using zv::json;

namespace {

constexpr std::array<const char*, 4> kKeys = {"enabled", "showWindow", "toggleConnection", "toggleRoute"};
// In the same order as the `bindings` array in validate, which pairs the two by index.
constexpr std::array<const char*, 3> kActions = {"show_window", "toggle_connection", "toggle_route"};

zv::Result<Config> from_values(const json& enabled, const json& a, const json& b, const json& c) {
  // Types are checked before the values are read, because nlohmann's get throws on a mismatch.
  if (!enabled.is_boolean()) return zv::fail("invalid type for enabled: expected a boolean");
  for (const json* binding : {&a, &b, &c})
    if (!binding->is_string()) return zv::fail("invalid type for a binding: expected a string");
  return Config{enabled.get<bool>(), a.get<std::string>(), b.get<std::string>(), c.get<std::string>()};
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim_ascii_ws(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Expects an upper-case token. Several spellings share one bit, so "CmdOrCtrl" means Control here,
// while "Cmd" alone means Super.
std::optional<std::uint8_t> modifier_of(const std::string& token) {
  if (token == "ALT" || token == "OPTION") return kAlt;
  if (token == "CTRL" || token == "CONTROL" || token == "CMDORCTRL" || token == "CMDORCONTROL" ||
      token == "COMMANDORCTRL" || token == "COMMANDORCONTROL")
    return kControl;
  if (token == "CMD" || token == "COMMAND" || token == "SUPER") return kSuper;
  if (token == "SHIFT") return kShift;
  return std::nullopt;
}

// The key codes in a fixed order; the position is part of the hotkey identifier.
const std::vector<std::string>& key_codes() {
  // Built once on first use. Letters take positions 0 to 25, digits 26 to 35 and F1 to F24 36 to
  // 59; inserting a code in the middle would change the identifiers of those after it.
  static const std::vector<std::string> codes = [] {
    std::vector<std::string> v;
    for (char c = 'A'; c <= 'Z'; ++c) v.push_back(std::string("Key") + c);
    for (char c = '0'; c <= '9'; ++c) v.push_back(std::string("Digit") + c);
    for (int i = 1; i <= 24; ++i) v.push_back("F" + std::to_string(i));
    for (const char* s : {"Backquote", "Backslash", "BracketLeft", "BracketRight", "Comma", "Equal", "Minus",
                          "Period", "Quote", "Semicolon", "Slash", "ArrowUp", "ArrowDown", "ArrowLeft",
                          "ArrowRight", "Backspace", "CapsLock", "Delete", "End", "Enter", "Home", "Insert",
                          "NumLock", "PageDown", "PageUp", "PrintScreen", "ScrollLock", "Space", "Tab", "Escape",
                          "Pause", "NumpadAdd", "NumpadDecimal", "NumpadDivide", "NumpadEnter", "NumpadEqual",
                          "NumpadMultiply", "NumpadSubtract", "AudioVolumeUp", "AudioVolumeDown",
                          "AudioVolumeMute", "MediaPlay", "MediaPause", "MediaPlayPause", "MediaStop",
                          "MediaTrackNext", "MediaTrackPrevious"})
      v.emplace_back(s);
    for (char c = '0'; c <= '9'; ++c) v.push_back(std::string("Numpad") + c);
    return v;
  }();
  return codes;
}

// Expects an upper-case token and gives a code that is also in key_codes, which Hotkey::id relies
// on. A new word must lead to a code in that list.
std::optional<std::string> key_of(const std::string& token) {
  static const std::map<std::string, std::string> words = [] {
    std::map<std::string, std::string> m;
    for (char c = 'A'; c <= 'Z'; ++c) {
      m[std::string(1, c)] = std::string("Key") + c;
      m[std::string("KEY") + c] = std::string("Key") + c;
    }
    for (char c = '0'; c <= '9'; ++c) {
      m[std::string(1, c)] = std::string("Digit") + c;
      m[std::string("DIGIT") + c] = std::string("Digit") + c;
      // The bare digit and the keypad digit are different keys: "1" gives Digit1, "NUM1" gives
      // Numpad1.
      m[std::string("NUM") + c] = std::string("Numpad") + c;
      m[std::string("NUMPAD") + c] = std::string("Numpad") + c;
    }
    for (int i = 1; i <= 24; ++i) m["F" + std::to_string(i)] = "F" + std::to_string(i);
    const std::pair<const char*, const char*> punct[] = {
        {"`", "Backquote"}, {"\\", "Backslash"}, {"[", "BracketLeft"}, {"]", "BracketRight"},
        {",", "Comma"},     {"=", "Equal"},      {"-", "Minus"},       {".", "Period"},
        {"'", "Quote"},     {";", "Semicolon"},  {"/", "Slash"}};
    for (auto [ch, code] : punct) {
      m[ch] = code;
      // Punctuation can be given as the character or by name, so "," and "COMMA" both give Comma.
      m[upper(code)] = code;
    }
    const std::pair<const char*, const char*> named[] = {
        {"UP", "ArrowUp"}, {"ARROWUP", "ArrowUp"}, {"DOWN", "ArrowDown"}, {"ARROWDOWN", "ArrowDown"},
        {"LEFT", "ArrowLeft"}, {"ARROWLEFT", "ArrowLeft"}, {"RIGHT", "ArrowRight"}, {"ARROWRIGHT", "ArrowRight"},
        {"BACKSPACE", "Backspace"}, {"CAPSLOCK", "CapsLock"}, {"DELETE", "Delete"}, {"END", "End"},
        {"ENTER", "Enter"}, {"HOME", "Home"}, {"INSERT", "Insert"}, {"NUMLOCK", "NumLock"},
        {"PAGEDOWN", "PageDown"}, {"PAGEUP", "PageUp"}, {"PRINTSCREEN", "PrintScreen"},
        {"SCROLLLOCK", "ScrollLock"}, {"SPACE", "Space"}, {"TAB", "Tab"}, {"ESC", "Escape"},
        {"ESCAPE", "Escape"}, {"PAUSE", "Pause"}, {"PAUSEBREAK", "Pause"}, {"NUMADD", "NumpadAdd"},
        {"NUMPLUS", "NumpadAdd"}, {"NUMPADADD", "NumpadAdd"}, {"NUMPADPLUS", "NumpadAdd"},
        {"NUMDECIMAL", "NumpadDecimal"}, {"NUMPADDECIMAL", "NumpadDecimal"}, {"NUMDIVIDE", "NumpadDivide"},
        {"NUMPADDIVIDE", "NumpadDivide"}, {"NUMENTER", "NumpadEnter"}, {"NUMPADENTER", "NumpadEnter"},
        {"NUMEQUAL", "NumpadEqual"}, {"NUMPADEQUAL", "NumpadEqual"}, {"NUMMULTIPLY", "NumpadMultiply"},
        {"NUMPADMULTIPLY", "NumpadMultiply"}, {"NUMSUBTRACT", "NumpadSubtract"},
        {"NUMPADSUBTRACT", "NumpadSubtract"}, {"VOLUMEUP", "AudioVolumeUp"}, {"AUDIOVOLUMEUP", "AudioVolumeUp"},
        {"VOLUMEDOWN", "AudioVolumeDown"}, {"AUDIOVOLUMEDOWN", "AudioVolumeDown"},
        {"VOLUMEMUTE", "AudioVolumeMute"}, {"AUDIOVOLUMEMUTE", "AudioVolumeMute"}, {"MEDIAPLAY", "MediaPlay"},
        {"MEDIAPAUSE", "MediaPause"}, {"MEDIAPLAYPAUSE", "MediaPlayPause"}, {"MEDIASTOP", "MediaStop"},
        {"MEDIATRACKNEXT", "MediaTrackNext"}, {"MEDIATRACKPREV", "MediaTrackPrevious"},
        {"MEDIATRACKPREVIOUS", "MediaTrackPrevious"}};
    for (auto [word, code] : named) m[word] = code;
    return m;
  }();
  auto it = words.find(token);
  if (it == words.end()) return std::nullopt;
  return it->second;
}

// A JSON text whose top-level object names a key twice is not a configuration; nlohmann would keep the
// last value silently.
bool has_repeated_top_key(std::string_view text) {
  bool repeated = false;
  // One set of names for each object still open; the innermost is last.
  std::vector<std::set<std::string>> seen;
  try {
    json ignored = json::parse(text, [&](int depth, json::parse_event_t event, json& parsed) {
      if (event == json::parse_event_t::object_start) seen.emplace_back();
      if (event == json::parse_event_t::object_end && !seen.empty()) seen.pop_back();
      // Top-level keys are reported at depth 1, so a name repeated inside a nested object is not
      // counted.
      if (event == json::parse_event_t::key && depth == 1 && !seen.empty()) {
        if (!seen.back().insert(parsed.get<std::string>()).second) repeated = true;
      }
      return true;
    });
    (void)ignored;
  } catch (const std::exception&) {
    return false;  // the ordinary parse reports it
  }
  return repeated;
}

}  // namespace

zv::Result<Config> read_config(const json& value) {
  // Two shapes are accepted: an array of four values in the order of kKeys, or an object with
  // exactly those names. An unknown name is reported before a missing one.
  if (value.is_array()) {
    if (value.size() != 4) return zv::fail("invalid length " + std::to_string(value.size()) + ", expected 4 values");
    return from_values(value[0], value[1], value[2], value[3]);
  }
  if (!value.is_object()) return zv::fail("invalid type: expected a shortcut configuration");
  for (const auto& [key, v] : value.items()) {
    if (std::find_if(kKeys.begin(), kKeys.end(), [&](const char* k) { return key == k; }) == kKeys.end())
      return zv::fail("unknown field `" + key + "`");
  }
  for (const char* key : kKeys)
    if (!value.contains(key)) return zv::fail(std::string("missing field `") + key + "`");
  return from_values(value.at("enabled"), value.at("showWindow"), value.at("toggleConnection"), value.at("toggleRoute"));
}

std::string write_config(const Config& c) {
  zv::ordered_json out;
  out["enabled"] = c.enabled;
  out["showWindow"] = c.show_window;
  out["toggleConnection"] = c.toggle_connection;
  out["toggleRoute"] = c.toggle_route;
  // Invalid UTF-8 in a binding is replaced, where the default handler would throw.
  return out.dump(-1, ' ', false, zv::ordered_json::error_handler_t::replace);
}

// Modifiers sit above bit 16 and the key's position below. Ctrl+C is the Control bit shifted left
// by 16, plus 2 for KeyC, so different spellings of one combination get the same number.
std::uint32_t Hotkey::id() const {
  const auto& codes = key_codes();
  auto pos = std::find(codes.begin(), codes.end(), code);
  auto index = static_cast<std::uint32_t>(pos - codes.begin());
  return (static_cast<std::uint32_t>(modifiers) << 16) | index;
}

// The modifier order is fixed, whatever order was typed: "Alt+Shift+k" is shown as
// "shift+alt+KeyK".
std::string Hotkey::display() const {
  std::string out;
  if (modifiers & kShift) out += "shift+";
  if (modifiers & kControl) out += "control+";
  if (modifiers & kAlt) out += "alt+";
  if (modifiers & kSuper) out += "super+";
  return out + code;
}

std::optional<Hotkey> parse_binding(std::string_view text) {
  Hotkey hotkey;
  // Without a "+" the text must be a key by itself; a lone modifier such as "Ctrl" gives none.
  if (text.find('+') == std::string_view::npos) {
    auto key = key_of(upper(text));  // a single token is not trimmed
    if (!key) return std::nullopt;
    hotkey.code = *key;
    return hotkey;
  }
  bool have_key = false;
  std::size_t start = 0;
  while (true) {
    auto end = text.find('+', start);
    std::string token = upper(trim_ascii_ws(text.substr(start, end == std::string_view::npos ? end : end - start)));
    // An empty token refuses "Ctrl++K" and "Ctrl+". The key must come last, so anything after it,
    // as in "K+Ctrl", is refused too.
    if (token.empty() || have_key) return std::nullopt;
    if (auto m = modifier_of(token)) {
      // A repeated modifier sets the same bit again, so "Ctrl+Control+K" equals "Ctrl+K".
      hotkey.modifiers |= *m;
    } else if (auto key = key_of(token)) {
      hotkey.code = *key;
      have_key = true;
    } else {
      return std::nullopt;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Modifiers alone, as in "Ctrl+Shift", are not a binding.
  if (!have_key) return std::nullopt;
  return hotkey;
}

// Checks all three bindings even when shortcuts are disabled, so a bad one is refused either way.
// A disabled config gives an empty table, which makes apply release everything registered.
zv::Result<ActionTable> validate(const Config& config) {
  std::set<std::uint32_t> seen;
  ActionTable table;
  const std::string* bindings[] = {&config.show_window, &config.toggle_connection, &config.toggle_route};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string& binding = *bindings[i];
    // An empty binding means that the action has no shortcut, so several may be empty without
    // counting as duplicates.
    if (binding.empty()) continue;
    if (binding.size() > 100) return zv::fail("native.shortcutInvalid");
    auto hotkey = parse_binding(binding);
    if (!hotkey) return zv::fail("native.shortcutInvalid");
    // Shift does not count: "Shift+K" is refused, "Ctrl+Shift+K" passes.
    if (!(hotkey->modifiers & (kAlt | kControl | kSuper))) return zv::fail("native.shortcutNeedsModifier");
    // Compared by identifier, not by text, so "Ctrl+K" and "control+KeyK" are duplicates.
    if (!seen.insert(hotkey->id()).second) return zv::fail("native.shortcutDuplicate");
    if (config.enabled) table.emplace(hotkey->id(), Action{*hotkey, kActions[i]});
  }
  return table;
}

// On any failure the config keeps its default value and `error` says why; `error` is what tells
// the cases apart.
Loaded load_file(const fs::path& dir) {
  Loaded out;
  const fs::path file = dir / "shortcuts.json";
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is no error: the default config is then used.
    if (errno != ENOENT) out.error = "native.shortcutsSettingsUnreadable";
    return out;
  }
  std::string text;
  char chunk[4096];
  while (true) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A read interrupted by a signal is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      out.error = "native.shortcutsSettingsUnreadable";
      return out;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto parsed = zv::parse_json(text);
  zv::Result<Config> config = parsed ? read_config(*parsed) : zv::Result<Config>(zv::fail("unparsable"));
  // Repeated names are looked for in the text, because the parsed value has already lost them.
  if (!config || has_repeated_top_key(text)) {
    out.error = "native.shortcutsConfigInvalid";
    return out;
  }
  out.config = *config;
  return out;
}

zv::ordered_json status_json(const Status& status) {
  zv::ordered_json out;
  // Goes through write_config so that the interface sees the same names and order as the file.
  out["config"] = zv::ordered_json::parse(write_config(status.config));
  out["registered"] = status.registered;
  out["error"] = status.error ? zv::ordered_json(*status.error) : zv::ordered_json(nullptr);
  return out;
}

zv::Result<Status> Controls::load() {
  auto locked = status_.lock();
  if (locked.poisoned()) return zv::fail("native.shortcutsUnreadable");
  return *locked;
}

// All or nothing: registers the new hotkeys, releases the old ones, writes the file, and only then
// publishes the table and status. A failure on the way undoes the registrations and returns the
// first error.
zv::Result<Status> Controls::apply(Facility& facility, const AppDirs* dirs, const Config& config, bool persist) {
  // Held to the end, so the copy of the table taken below stays current while the hotkeys change.
  auto serial = apply_lock_.lock();
  if (serial.poisoned()) return zv::fail("native.shortcutsBusy");
  auto next = validate(config);
  if (!next) return std::move(next).take_error();
  ActionTable current;
  {
    auto locked = actions_.lock();
    if (locked.poisoned()) return zv::fail("native.shortcutsUnreadable");
    // Copied so that the lock is not held during the calls to the facility, and on_press can still
    // look up actions meanwhile.
    current = *locked;
  }
  // Only differences touch the facility. If two actions swap their shortcuts, both identifiers are
  // in both tables, nothing is registered or released, and only the action names change.
  std::vector<Hotkey> added, removed;
  for (const auto& [id, action] : *next)
    if (!current.contains(id)) added.push_back(action.hotkey);
  for (const auto& [id, action] : current)
    if (!next->contains(id)) removed.push_back(action.hotkey);

  std::optional<std::string> failure;
  // New hotkeys come first, so if one is already taken the old ones have not been given up yet.
  for (const auto& hotkey : added) {
    if (!facility.register_hotkey(hotkey)) {
      failure = messages::with_values("native.shortcutUnavailable", {{"shortcut", hotkey.display()}});
      break;
    }
  }
  if (!failure) {
    for (const auto& hotkey : removed) {
      if (!facility.unregister_hotkey(hotkey)) {
        failure = "native.shortcutReleaseFailed";
        break;
      }
    }
  }
  // The file is written last of the steps that can fail, so a rejected hotkey never reaches it.
  if (!failure && persist) {
    auto dir = dirs ? dirs->config_dir() : zv::Result<fs::path>(zv::fail(""));
    if (!dir) {
      failure = "native.settingsDirUnavailable";
    } else if (auto written = storage::write_private(*dir / "shortcuts.json", write_config(config)); !written) {
      failure = written.error();
    }
  }
  if (failure) {
    // Either loop above may have stopped halfway, so is_registered tells which hotkeys need
    // undoing.
    for (const auto& hotkey : added)
      if (facility.is_registered(hotkey)) (void)facility.unregister_hotkey(hotkey);
    bool restored = true;
    for (const auto& hotkey : removed)
      if (!facility.is_registered(hotkey) && !facility.register_hotkey(hotkey)) restored = false;
    // If an old hotkey cannot be taken back, the status records it. After a complete rollback the
    // previous status stays as it was.
    if (!restored) {
      auto locked = status_.lock();
      locked->registered = false;
      locked->error = "native.shortcutsRollbackFailed";
    }
    return zv::fail(*failure);
  }
  {
    auto locked = actions_.lock();
    *locked = std::move(*next);
  }
  // `registered` follows the enabled flag, so it is true even when all bindings are empty.
  auto locked = status_.lock();
  *locked = Status{config, config.enabled, std::nullopt};
  return *locked;
}

// Changes only the flag and the error; the config in the status stays, so the interface can still
// show what was loaded.
void Controls::keep_failure(const std::string& error) {
  auto locked = status_.lock();
  locked->registered = false;
  locked->error = error;
}

void Controls::on_press(std::uint32_t id, bool pressed, WindowToggle* window, EventSink* events) {
  // Releases are ignored, and so are presses while a shortcut is being recorded.
  if (!pressed || recording_.load()) return;
  std::string action;
  {
    // Does not wait: a press that meets a held lock is dropped instead of blocking the caller.
    auto locked = actions_.try_lock();
    if (!locked || locked->poisoned()) return;
    auto it = (*locked)->find(id);
    if (it == (*locked)->end()) return;
    // The name is copied so that the lock is released before the window or the event sink is
    // called.
    action = it->second.name;
  }
  if (action == "show_window") {
    if (window) window->toggle_main();
  } else if (events) {
    (void)events->emit("tray://action", zv::ordered_json(action == "toggle_connection" ? "toggle-connection"
                                                                                       : "toggle-route"));
  }
}

// Only a missing config directory fails here. A bad file or a refused hotkey is kept in the
// status, so the controls still exist and a later save can repair the setting.
zv::Result<std::shared_ptr<Controls>> setup(Facility& facility, const AppDirs& dirs) {
  auto dir = dirs.config_dir();
  if (!dir) return std::move(dir).take_error();
  Loaded loaded = load_file(*dir);
  auto controls = std::make_shared<Controls>(Status{loaded.config, false, loaded.error});
  if (!loaded.error) {
    // Not persisted, since the config has just come from the file or is the default.
    if (auto applied = controls->apply(facility, &dirs, loaded.config, false); !applied) {
      controls->keep_failure(applied.error());
    }
  }
  return controls;
}

zv::dispatcher::Table table() {
  using zv::dispatcher::command;
  using zv::dispatcher::Runs;
  using zv::dispatcher::State;
  // Captures nothing, so the handlers can hold it by value after this function returns.
  auto as_json = [](zv::Result<Status> status) -> zv::Result<zv::ordered_json> {
    if (!status) return std::move(status).take_error();
    return status_json(*status);
  };
  return {
      command("load_shortcuts", Runs::AtOnce, {},
              [as_json](State<Controls> controls) { return as_json(controls->load()); }),
      command("save_shortcuts", Runs::AtOnce, {"config"},
              [as_json](State<Controls> controls, State<Facility> facility, State<AppDirs> dirs, Config config) {
                return as_json(controls->apply(*facility, &dirs.get(), config, true));
              }),
      command("set_shortcut_recording", Runs::AtOnce, {"recording"},
              [](State<Controls> controls, bool recording) -> zv::Status {
                controls->set_recording(recording);
                return {};
              }),
  };
}

}  // namespace shortcuts
