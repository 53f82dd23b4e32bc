#include "src/state/core.hpp"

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
  out.blocked = guard_blocking && (switch_protected || !process);
  out.guarded = guard_blocking && guard_armed;
  return out;
}

void Core::record_recovery_intent(bool wanted) {
  if (!intent_path) return;
  auto written = storage::write_private(*intent_path, wanted ? "true" : "false");
  if (!written) {
    push_log(message::msg("recovery.intentWriteFailed", {{"error", message::text(written.error())}}));
  }
}

void emit_state(EventSink& sink, const Core& core) {
  (void)sink.emit(kStateEvent, core.snapshot().to_json());
}
