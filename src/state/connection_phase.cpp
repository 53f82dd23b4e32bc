/*
 * Decides which phase follows an event by looking the pair up in a table of allowed transitions.
 * The table is parsed from the embedded JSON document on first use and never changes afterwards,
 * so reduce reads it without a lock of its own. Names in the document are matched against the
 * wire-name arrays, and an index in those arrays is the enum value. The display names serve the
 * error message that reduce returns for a pair without a row.
 */
#include "src/state/connection_phase.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "common/json.hpp"
#include "tun-service/src/message.hpp"

namespace connection {
namespace {

// The contract. "states" and "events" document the vocabulary; only "transitions" is read.
constexpr std::string_view kContract = R"({
  "states": ["IDLE", "PREPARING", "CONNECTING", "CONNECTED", "RECONNECTING", "DISCONNECTING", "FAILED"],
  "events": ["start", "core_spawned", "core_ready", "core_exited", "stop", "stopped", "fail", "retry"],
  "transitions": [
    {"from": "IDLE", "event": "start", "to": "PREPARING"},
    {"from": "PREPARING", "event": "core_spawned", "to": "CONNECTING"},
    {"from": "PREPARING", "event": "fail", "to": "FAILED"},
    {"from": "PREPARING", "event": "stop", "to": "DISCONNECTING"},
    {"from": "CONNECTING", "event": "core_ready", "to": "CONNECTED"},
    {"from": "CONNECTING", "event": "fail", "to": "FAILED"},
    {"from": "CONNECTING", "event": "core_exited", "to": "FAILED"},
    {"from": "CONNECTING", "event": "stop", "to": "DISCONNECTING"},
    {"from": "CONNECTED", "event": "core_exited", "to": "RECONNECTING"},
    {"from": "CONNECTED", "event": "stop", "to": "DISCONNECTING"},
    {"from": "RECONNECTING", "event": "core_spawned", "to": "CONNECTING"},
    {"from": "RECONNECTING", "event": "fail", "to": "FAILED"},
    {"from": "RECONNECTING", "event": "stop", "to": "DISCONNECTING"},
    {"from": "DISCONNECTING", "event": "stopped", "to": "IDLE"},
    {"from": "DISCONNECTING", "event": "fail", "to": "FAILED"},
    {"from": "FAILED", "event": "start", "to": "PREPARING"},
    {"from": "FAILED", "event": "stop", "to": "IDLE"},
    {"from": "FAILED", "event": "retry", "to": "RECONNECTING"}
  ]
}
)";

// Indexed by the numeric value of Phase, so the order must follow the enum's declaration. A new
// phase needs an entry at the same position here and in kPhaseDisplay.
constexpr std::array<std::string_view, 7> kPhaseWire = {"IDLE",      "PREPARING",     "CONNECTING", "CONNECTED",
                                                        "RECONNECTING", "DISCONNECTING", "FAILED"};
constexpr std::array<std::string_view, 7> kPhaseDisplay = {"Idle",         "Preparing",     "Connecting", "Connected",
                                                           "Reconnecting", "Disconnecting", "Failed"};
// Same rule for ConnEvent: position 3 is "core_exited" because CoreExited has the value 3. Two
// swapped entries would still parse, but would attach transitions to the wrong events.
constexpr std::array<std::string_view, 8> kEventWire = {"start", "core_spawned", "core_ready", "core_exited",
                                                        "stop",  "stopped",      "fail",       "retry"};
constexpr std::array<std::string_view, 8> kEventDisplay = {"Start", "CoreSpawned", "CoreReady", "CoreExited",
                                                           "Stop",  "Stopped",     "Fail",      "Retry"};

// Turns a wire name into the enum value at the same index: "CONNECTED" is at index 3 of kPhaseWire
// and gives Phase::Connected. Matching is exact, including case. None means the value is not a
// string or not a listed name.
template <class Enum, size_t N>
std::optional<Enum> from_wire(const zv::json& value, const std::array<std::string_view, N>& names) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

// Reads the rows in document order. It is all or nothing: one malformed row or unknown name yields
// none, so a table with gaps is never used.
std::optional<std::vector<Transition>> parse_contract() {
  auto document = zv::parse_json(kContract);
  if (!document || !document->is_object()) return std::nullopt;
  auto list = document->find("transitions");
  if (list == document->end() || !list->is_array()) return std::nullopt;
  std::vector<Transition> table;
  for (const auto& entry : *list) {
    // The entry is const here, and operator[] on a const JSON object requires the key to exist, so
    // the three members are checked before they are read.
    if (!entry.is_object() || !entry.contains("from") || !entry.contains("event") || !entry.contains("to")) {
      return std::nullopt;
    }
    auto from = from_wire<Phase>(entry["from"], kPhaseWire);
    auto event = from_wire<ConnEvent>(entry["event"], kEventWire);
    auto to = from_wire<Phase>(entry["to"], kPhaseWire);
    if (!from || !event || !to) return std::nullopt;
    table.push_back({*from, *event, *to});
  }
  return table;
}

const std::vector<Transition>& table() {
  // Function-local statics initialise once even when several threads arrive together.
  static const std::vector<Transition> parsed = [] {
    auto result = parse_contract();
    if (!result) {
      // The document is fixed at build time: failing here is a defect of the build, not a run-time state.
      std::fputs("connection state contract cannot be parsed\n", stderr);
      // Without the table no transition could be judged, so the process ends here and callers of
      // table need no error path.
      std::abort();
    }
    return std::move(*result);
  }();
  return parsed;
}

}  // namespace

// All four lookups use at, so a value cast from outside the enum throws std::out_of_range instead
// of reading past the array.
std::string_view wire_name(Phase phase) { return kPhaseWire.at(static_cast<size_t>(phase)); }
std::string_view wire_name(ConnEvent event) { return kEventWire.at(static_cast<size_t>(event)); }
std::string_view display_name(Phase phase) { return kPhaseDisplay.at(static_cast<size_t>(phase)); }
std::string_view display_name(ConnEvent event) { return kEventDisplay.at(static_cast<size_t>(event)); }

// Scans the rows for the exact pair. CoreExited in Connected gives Reconnecting, while the same
// event in Connecting gives Failed. Stop in Idle has no row, so the result is an error with "from"
// Idle and "event" Stop. The function holds no current phase: the caller stores the result.
zv::Result<Phase> reduce(Phase phase, ConnEvent event) {
  for (const auto& transition : table()) {
    if (transition.from == phase && transition.event == event) return transition.to;
  }
  return zv::fail(message::msg("native.invalidTransition", {{"from", message::text(display_name(phase))},
                                                            {"event", message::text(display_name(event))}}));
}

}  // namespace connection
