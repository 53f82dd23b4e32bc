// What the tray menu shows, decided without the toolkit: the interface's snapshot and its strict reader,
// the label of each key with its fallback text, the node and profile texts, and which of connect and
// disconnect may be chosen in each connection phase. The shell applies the result to the real menu.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "src/state/connection_phase.hpp"

namespace tray {

struct TrayNode {
  std::string id;
  std::string name;
  bool enabled = false;
  bool operator==(const TrayNode&) const = default;
};

struct TraySnapshot {
  bool show_tray_speed = false;
  std::string mode;
  std::string route;
  std::string node;
  std::string selected;
  std::vector<TrayNode> nodes;
  std::string profile;
  bool ready = false;
  bool busy = false;
  std::map<std::string, std::string> labels;
};

// An object (unknown keys ignored) or an array of the values in key order (labels may be left off);
// the error names the absent, repeated or mistyped key.
[[nodiscard]] zv::Result<TraySnapshot> read_snapshot(const zv::json& value);

// The built-in text of a tray key; empty for any other key.
[[nodiscard]] std::string fallback_text(std::string_view key);
// The snapshot's label for `key` when present and not empty, else the fallback text.
[[nodiscard]] std::string label(const TraySnapshot& snapshot, std::string_view key);

// The first `max_chars` characters of `text` with every "&" then doubled (the menu's escape).
[[nodiscard]] std::string cut_escaped(std::string_view text, std::size_t max_chars);
[[nodiscard]] std::string escaped(std::string_view text);

inline constexpr std::string_view kProduct = "Zorvantel · ";

// "connected", "reconnecting", "failed" or "idle".
[[nodiscard]] std::string_view status_key(connection::Phase phase);

struct ConnectStates {
  bool connect = false;
  bool disconnect = false;
};
[[nodiscard]] ConnectStates connect_states(connection::Phase phase, bool ready, bool busy);

// Every text and state the menu takes from one snapshot in one phase.
struct MenuTexts {
  std::string status;       // "Zorvantel · " + label of the status key
  std::string node_menu;    // label of "node-list" + " · " + the node, cut and escaped
  bool node_menu_enabled = false;
  std::string profile;      // label of "profile" + " · " + the profile, cut and escaped
  ConnectStates connect;
  bool connected_image = false;
};
[[nodiscard]] MenuTexts menu_texts(const TraySnapshot& snapshot, connection::Phase phase);

}  // namespace tray

#include <memory>

#include "src/ipc/dispatcher.hpp"
#include "src/state/core.hpp"
#include "src/state/guarded.hpp"

namespace tray {

// The tray as sync_tray sees it. True: applied; false: the Core lock was busy or broken (only the speed
// wish was taken); an error: a menu operation failed.
class SyncTarget {
 public:
  virtual ~SyncTarget() = default;
  virtual zv::Result<bool> sync(Guarded<Core>& core, const TraySnapshot& snapshot) = 0;
};

// sync_tray, run at once on the dispatching (main) thread. Managed state: tray::SyncTarget, Guarded<Core>.
[[nodiscard]] zv::dispatcher::Table table();

}  // namespace tray

namespace zv::dispatcher {
template <>
struct ArgCodec<tray::TraySnapshot> {
  static Result<tray::TraySnapshot> decode(const json& value) { return tray::read_snapshot(value); }
};
}  // namespace zv::dispatcher
