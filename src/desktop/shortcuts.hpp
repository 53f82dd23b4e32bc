// Global shortcuts: the settings record and its file shortcuts.json, the binding syntax, validation into
// a table of hotkeys, and putting a configuration into force with a hotkey facility (claim, release,
// roll back on failure). Presses turn into a toggle of the main window or the event "tray://action".
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.hpp"
#include "common/result.hpp"
#include "src/ipc/dispatcher.hpp"
#include "src/state/guarded.hpp"

class EventSink;
class AppDirs;

namespace shortcuts {

struct Config {
  bool enabled = false;
  std::string show_window = "CommandOrControl+Shift+A";
  std::string toggle_connection = "CommandOrControl+Shift+X";
  std::string toggle_route = "CommandOrControl+Shift+M";
  bool operator==(const Config&) const = default;
};

// Exactly the four keys (each once, no others, right types), or an array of the four values in order.
[[nodiscard]] zv::Result<Config> read_config(const zv::json& value);
// Compact JSON, keys in declaration order, no trailing line break.
[[nodiscard]] std::string write_config(const Config& config);

enum Modifier : std::uint8_t { kShift = 1, kControl = 2, kAlt = 4, kSuper = 8 };

struct Hotkey {
  std::uint8_t modifiers = 0;
  std::string code;  // KeyboardEvent code name: "KeyA", "Digit1", "F5", "ArrowUp", ...
  // Equal exactly when modifiers and key are equal.
  [[nodiscard]] std::uint32_t id() const;
  // "shift+control+KeyX": shift, control, alt, super, then the code.
  [[nodiscard]] std::string display() const;
};

// The binding syntax: "+"-separated tokens, modifiers then exactly one key.
[[nodiscard]] std::optional<Hotkey> parse_binding(std::string_view text);

struct Action {
  Hotkey hotkey;
  std::string name;  // "show_window", "toggle_connection", "toggle_route"
};
using ActionTable = std::map<std::uint32_t, Action>;

// The bare message key of the first bad binding, or the table (empty when disabled).
[[nodiscard]] zv::Result<ActionTable> validate(const Config& config);

struct Loaded {
  Config config;
  std::optional<std::string> error;
};
// <dir>/shortcuts.json: the defaults when absent; the defaults and an error key when unusable.
[[nodiscard]] Loaded load_file(const std::filesystem::path& dir);

struct Status {
  Config config;
  bool registered = false;
  std::optional<std::string> error;
};
[[nodiscard]] zv::ordered_json status_json(const Status& status);

// Claims key combinations system-wide. A press or release of a claimed hotkey reaches the handler given
// at construction, on the facility's own thread.
class Facility {
 public:
  virtual ~Facility() = default;
  virtual zv::Status register_hotkey(const Hotkey& hotkey) = 0;
  virtual zv::Status unregister_hotkey(const Hotkey& hotkey) = 0;
  [[nodiscard]] virtual bool is_registered(const Hotkey& hotkey) const = 0;
};

// The main window as the show-window action sees it. Implementations run the toggle on the GUI thread.
class WindowToggle {
 public:
  virtual ~WindowToggle() = default;
  virtual void toggle_main() = 0;
};

class Controls {
 public:
  explicit Controls(Status initial) : status_(std::move(initial)) {}

  // Validates and puts `config` into force; writes shortcuts.json under `dirs` when `persist`.
  [[nodiscard]] zv::Result<Status> apply(Facility& facility, const AppDirs* dirs, const Config& config, bool persist);
  [[nodiscard]] zv::Result<Status> load();
  // The start-up apply failed: the loaded configuration stays, not in force, with this error.
  void keep_failure(const std::string& error);
  void set_recording(bool on) { recording_.store(on); }
  [[nodiscard]] bool recording() const { return recording_.load(); }

  // A press of hotkey `id` (release: `pressed` false). Never waits.
  void on_press(std::uint32_t id, bool pressed, WindowToggle* window, EventSink* events);

 private:
  Guarded<Status> status_;
  Guarded<ActionTable> actions_;
  Guarded<std::monostate> apply_lock_;
  std::atomic<bool> recording_{false};
};

// Loads shortcuts.json from the configuration directory and applies it (without writing). Neither a
// load error nor a refused hotkey fails the setup; they are kept in the status.
[[nodiscard]] zv::Result<std::shared_ptr<Controls>> setup(Facility& facility, const AppDirs& dirs);

// load_shortcuts, save_shortcuts, set_shortcut_recording. Managed state: shortcuts::Controls,
// shortcuts::Facility, AppDirs.
[[nodiscard]] zv::dispatcher::Table table();

}  // namespace shortcuts

namespace zv::dispatcher {
template <>
struct ArgCodec<shortcuts::Config> {
  static Result<shortcuts::Config> decode(const json& value) { return shortcuts::read_config(value); }
};
}  // namespace zv::dispatcher
