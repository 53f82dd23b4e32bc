/*
 * Builds the interface's view of the connection from Core and keeps the list of rule sets the
 * running core had to start without. snapshot copies the fields under the caller's Core lock and
 * takes the locks of the log ring and the rule-set list in turn, and emit_state sends the result
 * as JSON. The rule-set list also keeps a changed flag, which take_changed reads and resets.
 */
#include "src/state/core.hpp"

#include <algorithm>
#include <utility>

#include "src/state/storage.hpp"
#include "tun-service/src/message.hpp"

zv::ordered_json Snapshot::to_json() const {
  zv::ordered_json out = zv::ordered_json::object();
  out["mode"] = mode;
  out["phase"] = std::string(connection::wire_name(phase));
  out["message"] = message;
  out["logs"] = logs;
  out["blocked"] = blocked;
  out["guarded"] = guarded;
  if (!unavailable_rule_sets.empty()) out["unavailableRuleSets"] = unavailable_rule_sets;
  return out;
}

std::string Snapshot::encode() const {
  // Ring lines are UTF-8 already; mode and message come from our own code and message keys.
  return to_json().dump(-1, ' ', false, zv::ordered_json::error_handler_t::replace);
}

Snapshot Core::snapshot() const {
  Snapshot out;
  out.mode = mode;
  out.phase = phase;
  out.message = message;
  out.logs = logs->lines();
  // With the blocking rules in force, traffic counts as blocked when no core process exists or a
  // protected switch is under way. A running core without such a switch gives blocked false, and
  // guarded can still be true.
  out.blocked = guard_blocking && (switch_protected || !process);
  out.guarded = guard_blocking && guard_armed;
  // What an ended core could not download no longer matters.
  if (process) out.unavailable_rule_sets = unavailable_rule_sets->tags();
  return out;
}

// Adding a listed tag leaves the flag alone, so repeated log lines about one rule set do not
// signal a change.
void UnavailableRuleSets::add(std::string_view tag) {
  std::lock_guard lock(mutex_);
  if (std::find(tags_.begin(), tags_.end(), tag) != tags_.end()) return;
  tags_.emplace_back(tag);
  changed_ = true;
}

void UnavailableRuleSets::remove(std::string_view tag) {
  std::lock_guard lock(mutex_);
  auto found = std::find(tags_.begin(), tags_.end(), tag);
  if (found == tags_.end()) return;
  tags_.erase(found);
  changed_ = true;
}

void UnavailableRuleSets::clear() {
  std::lock_guard lock(mutex_);
  if (tags_.empty()) return;
  tags_.clear();
  changed_ = true;
}

std::vector<std::string> UnavailableRuleSets::tags() const {
  std::lock_guard lock(mutex_);
  return tags_;
}

// Reads and resets the flag under one lock, so a change made by another thread is reported by this
// call or the next. The flag records edits, not a difference: an add followed by a remove of the
// same tag still returns true.
bool UnavailableRuleSets::take_changed() {
  std::lock_guard lock(mutex_);
  return std::exchange(changed_, false);
}

void Core::record_recovery_intent(bool wanted) {
  // Without an intent path there is nothing to record, and the call does nothing.
  if (!intent_path) return;
  auto written = storage::write_private(*intent_path, wanted ? "true" : "false");
  if (!written) {
    push_log(message::msg("recovery.intentWriteFailed", {{"error", message::text(written.error())}}));
  }
}

void emit_state(EventSink& sink, const Core& core) {
  (void)sink.emit(kStateEvent, core.snapshot().to_json());
}
