// Core: the one object that holds the client's connection state, behind one mutex for the whole run.
// Its public face is Snapshot, which the interface receives as the event "connection://state" and as the
// answer of the connection commands. Lock order: the Core lock first, then the log ring's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "src/state/connection_phase.hpp"
#include "src/state/guarded.hpp"
#include "src/state/log_ring.hpp"
#include "src/state/network_settings.hpp"

namespace tray_speed {
// Controller address and bearer secret of the running core, made anew at each core start.
struct Endpoint {
  std::string secret;
  std::uint16_t port = 0;
};
}  // namespace tray_speed

// Owned by the connection lifecycle; this module only tests whether one is present.
struct CoreProcess;
struct Backup;

// In-app reconnect schedule after a core crash.
struct Recovery {
  std::optional<std::chrono::steady_clock::time_point> next_attempt;
  std::optional<std::chrono::steady_clock::time_point> window_start;
  std::uint8_t attempts = 0;
};

// A second handle on this flag cancels a connect in progress without taking the Core lock.
using ConnectInterrupt = std::shared_ptr<std::atomic<bool>>;

// The remote rule sets the running core started without: it could not download them, runs with each
// one empty and keeps trying. Relay threads record them from the core's log while a connect may hold
// the Core lock, so the list has a lock of its own, taken after the Core lock and never before it.
class UnavailableRuleSets {
 public:
  // Each raises the changed flag when the list changes; a tag is listed once.
  void add(std::string_view tag);
  void remove(std::string_view tag);
  void clear();
  [[nodiscard]] std::vector<std::string> tags() const;
  // Whether the list changed since the last call.
  [[nodiscard]] bool take_changed();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> tags_;
  bool changed_ = false;
};

using RuleSetsHandle = std::shared_ptr<UnavailableRuleSets>;

struct Snapshot {
  std::string mode;
  connection::Phase phase = connection::Phase::Idle;
  std::string message;
  std::vector<std::string> logs;
  bool blocked = false;
  bool guarded = false;
  std::vector<std::string> unavailable_rule_sets;  // only while a core runs

  // {"mode","phase","message","logs","blocked","guarded"} in that order, then "unavailableRuleSets"
  // when there are any.
  [[nodiscard]] zv::ordered_json to_json() const;
  [[nodiscard]] std::string encode() const;
};

struct Core {
  std::string message = "native.noSubscriptionImported";
  std::string mode = "system";
  NetworkSettings network_settings;
  std::optional<std::filesystem::path> tun_service_path;  // present file: the TUN service is installed
  std::optional<std::filesystem::path> profile_path;      // none: no profile, connecting is refused
  std::optional<std::filesystem::path> intent_path;
  std::optional<tray_speed::Endpoint> endpoint;
  std::shared_ptr<Backup> proxy_backup;
  std::optional<std::filesystem::path> proxy_backup_path;
  std::shared_ptr<CoreProcess> process;
  Recovery recovery;
  std::optional<std::chrono::steady_clock::time_point> last_guard_poll;  // none forces the next poll
  LogHandle logs = std::make_shared<LogRing>();
  RuleSetsHandle unavailable_rule_sets = std::make_shared<UnavailableRuleSets>();
  ConnectInterrupt interrupt = std::make_shared<std::atomic<bool>>(false);
  bool auto_reconnect = true;
  bool guard_armed = false;       // the TUN service keeps the kill switch for this connection
  bool guard_blocking = false;    // the kill switch's blocking rules are in force
  bool switch_protected = false;  // a protected switch runs the core through the TUN service
  bool via_service = false;
  connection::Phase phase = connection::Phase::Idle;

  // The caller holds the Core lock; this takes the ring's lock to copy the lines.
  [[nodiscard]] Snapshot snapshot() const;

  void push_log(std::string_view text) { remember(*logs, text); }

  // Writes "true"/"false" to the intent file the crash watchdog reads. Failures only go to the log ring.
  void record_recovery_intent(bool wanted);
};

using SharedCore = std::shared_ptr<Guarded<Core>>;

// Where native events go: the desktop shell delivers them to every listener of the web view.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual zv::Status emit(std::string_view event, const zv::ordered_json& payload) = 0;
};

inline constexpr std::string_view kStateEvent = "connection://state";

// Emits a fresh snapshot as "connection://state". A failed emit is dropped: the next emit or
// connection_state call brings the interface up to date.
void emit_state(EventSink& sink, const Core& core);
