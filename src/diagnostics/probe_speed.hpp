// Download and upload bandwidth of one node of a probe session, with progress events for a live gauge.
// Both stop by themselves after 10 s or 2 GiB, whichever comes first.
#pragma once

#include <cstdint>
#include <string>

#include "common/json.hpp"
#include "common/result.hpp"
#include "src/diagnostics/probe.hpp"
#include "src/state/core.hpp"

namespace probe {

inline constexpr std::string_view kSpeedEvent = "probe://speed";
inline constexpr std::string_view kSpeedUpEvent = "probe://speed-up";

struct SpeedResult {
  double mbps = 0;
  double peak_mbps = 0;
  std::uint64_t bytes = 0;
  std::uint64_t millis = 0;
  // {"mbps","peakMbps","bytes","millis"} in that order.
  [[nodiscard]] zv::ordered_json to_json() const;
};

// A 2xx download answer is a real file: not 204, no Content-Length 0, no text/html, application/json or
// text/plain Content-Type (ignoring case).
[[nodiscard]] bool valid_download(long status, const std::string* content_length, const std::string* content_type);

// The next upload chunk after `n` bytes took `seconds`: two seconds' worth, within 64 KiB .. 64 MiB.
[[nodiscard]] std::uint64_t next_chunk(std::uint64_t n, double seconds);

// probe_speed: the first candidate that gives a real download is measured for up to 10 s.
[[nodiscard]] zv::Result<SpeedResult> speed(EventSink& events, const Settings& settings, const std::string& session,
                                            const std::string& tag);
// probe_speed_up: zero-filled chunks posted until 10 s or 2 GiB, each confirmed by the server.
[[nodiscard]] zv::Result<SpeedResult> speed_up(EventSink& events, const Settings& settings,
                                               const std::string& session, const std::string& tag);

}  // namespace probe
