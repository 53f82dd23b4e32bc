// The running core's controller endpoint (a loopback port and a bearer secret made fresh for every core
// start, written into the engine configuration so that only this client can talk to that core), and the
// live speed: one consumer of the core's GET /traffic stream per core start feeds the last minute of
// rates into TrafficState, and a loop follows the core, renders the tray's speed label and swaps
// consumers when the core changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "src/lifecycle/http_fetch.hpp"
#include "src/state/core.hpp"
#include "src/state/guarded.hpp"

namespace zv::dispatcher {
class Runtime;
}

namespace tray_speed {

// A free loopback port (bound on port 0, read, released) and 32 random bytes as 64 lowercase hex
// digits. Errors: "native.trafficPortUnreadable", "native.trafficEndpointUnavailable",
// "native.trafficSecretFailed".
[[nodiscard]] zv::Result<Endpoint> new_endpoint();

// route.find_process = true (route made an object first) and experimental = exactly the controller.
void configure(const Endpoint& endpoint, zv::json& config);

// Two readings belong to the same core start when port and secret are equal.
[[nodiscard]] inline bool operator==(const Endpoint& a, const Endpoint& b) {
  return a.port == b.port && a.secret == b.secret;
}

// A request to the controller: `method` on http://127.0.0.1:<port><path> with the bearer header, no
// proxy and no redirects; the caller sets the time limit and body and sends it.
[[nodiscard]] http_fetch::Request request(const Endpoint& endpoint, std::string method, std::string_view path);

[[nodiscard]] inline bool same(const std::optional<Endpoint>& a, const std::optional<Endpoint>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

// One line of the traffic stream: bytes per second.
struct Speed {
  std::uint64_t up = 0;
  std::uint64_t down = 0;
};

// "↑ 0 B/s  ↓ 1.5 KB/s": whole bytes below 1024, else one decimal in steps of 1024 up to TB/s.
[[nodiscard]] std::string label(std::uint64_t up, std::uint64_t down);
// The label shown while a core runs but no fresh rate is known.
inline constexpr std::string_view kNoRateLabel = "\u2191 \u2014  \u2193 \u2014";

// Stream bytes that do not yet end in a line feed; never more than 8192.
class Frames {
 public:
  static constexpr std::size_t kLimit = 8192;
  // The speeds of the lines this chunk completes. Fails when the pending bytes and the chunk together
  // exceed the limit, or a line is not {"up":N,"down":N} with unsigned integers.
  [[nodiscard]] zv::Result<std::vector<Speed>> push(std::string_view chunk);

 private:
  std::string pending_;
};

using Clock = std::chrono::steady_clock;

struct TrafficPoint {
  std::uint64_t age_ms = 0;
  Speed speed;
};

struct TrafficSnapshot {
  std::uint64_t session = 0;
  bool running = false;
  Speed rate;  // 0 and 0 without a fresh frame
  std::vector<TrafficPoint> history;
  // Appends "session", "running", "uploadSpeed", "downloadSpeed", "history" to `out`.
  void write_into(zv::ordered_json& out) const;
};

// The current core's rate history; lives for the whole client behind a Guarded lock.
struct TrafficState {
  static constexpr std::size_t kHistoryLimit = 120;
  static constexpr std::chrono::seconds kHistorySpan{60};
  static constexpr std::chrono::seconds kFresh{3};

  std::deque<std::pair<Speed, Clock::time_point>> history;
  std::optional<Endpoint> endpoint;
  std::optional<std::pair<Speed, Clock::time_point>> latest;
  std::uint64_t session = 0;

  // The speeds of one chunk, stamped one second apart and ending at `now`.
  void accept_frames(const std::vector<Speed>& speeds, Clock::time_point now);
  // A different core (or none): new session, empty history.
  void switch_to(const std::optional<Endpoint>& next);
  [[nodiscard]] TrafficSnapshot snapshot(Clock::time_point now) const;
  // What the tray shows: 0/0 without a core, the fresh rate, or nothing (the no-rate label).
  [[nodiscard]] std::optional<Speed> rate_to_show(Clock::time_point now) const;
};

using SharedTraffic = std::shared_ptr<Guarded<TrafficState>>;

}  // namespace tray_speed

namespace tray {

// The tray's speed display. `show` comes from the interface's showTraySpeed setting; `rate` is none
// when the no-rate label is due. Errors of the tray toolkit are the caller's to ignore.
class Controls {
 public:
  virtual ~Controls() = default;
  [[nodiscard]] virtual bool show_speed() const = 0;
  virtual zv::Status render_speed(bool show, std::optional<tray_speed::Speed> rate) = 0;
};

}  // namespace tray

namespace tray_speed {

// Starts the 250 ms loop on `runtime` for the life of the run time. `controls` may be null (no tray):
// the stream is still followed for connection_traffic.
void start(zv::dispatcher::Runtime& runtime, std::shared_ptr<Guarded<Core>> core, SharedTraffic traffic,
           std::shared_ptr<tray::Controls> controls, LogHandle logs);

}  // namespace tray_speed
